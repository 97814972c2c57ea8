/*
 * Turns seed XML into a QlSeedInfo record. Each reading constructor empties the record, gets a
 * parsed document and hands it to read(), which looks up elements and attributes in turn and stops
 * at the first one missing. Fields are assigned as they are found, so a failure can leave some
 * set; the constructors then call clear() to drop them.
 */
#include "engineQlSeedInfo.h"

#include <tinyxml.h>

#include "base/file_path.h"
#include "base/file_util.h"
#include "engineString.h"
#include "engineTixmlHelper.h"

namespace Engine {

namespace {

const char kVersionDelimiters[] = "-_.";

// Leaves *value as it was when the attribute is missing, so the result must be checked before the
// value is used.
bool Attribute(const XmlAttributes& attributes, const char* name, std::string* value) {
  XmlAttributes::const_iterator it = attributes.find(name);
  if (it == attributes.end())
    return false;
  *value = it->second;
  return true;
}

}  // namespace

QlSeedInfo::QlSeedInfo(const std::string& text) : invalid(true) {
  // clear() also gives id, gameid and size their first values; the initialiser list sets only
  // invalid.
  clear();
  TiXmlDocument document;
  if (!xmlParseText(&document, text) || !read(&document))
    clear();
}

QlSeedInfo::QlSeedInfo(const base::string16& path) : invalid(true) {
  clear();
  std::string text;
  TiXmlDocument document;
  if (!base::file_util::ReadFileToString(base::FilePath(path), &text) ||
      !xmlParseText(&document, text) || !read(&document)) {
    clear();
  }
}

QlSeedInfo::QlSeedInfo(const QlSeedInfo& other) = default;
QlSeedInfo& QlSeedInfo::operator=(const QlSeedInfo& other) = default;

QlSeedInfo::~QlSeedInfo() {
  clear();
}

bool QlSeedInfo::read(TiXmlDocument* document) {
  invalid = true;
  XmlAttributes attributes;
  std::string text;
  std::string value;
  if (!xmlReadElementAt(document, "task", &attributes, &text))
    return false;
  if (!Attribute(attributes, "gameid", &value))
    return false;
  gameid = stringToInt(value);
  if (!Attribute(attributes, "id", &value))
    return false;
  id = stringToUInt64(value);
  if (!Attribute(attributes, "version", &value))
    return false;
  version = Version(value, kVersionDelimiters);

  std::vector<std::string> collected;
  if (!xmlCollectTextsAt(document, "task/httpurl/url", &collected))
    return false;
  urls.swap(collected);

  // The root's attributes go first, so a name found there cannot stand in for one missing on the
  // file element.
  attributes.clear();
  text.clear();
  if (!xmlReadElementAt(document, "task/file", &attributes, &text))
    return false;
  if (!Attribute(attributes, "name", &value))
    return false;
  name = value;
  if (!Attribute(attributes, "size", &value))
    return false;
  size = stringToUInt64(value);
  if (!Attribute(attributes, "filemd5", &value))
    return false;
  filemd5 = value;
  if (!xmlReadElementAt(document, "task/file/piecesmd5", nullptr, &text))
    return false;
  piecesmd5 = text;
  // Reached only when every lookup above succeeded.
  invalid = false;
  return true;
}

void QlSeedInfo::clear() {
  invalid = true;
  id = 0;
  gameid = 0;
  version = Version();
  urls.clear();
  name.clear();
  size = 0;
  filemd5.clear();
  piecesmd5.clear();
}

}  // namespace Engine
