// How deep the elements of an XML text nest, checked before a recursive
// parser (TinyXML) walks it, so that hostile documents cannot exhaust the
// stack. Pure text scan: no state, any thread.
#ifndef BASE_XML_NESTING_H_
#define BASE_XML_NESTING_H_

#include <stddef.h>

#include <string>

namespace base {

// Whether the elements of |text| nest at most |limit| deep, counted the way
// the parser meets them: comments, CDATA sections, declarations and other
// "<!" / "<?" constructs open nothing; a start tag, read to its '>' with
// quoted attribute values skipped, opens an element unless it ends in "/>";
// an end tag closes one. Where this reading and the parser's differ, the
// parser stops with an error before it could go deeper.
bool XmlNestingWithin(const std::string& text, size_t limit);

}  // namespace base

#endif  // BASE_XML_NESTING_H_
