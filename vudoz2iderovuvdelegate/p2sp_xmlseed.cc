/*
 * Reads a seed document into a package that already has its size from elsewhere, adding the task
 * id, file name and piece digests. The handler works on a copy, which replaces the caller's
 * package only after the parse and the digest length check succeed.
 */
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

#include "base/logging.h"
#include "base/plain_file_name.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

namespace {

// Characters per piece in pieces_md5_, where the digests follow one another without a separator.
const size_t kPieceDigestLength = 32;

class p2sp_seed_hanlder : public XmlHandler {
 public:
  explicit p2sp_seed_hanlder(task_downloading* package) : package_(package) {}

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    const std::string& name = element.ValueStr();
    if (name == "task") {
      package_->task_id_ = string_conversions::parseUnsignedLongLong(
          XmlElementAttribute(first).getAsString("id", "0"), 0);
    } else if (name == "file") {
      const XmlElementAttribute attributes(first);
      const std::string file_name = attributes.getAsString("name", "");
      if (!file_name.empty() && !base::IsPlainFileName(file_name)) {
        // Returning false only skips the children of this element; failed_ is what records the
        // refusal.
        failed_ = true;
        return false;
      }
      // A seed for a file of another size than the index names would make
      // every start throw the partial file away: refused.
      const uint64_t size = string_conversions::parseUnsignedLongLong(
          attributes.getAsString("size", "0"), 0);
      // A package size of 0 means not known, and then any size is accepted. The seed's size is
      // only compared, never stored.
      if (package_->size_ != 0 && size != package_->size_) {
        failed_ = true;
        return false;
      }
      package_->file_name_ = base::UTF8ToWide(file_name);
      DCHECK(attributes.getAsString("filemd5", "0") == package_->md5_);
    } else if (name == "piecesmd5") {
      package_->pieces_md5_ = xml_element_text(element);
    }
    return true;
  }

 private:
  task_downloading* package_;
};

}  // namespace

bool parse_seed(XmlParser& parser, const std::string& text, task_downloading* package) {
  // Read into a copy: an unreadable seed leaves the package as it was.
  task_downloading read = *package;
  p2sp_seed_hanlder handler(&read);
  if (!run_document_handler(parser, &handler, text))
    return false;
  // With a known size, the text must hold exactly one digest per piece: 3 pieces need 96
  // characters.
  if (read.size_ != 0 &&
      read.pieces_md5_.size() !=
          kPieceDigestLength * piece_layout(read.size_, std::string()).piece_num_)
    return false;
  *package = read;
  return true;
}

}  // namespace p2sp
