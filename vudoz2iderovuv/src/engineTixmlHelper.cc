/*
 * Finds, reads, creates and changes elements of a TinyXML tree by path. xmlParseText fills a
 * document, xmlFindElement resolves a path in it, and the read functions copy texts and attributes
 * out. The writers share SetElementText, which changes the same first-child text node that TextOf
 * reads. Nothing is kept here between calls; a failed parse is remembered by the document's own
 * error flag, which makes later path lookups return null.
 */
#include "engineTixmlHelper.h"

#include <string.h>

#include "base/logging.h"
#include "base/xml_nesting.h"
#include "engineString.h"

namespace Engine {

namespace {

const char* TextOf(TiXmlElement* element) {
  const char* text = element->GetText();
  return text ? text : "";
}

// Makes |text| the element's text: the text node that GetText reads (its
// first child) is replaced, added, or, for an empty text, removed.
void SetElementText(TiXmlElement* element, const std::string& text) {
  TiXmlNode* first = element->FirstChild();
  TiXmlText* existing = first ? first->ToText() : nullptr;
  if (text.empty()) {
    if (existing)
      element->RemoveChild(existing);
    return;
  }
  if (existing) {
    existing->SetValue(text);
    return;
  }
  // Both insert calls store a copy, so a local node is enough. The text has to come before an
  // existing child, since GetText looks at the first child only and would otherwise still find
  // none.
  TiXmlText node(text);
  if (first)
    element->InsertBeforeChild(first, node);
  else
    element->InsertEndChild(node);
}

}  // namespace

bool xmlParseText(TiXmlDocument* document, const std::string& text) {
  if (!document)
    return false;
  // Clear drops the old nodes and ClearError the old error, so a reused document carries nothing
  // over from an earlier parse.
  document->Clear();
  document->ClearError();
  // This has to run before Parse: TinyXML descends recursively, so deep nesting costs stack.
  // Setting the error makes xmlFindElement and xmlEnsureElementAt refuse the document afterwards.
  if (!base::XmlNestingWithin(text, kXmlMaxNesting, kXmlMaxAttributes)) {
    document->SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr,
                       TIXML_ENCODING_UNKNOWN);
    return false;
  }
  document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  return !document->Error();
}

TiXmlElement* xmlFindElement(TiXmlDocument* document, const std::string& path) {
  if (!document || document->Error())
    return nullptr;
  const std::vector<std::string> segments = splitString(path, "/", 0);
  TiXmlHandle handle(document->FirstChildElement());
  // Starts at 1 because the handle already holds the root: "task/file" makes one step, to the
  // first "file" below the root. A missing child leaves a null handle, through which further steps
  // stay null.
  for (size_t i = 1; i < segments.size(); ++i)
    handle = handle.FirstChild(segments[i]);
  return handle.ToElement();
}

bool xmlReadElement(TiXmlElement* element, XmlAttributes* attributes, std::string* text) {
  if (!element || (!attributes && !text))
    return false;
  if (text)
    *text = TextOf(element);
  if (attributes) {
    for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute;
         attribute = attribute->Next()) {
      attributes->insert(std::make_pair(attribute->NameTStr(), attribute->ValueStr()));
    }
  }
  return true;
}

bool xmlReadElementAt(TiXmlDocument* document,
                      const std::string& path,
                      XmlAttributes* attributes,
                      std::string* text) {
  TiXmlElement* element = xmlFindElement(document, path);
  if (!element)
    return false;
  return xmlReadElement(element, attributes, text);
}

bool xmlCollectTexts(TiXmlElement* first, std::vector<std::string>* texts) {
  if (!texts)
    return false;
  for (TiXmlElement* element = first; element; element = xmlNextSameNameElement(element))
    texts->push_back(TextOf(element));
  return !texts->empty();
}

TiXmlElement* xmlNextSameNameElement(TiXmlElement* element) {
  if (!element)
    return nullptr;
  return element->NextSiblingElement(element->Value());
}

TiXmlElement* xmlLastSameNameElement(TiXmlElement* element) {
  TiXmlElement* last = element;
  while (TiXmlElement* next = xmlNextSameNameElement(last))
    last = next;
  return last;
}

bool xmlRemoveNode(TiXmlNode* node) {
  if (!node || !node->Parent())
    return false;
  // RemoveChild deletes the node, so a caller walking siblings must fetch the next one before this
  // call.
  return node->Parent()->RemoveChild(node);
}

bool xmlReadElementInText(const std::string& xml,
                          const std::string& path,
                          XmlAttributes* attributes,
                          std::string* text) {
  // The tree dies with this local document; the outputs are copies and outlive it.
  TiXmlDocument document;
  if (!xmlParseText(&document, xml))
    return false;
  return xmlReadElementAt(&document, path, attributes, text);
}

bool xmlCollectTextsAt(TiXmlDocument* document,
                       const std::string& path,
                       std::vector<std::string>* texts) {
  if (!texts)
    return false;
  texts->clear();
  TiXmlElement* element = xmlFindElement(document, path);
  if (!element)
    return false;
  return xmlCollectTexts(element, texts);
}

bool xmlCollectTextsInText(const std::string& xml,
                           const std::string& path,
                           std::vector<std::string>* texts) {
  if (!texts)
    return false;
  // Cleared here as well, because a failed parse returns before xmlCollectTextsAt would do it.
  texts->clear();
  TiXmlDocument document;
  if (!xmlParseText(&document, xml))
    return false;
  return xmlCollectTextsAt(&document, path, texts);
}

TiXmlElement* xmlEnsureElementAt(TiXmlDocument* document,
                                 const std::string& path,
                                 const XmlAttributes* attributes,
                                 const std::string* text) {
  if (!document || document->Error())
    return nullptr;
  const std::vector<std::string> segments = splitString(path, "/", 0);
  // The empty path splits into one empty piece, which names no element.
  if (segments.empty() || segments[0].empty())
    return nullptr;

  TiXmlElement* curr = document->RootElement();
  if (!curr)
    curr = document->LinkEndChild(new TiXmlElement(segments[0]))->ToElement();
  // Once a child has been created, the remaining segments are created below it. With only the root
  // present, "task/file/name" adds "file" to the root, then "name" to "file". The document owns
  // the linked elements.
  for (size_t i = 1; i < segments.size(); ++i) {
    DCHECK(curr);
    if (!curr)
      return nullptr;
    TiXmlNode* child = curr->FirstChild(segments[i]);
    TiXmlElement* next = child ? child->ToElement() : nullptr;
    if (!next)
      next = curr->LinkEndChild(new TiXmlElement(segments[i]))->ToElement();
    curr = next;
  }
  TiXmlElement* e = curr;
  DCHECK(e);
  if (!e)
    return nullptr;
  if (attributes) {
    for (const auto& attribute : *attributes)
      e->SetAttribute(attribute.first, attribute.second);
  }
  if (text)
    SetElementText(e, *text);
  return e;
}

TiXmlElement* xmlWriteElement(TiXmlElement* element,
                              const XmlAttributes* attributes,
                              const std::string* text) {
  if (!element)
    return nullptr;
  if (attributes) {
    for (const auto& attribute : *attributes) {
      const char* current = element->Attribute(attribute.first.c_str());
      // An absent attribute compares as empty, so an empty value does not create it here, whereas
      // xmlEnsureElementAt would write it.
      if (attribute.second != (current ? current : ""))
        element->SetAttribute(attribute.first, attribute.second);
    }
  }
  if (text)
    SetElementText(element, *text);
  return element;
}

}  // namespace Engine
