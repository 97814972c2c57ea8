// The update description's check against the local updater's MD5.
#include "cvgame30/update_description.h"

#include "gtest/gtest.h"

namespace {

const char kLocal[] = "0cc175b9c0f1b6a831c399e269772661";
const char kOther[] = "92eb5ffee6ae2fec3ad71c777531578f";

TEST(UpdateDescriptionTest, ChecksTheFilesElementsAgainstTheLocalMd5) {
  using R = UpdateDescriptionResult;
  struct Case {
    const char* name;
    const char* body;
    const char* local;
    R result;
    const char* md5;
  };
  // Attribute and local MD5 are compared character by character, so the upper-case spelling of the
  // same digest differs and comes back as written. With several elements the first that differs is
  // reported: in "second differs" a equals, b is returned and c's "x" is not. A missing md5
  // attribute counts as an empty string, which differs from kLocal but equals an empty local MD5.
  const Case cases[] = {
      {"equal", "<files><f md5=\"0cc175b9c0f1b6a831c399e269772661\"/></files>", kLocal,
       R::kSame, ""},
      {"upper case differs",
       "<files><f md5=\"0CC175B9C0F1B6A831C399E269772661\"/></files>", kLocal,
       R::kDiffers, "0CC175B9C0F1B6A831C399E269772661"},
      {"second differs",
       "<files><a md5=\"0cc175b9c0f1b6a831c399e269772661\"/>"
       "<b md5=\"92eb5ffee6ae2fec3ad71c777531578f\"/><c md5=\"x\"/></files>",
       kLocal, R::kDiffers, kOther},
      {"no element", "<files>text<!-- c --></files>", kLocal, R::kSame, ""},
      {"element without md5", "<files><f size=\"3\"/></files>", kLocal, R::kDiffers, ""},
      {"element without md5, no local", "<files><f/></files>", "", R::kSame, ""},
      {"no local", "<files><f md5=\"0cc175b9c0f1b6a831c399e269772661\"/></files>", "",
       R::kDiffers, kLocal},
      {"grandchildren ignored",
       "<files><f md5=\"0cc175b9c0f1b6a831c399e269772661\"><g md5=\"x\"/></f></files>",
       kLocal, R::kSame, ""},
      {"declaration and spaces",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>\n  <f "
       "md5=\"92eb5ffee6ae2fec3ad71c"
       "777531578f\"/>\n</files>\n",
       kLocal, R::kDiffers, kOther},
      {"another root", "<list><f md5=\"92eb5ffee6ae2fec3ad71c777531578f\"/></list>",
       kLocal, R::kNotFiles, ""},
      {"root in upper case", "<FILES><f md5=\"x\"/></FILES>", kLocal, R::kNotFiles, ""},
      {"malformed", "<files><f md5=\"x\"></files>", kLocal, R::kNotXml, ""},
      {"empty", "", kLocal, R::kNotXml, ""},
      {"not xml", "md5=92eb5ffee6ae2fec3ad71c777531578f", kLocal, R::kNotXml, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateDescriptionCheck check = CheckUpdateDescription(c.body, c.local);
    EXPECT_EQ(c.result, check.result);
    // A differing result can still carry an empty md5, as the element without the attribute shows,
    // so a caller has to decide by the result and not by whether md5 is filled.
    EXPECT_EQ(QString(c.md5), check.md5);
    // Text that is not XML and a root other than "files" are told apart in the result, yet neither
    // asks for an update.
    EXPECT_EQ(c.result == R::kDiffers, check.need_update());
  }
}

}  // namespace
