/*
 * Exercises the TinyXML helpers that parse text, find elements by a slash-separated path, read,
 * collect, write and remove. The fixture parses one seed document anew for each test, so a test
 * may alter it without touching the next. The remaining tests build their own documents or hand
 * raw text to the InText helpers, which parse and look up in one call. Size limits on nesting and
 * attributes are probed at the last accepted value and just past it.
 */
#include "engineTixmlHelper.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace Engine {
namespace {

typedef std::vector<std::string> Texts;

// Between the first and last url stand an empty url and a foreign element, so collecting siblings
// has to keep the one and step over the other.
const char kSeed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<task id=\"42\" gameid=\"7\" version=\"1.0.0.2\">\n"
    "  <httpurl><url>http://a/1</url><url></url><other/><url>http://a/3</url></httpurl>\n"
    "  <file name=\"x.bin\" size=\"12\"><piecesmd5>abcd</piecesmd5></file>\n"
    "  <empty/>\n"
    "</task>\n";

class EngineTixmlHelperTest : public testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on a half-parsed
  // document.
  void SetUp() override { ASSERT_TRUE(xmlParseText(&document_, kSeed)); }

  TiXmlDocument document_;
};

TEST_F(EngineTixmlHelperTest, FindsElementsByPath) {
  // The first segment is used up by the root, and the search for children starts at the second:
  // "x/file" finds file below task. An empty path gives the root itself.
  const struct {
    const char* path;
    const char* name;  // null: not found
  } kCases[] = {
      {"", "task"},
      {"task", "task"},
      {"x", "task"},  // the first segment stands for the root whatever its name
      {"x/file", "file"},
      {"task/file/piecesmd5", "piecesmd5"},
      {"task/httpurl/url", "url"},
      {"task/missing", nullptr},
      {"task/missing/deeper", nullptr},
      {"task/file/piecesmd5/none", nullptr},
  };
  for (const auto& c : kCases) {
    TiXmlElement* element = xmlFindElement(&document_, c.path);
    if (!c.name) {
      EXPECT_EQ(nullptr, element) << c.path;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the element.
      ASSERT_NE(nullptr, element) << c.path;
      EXPECT_EQ(c.name, element->ValueStr()) << c.path;
    }
  }
  EXPECT_EQ(nullptr, xmlFindElement(nullptr, "task"));
}

TEST_F(EngineTixmlHelperTest, ReadsAttributesAndTexts) {
  XmlAttributes attributes;
  std::string text = "old";
  ASSERT_TRUE(xmlReadElementAt(&document_, "task", &attributes, &text));
  // The maps are compared whole, so a surplus attribute would fail as well as a missing one.
  EXPECT_EQ((XmlAttributes{{"id", "42"}, {"gameid", "7"}, {"version", "1.0.0.2"}}),
            attributes);

  // Either output may be null when the caller wants only the other.
  ASSERT_TRUE(xmlReadElementAt(&document_, "task/file/piecesmd5", nullptr, &text));
  EXPECT_EQ("abcd", text);

  // An element without text reads as an empty text.
  text = "old";
  ASSERT_TRUE(xmlReadElementAt(&document_, "task/empty", nullptr, &text));
  EXPECT_EQ("", text);

  // Existing entries of the map are kept.
  XmlAttributes kept = {{"name", "mine"}};
  // The element has name="x.bin", yet "mine" survives and only size is added. A caller that wants
  // the document's values must pass a map without those keys.
  ASSERT_TRUE(xmlReadElementAt(&document_, "task/file", &kept, nullptr));
  EXPECT_EQ((XmlAttributes{{"name", "mine"}, {"size", "12"}}), kept);

  EXPECT_FALSE(xmlReadElementAt(&document_, "task/missing", &attributes, &text));
  // The element exists, but with both outputs null there is nothing to read, and that counts as
  // failure.
  EXPECT_FALSE(xmlReadElementAt(&document_, "task", nullptr, nullptr));
  EXPECT_FALSE(xmlReadElement(nullptr, &attributes, &text));
}

TEST_F(EngineTixmlHelperTest, CollectsSameNameSiblings) {
  Texts texts = {"stale"};
  ASSERT_TRUE(xmlCollectTextsAt(&document_, "task/httpurl/url", &texts));
  // "stale" is gone because the list is replaced. The empty url yields an empty string instead of
  // being dropped, so positions still match the elements.
  EXPECT_EQ(Texts({"http://a/1", "", "http://a/3"}), texts);

  // A path that finds nothing also empties the list, so results of an earlier call cannot be
  // mistaken for new ones.
  EXPECT_FALSE(xmlCollectTextsAt(&document_, "task/httpurl/none", &texts));
  EXPECT_TRUE(texts.empty());

  Texts appended = {"first"};
  // Unlike the path version, this one keeps what the list already holds. With no element to read,
  // the result tells whether the list has entries: true for one, false for none.
  EXPECT_TRUE(xmlCollectTexts(nullptr, &appended));
  EXPECT_EQ(Texts({"first"}), appended);
  Texts none;
  EXPECT_FALSE(xmlCollectTexts(nullptr, &none));

  TiXmlElement* url = xmlFindElement(&document_, "task/httpurl/url");
  TiXmlElement* second = xmlNextSameNameElement(url);
  ASSERT_NE(nullptr, second);
  // Starting at the first url, the walk passes the empty url and the foreign element and ends at
  // the third.
  TiXmlElement* last = xmlLastSameNameElement(url);
  ASSERT_NE(nullptr, last);
  EXPECT_STREQ("http://a/3", last->GetText());
  EXPECT_EQ(nullptr, xmlNextSameNameElement(last));
  // The last sibling is its own last one, whereas asking for its next gives null.
  EXPECT_EQ(last, xmlLastSameNameElement(last));
  EXPECT_EQ(nullptr, xmlNextSameNameElement(nullptr));
  EXPECT_EQ(nullptr, xmlLastSameNameElement(nullptr));
}

TEST_F(EngineTixmlHelperTest, RemovesNodes) {
  TiXmlElement* empty = xmlFindElement(&document_, "task/empty");
  ASSERT_NE(nullptr, empty);
  EXPECT_TRUE(xmlRemoveNode(empty));
  // The check searches by path again and leaves the old pointer alone once its node has been
  // removed.
  EXPECT_EQ(nullptr, xmlFindElement(&document_, "task/empty"));
  EXPECT_FALSE(xmlRemoveNode(nullptr));
  // With no parent there is nothing to detach from. The element lives on the stack, so the helper
  // must not free it either.
  TiXmlElement orphan("orphan");
  EXPECT_FALSE(xmlRemoveNode(&orphan));
}

TEST(EngineTixmlHelperTextTest, ReadsFromText) {
  XmlAttributes attributes;
  std::string text;
  // k belongs to the outer element while the path leads to b, so the map stays empty.
  EXPECT_TRUE(xmlReadElementInText("<a k=\"v\"><b>t</b></a>", "a/b", &attributes, &text));
  EXPECT_EQ("t", text);
  EXPECT_TRUE(attributes.empty());

  Texts texts;
  EXPECT_TRUE(xmlCollectTextsInText("<r><u>1</u><u>2</u></r>", "r/u", &texts));
  EXPECT_EQ(Texts({"1", "2"}), texts);
}

TEST(EngineTixmlHelperTextTest, MalformedDocumentsAreRefused) {
  // Covers empty input, plain text, crossed and missing end tags, an open quote, a repeated
  // attribute, a value without its opening quote, and an unknown entity after a byte order mark.
  const char* kMalformed[] = {
      "",
      "not xml at all",
      "<a><b></a>",
      "<a k=\"unterminated></a>",
      "<a><b>text</b>",
      "<a k='1' k='2'></a>",
      "<a k=v\"></a>",
      "\xEF\xBB\xBF<a>&bogus;</b>",
  };
  for (const char* xml : kMalformed) {
    XmlAttributes attributes;
    std::string text = "untouched";
    // A failed read leaves the text as it was, while a failed collect below empties its list.
    EXPECT_FALSE(xmlReadElementInText(xml, "a", &attributes, &text)) << xml;
    EXPECT_EQ("untouched", text) << xml;
    Texts texts = {"stale"};
    EXPECT_FALSE(xmlCollectTextsInText(xml, "a", &texts)) << xml;
    EXPECT_TRUE(texts.empty()) << xml;

    TiXmlDocument document;
    EXPECT_FALSE(xmlParseText(&document, xml)) << xml;
    EXPECT_EQ(nullptr, xmlFindElement(&document, "a")) << xml;
    // A document whose parse failed also refuses new elements, although a freshly constructed one
    // accepts them.
    EXPECT_EQ(nullptr, xmlEnsureElementAt(&document, "a/b", nullptr, nullptr)) << xml;
  }
}

TEST(EngineTixmlHelperTextTest, DeepNestingIsRefusedBeforeParsing) {
  std::string deep;
  // Each round opens one level. The quoted "/>" only looks like a self-closing end, and a depth
  // count misled by it would let 100000 levels reach TinyXML's recursive parser and its call
  // stack.
  for (int i = 0; i < 100000; ++i)
    deep += "<a x=\"/>\">";
  TiXmlDocument document;
  EXPECT_FALSE(xmlParseText(&document, deep));
  EXPECT_TRUE(document.Error());
  EXPECT_EQ(nullptr, document.RootElement());
  std::string text;
  EXPECT_FALSE(xmlReadElementInText(deep, "a", nullptr, &text));

  // Nesting up to the limit, with self-closed, commented and quoted tags
  // that open nothing, is read.
  std::string open;
  std::string close;
  for (size_t i = 0; i < kXmlMaxNesting; ++i) {
    open += "<a k=\"<b>\"><c/><!-- <d> --><![CDATA[<e>]]>";
    close += "</a>";
  }
  // The document still carries the error of the refused parse, so this also shows that an earlier
  // failure does not stick.
  EXPECT_TRUE(xmlParseText(&document, open + "x" + close));
  // One more real level than the limit is enough to be refused.
  EXPECT_FALSE(xmlParseText(&document, open + "<a>x</a>" + close));
}

// "<a a0="0" a1="1" ... />" with |count| attributes.
std::string ElementWithAttributes(size_t count) {
  std::string text = "<a";
  // The names are numbered to keep them distinct, since a repeated attribute would be refused for
  // that reason and not for the count.
  for (size_t i = 0; i < count; ++i)
    text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return text + "/>";
}

TEST(EngineTixmlHelperParseTest, ElementsWithTooManyAttributesAreRefused) {
  TiXmlDocument document;
  EXPECT_TRUE(xmlParseText(&document, ElementWithAttributes(kXmlMaxAttributes)));
  XmlAttributes attributes;
  ASSERT_TRUE(xmlReadElementInText(ElementWithAttributes(kXmlMaxAttributes), "a",
                                   &attributes, nullptr));
  EXPECT_EQ(kXmlMaxAttributes, attributes.size());

  for (size_t count : {kXmlMaxAttributes + 1, size_t{50000}}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(xmlParseText(&document, ElementWithAttributes(count)));
    // The document held a root from the parse at the limit, so a refused parse drops the old
    // content too.
    EXPECT_EQ(nullptr, document.RootElement());
  }
  // '=' inside a quoted value is text, not an attribute.
  EXPECT_TRUE(xmlParseText(&document,
                           "<a v=\"" + std::string(kXmlMaxAttributes * 2, '=') + "\"/>"));
}

TEST(EngineTixmlHelperWriteTest, EnsureCreatesAndWritesElements) {
  TiXmlDocument document;
  const XmlAttributes attributes = {{"name", "x.bin"}, {"size", "12"}};
  const std::string text = "abcd";
  TiXmlElement* element = xmlEnsureElementAt(&document, "task/file", &attributes, &text);
  ASSERT_NE(nullptr, element);
  EXPECT_EQ("file", element->ValueStr());

  // Existing elements are reused; the root stands for the first segment.
  EXPECT_EQ(element, xmlEnsureElementAt(&document, "other/file", nullptr, nullptr));

  // Stream printing leaves out indentation and line breaks, which allows an exact comparison.
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);
  EXPECT_EQ("<task><file name=\"x.bin\" size=\"12\">abcd</file></task>", printer.Str());

  // What was written reads back after a round trip through text.
  XmlAttributes read;
  std::string read_text;
  ASSERT_TRUE(xmlReadElementInText(printer.Str(), "task/file", &read, &read_text));
  EXPECT_EQ(attributes, read);
  EXPECT_EQ("abcd", read_text);

  // An empty path names nothing to create and gives null, even though this document has a root
  // that xmlFindElement would return for it.
  EXPECT_EQ(nullptr, xmlEnsureElementAt(&document, "", nullptr, nullptr));
  EXPECT_EQ(nullptr, xmlEnsureElementAt(nullptr, "a", nullptr, nullptr));
}

TEST(EngineTixmlHelperWriteTest, WriteChangesOnlyWhatDiffers) {
  TiXmlDocument document;
  ASSERT_TRUE(xmlParseText(&document, "<r a=\"1\" b=\"2\"><c/>tail</r>"));
  TiXmlElement* root = document.RootElement();

  // One entry for each outcome: a is unchanged, b is replaced, c is empty and so not created, d is
  // added.
  const XmlAttributes attributes = {{"a", "1"}, {"b", "3"}, {"c", ""}, {"d", "4"}};
  const std::string text = "head";
  EXPECT_EQ(root, xmlWriteElement(root, &attributes, &text));
  EXPECT_STREQ("1", root->Attribute("a"));
  EXPECT_STREQ("3", root->Attribute("b"));
  EXPECT_EQ(nullptr, root->Attribute("c"));  // empty equals absent
  EXPECT_STREQ("4", root->Attribute("d"));
  // TinyXML's GetText looks only at the first child, so the new text has to stand before the child
  // element c.
  EXPECT_STREQ("head", root->GetText());
  EXPECT_EQ("r", root->ValueStr());

  const std::string replaced = "new";
  xmlWriteElement(root, nullptr, &replaced);
  EXPECT_STREQ("new", root->GetText());
  // An empty text removes the text, whereas a null pointer would mean that no text is given. The
  // child element must survive these rewrites.
  const std::string cleared;
  xmlWriteElement(root, nullptr, &cleared);
  EXPECT_EQ(nullptr, root->GetText());
  ASSERT_NE(nullptr, root->FirstChildElement("c"));

  EXPECT_EQ(nullptr, xmlWriteElement(nullptr, &attributes, &text));
}

}  // namespace
}  // namespace Engine
