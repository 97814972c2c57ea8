/*
 * Reads a game's index document into an existing entry of the game map. The server version is
 * taken from the index element, which has to come before the packages because their types are
 * worked out against it. Each task element opens a package, its child elements fill it, and the
 * closing tag decides whether it is stored under its digest or dropped. A dropped package does not
 * stop the parse.
 */
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

#include <memory>

#include "base/logging.h"
#include "base/plain_file_name.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

namespace {

const char kVersionSeparators[] = "-_.";
const size_t kMd5Digits = 32;

version ParseVersion(const std::string& text) {
  version v;
  v.parse(text, kVersionSeparators);
  return v;
}

// |text| lower-cased when it is an MD5 in hexadecimal, else "".
std::string CheckedMd5(const std::string& text) {
  if (text.size() != kMd5Digits)
    return std::string();
  std::string lower;
  for (char c : text) {
    const bool hex =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex)
      return std::string();
    lower += base::ToLowerAscii(c);
  }
  return lower;
}

// Between the VisitEnter and VisitExit of a task, task_, task_name_ and task_size_ok_ together
// describe the open package; all three are reset when the next one opens. The game map is
// borrowed.
class p2sp_gameindex_hanlder : public XmlHandler {
 public:
  p2sp_gameindex_hanlder(game_map* games, gid id) : games_(games), id_(id) {}
  ~p2sp_gameindex_hanlder() override { DCHECK(task_ == nullptr); }

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    game* g = find_game();
    if (!g)
      return true;
    const std::string& name = element.ValueStr();
    if (name == "index") {
      g->server_ver_ =
          ParseVersion(XmlElementAttribute(first).getAsString("server_version", "0"));
    } else if (name == "task") {
      DCHECK(task_ == nullptr);
      DCHECK(g->server_ver_ != version::empty_version);
      const XmlElementAttribute attributes(first);
      task_.reset(new game_task);
      task_name_.clear();
      // A package that never states a file_size passes the size check.
      task_size_ok_ = true;
      task_->gid_ = g->gid_;
      task_->md5_ = CheckedMd5(attributes.getAsString("filemd5", ""));
      task_->ishide_ = attributes.getAsInt("ishide", 0) != 0;
      // This type lasts only if no update_sequence_number element follows, since fill_task then
      // replaces it with the derived one.
      task_->type_ = attributes.getAsInt("tasktype", 0);
      task_->upgrade_ = attributes.getAsInt("upgrade", 1) != 0;
      task_->pre_ = attributes.getAsInt("pre", 0) != 0;
    } else if (task_) {
      fill_task(name, element, first, *g);
    }
    return true;
  }

  bool VisitExit(const TiXmlElement& element) override {
    if (element.ValueStr() != "task")
      return true;
    // Taking the package out first leaves task_ null on every path below, as the next task and the
    // destructor expect; a dropped package is freed on return.
    std::unique_ptr<game_task> task = std::move(task_);
    game* g = find_game();
    if (!g)
      return true;
    DCHECK(task);
    if (!task)
      return true;
    DCHECK(task->ever_ != version::empty_version);
    // The name becomes a file in the download folder and the size the length
    // of that file and of its bitmap: a package with either out of bounds is
    // dropped, like one without a usable digest.
    if (task->md5_.empty() || !base::IsPlainFileName(task_name_) || !task_size_ok_)
      return true;
    // A digest already present is let through to insert, which keeps the first entry, so a repeat
    // is not counted as refused. With 1000 packages held, a new digest raises refused_ while a
    // known one changes nothing. Packages the game had before this parse count towards the limit
    // too.
    if (g->tasks_.size() >= kMaxPackagesPerIndex && !g->tasks_.count(task->md5_))
      ++refused_;
    else
      g->tasks_.insert(std::make_pair(task->md5_, *task));
    return true;
  }

  // Packages dropped because the game held kMaxPackagesPerIndex already.
  size_t refused() const { return refused_; }

 private:
  // The game must already be in the map, as the reader never adds one. If it is missing, each
  // element logs the error and is ignored.
  game* find_game() {
    auto it = games_->find(id_);
    if (it == games_->end()) {
      LOG(ERROR) << "parse game[" << id_ << "]'s index.xml, failed!\n";
      return nullptr;
    }
    return &it->second;
  }

  void fill_task(const std::string& name,
                 const TiXmlElement& element,
                 const TiXmlAttribute* first,
                 const game& g) {
    if (name == "name") {
      task_name_ = xml_element_text(element);
      task_->name_ = base::UTF8ToWide(task_name_);
    } else if (name == "update_sequence_number") {
      const XmlElementAttribute attributes(first);
      task_->sver_ = ParseVersion(attributes.getAsString("start", "0"));
      task_->ever_ = ParseVersion(attributes.getAsString("end", "0"));
      // Both versions have to be set before this call, and the server version must already be
      // known from the index element.
      task_->type_ = package_type_of(task_->sver_, task_->ever_, g.server_ver_);
    } else if (name == "file_size") {
      const uintx64 size =
          string_conversions::parseUnsignedLongLong(xml_element_text(element), 0);
      // An oversized value is stored as 0 and the flag makes VisitExit drop the package.
      task_size_ok_ = size <= piece_layout::k_max_file_size;
      task_->size_ = task_size_ok_ ? size : 0;
    } else if (name == "update_date") {
      task_->update_date_ = base::UTF8ToWide(xml_element_text(element));
    } else if (name == "infomation") {
      task_->infomation_ = base::UTF8ToWide(xml_element_text(element));
    }
  }

  game_map* games_;
  gid id_;
  std::unique_ptr<game_task> task_;
  // The open package's name as the document gives it, and whether its size
  // is one the engine can take.
  std::string task_name_;
  bool task_size_ok_ = true;
  size_t refused_ = 0;
};

}  // namespace

// An empty start version means a full install. For a server at 1.5, a full install to 1.5 gives 1
// and one to 1.6 gives 11; a patch to 1.4 gives 2, to 1.5 gives 3 and to 1.6 gives 31.
int package_type_of(const version& sver, const version& ever, const version& server) {
  if (sver.empty())
    return ever > server ? package_full_pre : package_full;
  if (ever == server)
    return package_patch;
  return ever < server ? package_patch_older : package_patch_pre;
}

bool parse_game_index(XmlParser& parser,
                      const std::string& text,
                      game_map* games,
                      gid id) {
  p2sp_gameindex_hanlder handler(games, id);
  const bool parsed = run_document_handler(parser, &handler, text);
  // Refused packages are reported once after the walk and do not affect the result.
  LOG_IF(WARNING, handler.refused() != 0)
      << "game[" << id << "]'s index.xml: " << handler.refused()
      << " packages beyond the " << kMaxPackagesPerIndex << " kept were dropped";
  return parsed;
}

}  // namespace p2sp
