// Reads the input as a package's seed. An accepted seed names its file with
// one plain path component at most; a refused one leaves the package as it
// was.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/plain_file_name.h"
#include "base/utf_string_conversions.h"
#include "fuzz/p2sp_document_fuzzer.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  p2sp::XmlParser parser;
  p2sp::task_downloading package;
  package.task_id_ = 77;
  package.pieces_md5_ = "before";
  package.file_name_ = u"before";
  if (!p2sp::parse_seed(parser, input, &package)) {
    p2sp_fuzz::Require(package.task_id_ == 77 && package.pieces_md5_ == "before" &&
                           package.file_name_ == u"before",
                       "a refused seed changed the package");
    return 0;
  }
  const std::string name = base::UTF16ToUTF8(package.file_name_);
  p2sp_fuzz::Require(name.empty() || name == "before" || base::IsPlainFileName(name),
                     "a file name outside the folder", name);
  p2sp_fuzz::Require(package.file_name_.find_first_of(u"/\\") == base::string16::npos &&
                         package.file_name_ != u".." && package.file_name_ != u".",
                     "a separator in the file name", name);
  return 0;
}
