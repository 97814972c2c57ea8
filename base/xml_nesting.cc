/*
 * Scans the text once from left to right, jumping over whole constructs and keeping only an
 * element depth and counts. It returns false as soon as a limit is passed, and text cut off inside
 * a construct simply ends the scan.
 */
#include "base/xml_nesting.h"

#include <string.h>

namespace base {

namespace {

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position just after the first |marker| at or after |from|, or the end.
size_t SkipPast(const std::string& text, size_t from, const char* marker) {
  const size_t found = text.find(marker, from);
  return found == std::string::npos ? text.size() : found + strlen(marker);
}

}  // namespace

bool XmlNestingWithin(const std::string& text,
                      size_t limit,
                      size_t max_attributes,
                      size_t max_elements) {
  size_t depth = 0;
  size_t elements = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (text.compare(i, 4, "<!--") == 0) {
      i = SkipPast(text, i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = SkipPast(text, i + 9, "]]>");
    } else if (i + 1 < n && (text[i + 1] == '!' || text[i + 1] == '?')) {
      i = SkipPast(text, i + 2, ">");
    } else if (i + 1 < n && text[i + 1] == '/') {
      // A stray end tag leaves the depth at zero; the unsigned counter must not wrap.
      if (depth)
        --depth;
      i = SkipPast(text, i + 2, ">");
    } else {
      if (++elements > max_elements)
        return false;
      // The last non-space character of the tag, with a quoted value counting as its quote, so a
      // slash inside a value never looks like "/>".
      char last = 0;
      size_t attributes = 0;
      for (++i; i < n && text[i] != '>'; ++i) {
        const char c = text[i];
        if (c == '=' && ++attributes > max_attributes)
          return false;
        if ((c == '"' || c == '\'') && last == '=') {
          const size_t close = text.find(c, i + 1);
          // Without a closing quote, the loop's ++i moves from n - 1 to n and ends the scan.
          i = close == std::string::npos ? n - 1 : close;
          last = c;
        } else if (!IsXmlSpace(c)) {
          last = c;
        }
      }
      if (i < n)
        ++i;
      // With limit 1, "<a><b/></a>" passes and "<a><b>" fails.
      if (last != '/' && ++depth > limit)
        return false;
    }
  }
  return true;
}

}  // namespace base
