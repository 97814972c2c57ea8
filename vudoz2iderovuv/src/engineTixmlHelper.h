// Reading and writing elements of a TinyXML document by a slash-separated
// path ("task/file/piecesmd5"). The first segment of a path stands for the
// root element whatever its name; each further segment selects the first child
// of that name.
//
// Documents come from outside: every function accepts null pointers, missing
// elements and documents that failed to parse, and reports them by its result.
// Texts are the bytes TinyXML returns (UTF-8 for a UTF-8 document).
#ifndef VUDOZ2IDEROVUV_SRC_ENGINETIXMLHELPER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINETIXMLHELPER_H_

#include <tinyxml.h>

#include <map>
#include <string>
#include <vector>

#include "base/xml_nesting.h"

namespace Engine {

typedef std::map<std::string, std::string> XmlAttributes;

// Deepest element nesting, and most attributes of one element, that
// xmlParseText accepts (the support library's limits for outside XML).
const size_t kXmlMaxNesting = base::kXmlMaxNesting;
const size_t kXmlMaxAttributes = base::kXmlMaxAttributes;

// Parses |text| into |document| (encoding detected by TinyXML). False, with
// nothing parsed, when the text nests elements deeper than kXmlMaxNesting or
// gives one element more than kXmlMaxAttributes attributes; false when the
// text does not parse.
bool xmlParseText(TiXmlDocument* document, const std::string& text);

// The element at |path|, or null (also for a document with a parse error).
// The empty path and a one-segment path give the root element.
TiXmlElement* xmlFindElement(TiXmlDocument* document, const std::string& path);

// Fills |attributes| (existing entries are kept) and |text| (the element's
// text, empty when it has none). False when |element| is null or both outputs
// are null.
bool xmlReadElement(TiXmlElement* element, XmlAttributes* attributes, std::string* text);

// xmlFindElement, then xmlReadElement.
bool xmlReadElementAt(TiXmlDocument* document,
                      const std::string& path,
                      XmlAttributes* attributes,
                      std::string* text);

// Appends the texts of |first| and of its following siblings of the same name,
// in document order (an element without text gives an empty text). True when
// |texts| is not empty afterwards.
bool xmlCollectTexts(TiXmlElement* first, std::vector<std::string>* texts);

// The next sibling element of the same name, or null.
TiXmlElement* xmlNextSameNameElement(TiXmlElement* element);

// The last element of the run of following siblings of the same name (the
// element itself when there is none); null for null.
TiXmlElement* xmlLastSameNameElement(TiXmlElement* element);

// Removes |node| from its parent and deletes it. False for a null node or a
// node without a parent.
bool xmlRemoveNode(TiXmlNode* node);

// Parses |xml| (xmlParseText), then xmlReadElementAt.
bool xmlReadElementInText(const std::string& xml,
                          const std::string& path,
                          XmlAttributes* attributes,
                          std::string* text);

// Empties |texts|, then collects the texts from the element at |path|. False
// when no element is found.
bool xmlCollectTextsAt(TiXmlDocument* document,
                       const std::string& path,
                       std::vector<std::string>* texts);

// Empties |texts|, parses |xml| (xmlParseText), then xmlCollectTextsAt.
bool xmlCollectTextsInText(const std::string& xml,
                           const std::string& path,
                           std::vector<std::string>* texts);

// Finds or creates the element at |path|: the root element stands for the
// first segment (a root named by it is added to an empty document), and each
// missing child is appended. Sets every attribute of |attributes| and, when
// |text| is given, makes it the element's text. Null for a null document, a
// document with a parse error or a path without segments.
TiXmlElement* xmlEnsureElementAt(TiXmlDocument* document,
                                 const std::string& path,
                                 const XmlAttributes* attributes,
                                 const std::string* text);

// Sets each attribute of |attributes| whose current value (empty when absent)
// differs, and, when |text| is given, makes it the element's text. Returns
// |element|.
TiXmlElement* xmlWriteElement(TiXmlElement* element,
                              const XmlAttributes* attributes,
                              const std::string* text);

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINETIXMLHELPER_H_
