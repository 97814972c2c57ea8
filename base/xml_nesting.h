// How deep the elements of an XML text nest (and how many attributes and
// elements it holds), checked before a recursive parser (TinyXML) walks it,
// so that hostile documents cannot exhaust the stack or the time and memory
// of a reader. Pure text scan: no state, any thread.
#ifndef BASE_XML_NESTING_H_
#define BASE_XML_NESTING_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

// The shape every XML text from outside must keep before a parser sees it:
// the deepest element nesting (the parser recurses once per level, so a
// deeper document could exhaust the thread's stack) and the most attributes
// of one element (the parser compares each attribute with those before it).
const size_t kXmlMaxNesting = 256;
const size_t kXmlMaxAttributes = 256;

// Whether the elements of |text| nest at most |limit| deep, counted the way
// the parser meets them: comments, CDATA sections, declarations and other
// "<!" / "<?" constructs open nothing; a start tag, read to its '>' with
// quoted attribute values skipped, opens an element unless it ends in "/>";
// an end tag closes one. Where this reading and the parser's differ, the
// parser stops with an error before it could go deeper. With
// |max_attributes|, a start tag carrying more attributes (each '=' in it
// counts one) fails the check too, so one element cannot make the parser's
// attribute lookups quadratic. With |max_elements|, a text of more start
// tags than that fails too.
bool XmlNestingWithin(const std::string& text,
                      size_t limit,
                      size_t max_attributes = SIZE_MAX,
                      size_t max_elements = SIZE_MAX);

}  // namespace base

#endif  // BASE_XML_NESTING_H_
