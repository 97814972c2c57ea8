#include "base/xml_nesting.h"

#include <string>

#include "gtest/gtest.h"

namespace {

std::string Nested(size_t depth) {
  std::string text;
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

}  // namespace
