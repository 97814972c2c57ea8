// Engine::QlSeedInfo reads a task seed document (the XML that describes one
// downloadable file) into a record:
//
//   <task id="..." gameid="..." version="...">
//     <httpurl><url>...</url><url>...</url></httpurl>
//     <file name="..." size="..." filemd5="..."><piecesmd5>...</piecesmd5></file>
//   </task>
//
// The root element's name is not compared. The reader checks that each
// element and attribute is present, not what it holds; numbers are read like
// atoi and strtoull (no digits give 0, a value too large the largest). A
// failed read leaves every field empty and the record invalid. The fields are
// read directly; the record does not change after construction.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEQLSEEDINFO_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEQLSEEDINFO_H_

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"
#include "engineVersion.h"

class TiXmlDocument;

namespace Engine {

class QlSeedInfo {
 public:
  // Reads the document |text|.
  explicit QlSeedInfo(const std::string& text);
  // Reads the document in the file |path| (UTF-8).
  explicit QlSeedInfo(const base::string16& path);
  QlSeedInfo(const QlSeedInfo& other);
  QlSeedInfo& operator=(const QlSeedInfo& other);
  virtual ~QlSeedInfo();

  bool invalid;
  uint64 id;                      // attribute "id" of the root element
  int gameid;                     // attribute "gameid"
  Version version;                // attribute "version", split at "-_."
  std::vector<std::string> urls;  // texts of "httpurl/url", in document order
  std::string name;               // attribute "name" of "file"
  uint64 size;                    // attribute "size" of "file"
  std::string filemd5;            // attribute "filemd5" of "file"
  std::string piecesmd5;          // text of "file/piecesmd5"

 private:
  // Reads a parsed document; false, with every field emptied, on failure.
  bool read(TiXmlDocument* document);
  void clear();
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEQLSEEDINFO_H_
