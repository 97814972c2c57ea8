/*
 * Checks how an item path from an archive is split into components or refused, and how components
 * are joined again. One table drives ArchiveItemComponents through accepted and refused paths, and
 * two further tests cover the length limit and the join.
 */
#include "cvgame30/archive/archive_item_path.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(ArchiveItemPathTest, ComponentsOrRefusal) {
  struct Case {
    const char* name;
    bool accepted;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"a.txt", true, {"a.txt"}},
      {"a\\b\\c.txt", true, {"a", "b", "c.txt"}},
      {"a/b/c.txt", true, {"a", "b", "c.txt"}},
      {"dir/", true, {"dir"}},
      {"./a//b/./c", true, {"a", "b", "c"}},
      {"", true, {"[Content]"}},
      {"./", true, {}},
      {".", true, {}},
      {"\xe4\xb8\xad.txt", true, {"\xe4\xb8\xad.txt"}},
      {"a:b.txt", false, {}},
      {"ab:c", true, {"ab:c"}},
      {"..a/b..", true, {"..a", "b.."}},
      {"../evil.txt", false, {}},
      {"..\\evil.txt", false, {}},
      {"a/../../up.txt", false, {}},
      {"a/..", false, {}},
      {"/abs.txt", false, {}},
      {"\\abs.txt", false, {}},
      {"//server/share", false, {}},
      {"C:drive.txt", false, {}},
      {"c:\\windows\\x", false, {}},
      {"C:", false, {}},
      {"1:x", true, {"1:x"}},
      {"bad\xff.txt", false, {}},
      {"tab\there", false, {}},
      {"a/\x7f", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector starts filled, so an accepted path must replace its content and a refused one
    // must leave it empty: "../evil.txt" has to give {}, not {"stale"}.
    std::vector<std::string> components = {"stale"};
    EXPECT_EQ(c.accepted, ArchiveItemComponents(c.name, &components));
    EXPECT_EQ(c.components, components);
  }
}

TEST(ArchiveItemPathTest, RefusesAComponentLongerThanAFolderEntry) {
  std::vector<std::string> components;
  // The limit counts one component, not the whole path: "d/" plus 255 characters is 257 long and
  // still accepted.
  EXPECT_TRUE(ArchiveItemComponents("d/" + std::string(255, 'n'), &components));
  EXPECT_FALSE(ArchiveItemComponents("d/" + std::string(256, 'n'), &components));
}

TEST(ArchiveItemPathTest, JoinsWithSlashes) {
  EXPECT_EQ("a/b/c.txt", JoinArchiveItemComponents({"a", "b", "c.txt"}));
  EXPECT_EQ("", JoinArchiveItemComponents({}));
}

}  // namespace
