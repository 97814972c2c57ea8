/*
 * Checks with tables of small documents that XmlNestingWithin() limits the depth of open elements
 * and the number of start tags, and that markup inside comments, CDATA sections and quoted
 * attributes counts for neither.
 */
#include "base/xml_nesting.h"

#include <string>

#include "gtest/gtest.h"

namespace {

std::string Nested(size_t depth) {
  std::string text;
  // The b tag inside the quotes must not count, so Nested(3) is exactly three deep and passes a
  // limit of 3.
  for (size_t i = 0; i < depth; ++i)
    text += "<a x='<b>'>";
  for (size_t i = 0; i < depth; ++i)
    text += "</a>";
  return text;
}

TEST(XmlNestingTest, CountsOpenElementsOnly) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {Nested(3), 3, true},
      {Nested(4), 3, false},
      {"<a/><b/><c/><d/>", 1, true},
      {"<?xml version='1.0'?><!-- <a><a><a> --><a><![CDATA[<b><b>]]></a>", 1, true},
      {"<a><!DOCTYPE x><b></b></a>", 1, false},
      {"", 0, true},
      {"<a", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.within, base::XmlNestingWithin(c.text, c.limit));
  }
}

TEST(XmlNestingTest, CountsStartTagsAgainstTheElementLimit) {
  struct Case {
    std::string text;
    size_t max_elements;
    bool within;
  } cases[] = {
      {"<a><b/><c></c></a>", 3, true},
      {"<a><b/><c></c></a>", 2, false},
      {"<?xml version='1.0'?><!-- <b/><b/> --><a><![CDATA[<b/>]]></a>", 1, true},
      {"<a x='<b/><b/>'/>", 1, true},
      {"", 0, true},
      {"<a/>", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SIZE_MAX lifts the other two limits and leaves max_elements to decide: a, b and c make
    // three, whether self-closed or paired.
    EXPECT_EQ(c.within,
              base::XmlNestingWithin(c.text, SIZE_MAX, SIZE_MAX, c.max_elements));
  }
}

}  // namespace
