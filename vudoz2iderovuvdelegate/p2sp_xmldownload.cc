/*
 * Turns download records into an XML list and back, and decides what becomes of the list file when
 * it cannot be used. One handler class serves both directions: given views it builds the document
 * tree, given a record map it fills that map while the elements are walked. A save prints the list
 * and parses that text again before parser.save is called. A read parses the file, takes out
 * downloads whose names or folders do not pass, and moves the file aside when something was wrong.
 * Parsing into records draws ids from one process-wide counter.
 */
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>

#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/plain_file_name.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversion_utils.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_transitions.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

namespace {

const char kVersionSeparators[] = "-_.";

// Numbers the downloads restored in this process.
std::atomic<did> g_next_restored_did{0};

// The cast keeps the bits of a negative time and ReadTime casts them back: -1 is written as
// 18446744073709551615 and returns as -1. The two functions must change together, or lists already
// saved would read wrongly.
std::string TimeText(int64_t time) {
  return base::Uint64ToString(static_cast<uint64_t>(time));
}

int64_t ReadTime(const XmlElementAttribute& attributes, const char* name) {
  return static_cast<int64_t>(
      string_conversions::parseUnsignedLongLong(attributes.getAsString(name, ""), 0));
}

// |value| as the list holds it: the printer escapes markup and control
// characters itself; bytes that are not UTF-8, which the reader refuses and
// which cannot be kept anyway, become U+FFFD.
std::string ListValue(const std::string& value) {
  std::string out;
  const size_t length = value.size();
  for (size_t i = 0; i < length; ++i) {
    const size_t start = i;
    unsigned int code_point;
    // ReadCodePoint leaves i on the last byte of the character it read, so the loop's own ++i
    // reaches the next one. A three-byte character at 4 leaves i at 6, and i + 1 - start copies 3
    // bytes.
    if (base::ReadCodePoint(value.data(), length, &i, &code_point))
      out.append(value, start, i + 1 - start);
    else
      base::AppendCodePoint(base::kReplacementCharacter, &out);
  }
  return out;
}

// The folder of a saved package: empty (not prepared yet), or absolute and
// normalised: no empty, "." or ".." component, no zero byte.
bool IsListFolder(const std::string& folder) {
  if (folder.empty())
    return true;
  if (folder[0] != '/' || folder.find('\0') != std::string::npos)
    return false;
  // The walk begins after the leading slash and ends once start reaches the size. So "/" passes
  // without a turn of the loop, "/a/" passes after the component "a", and "/a//b" fails on the
  // empty component between the slashes.
  size_t start = 1;
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos)
      end = folder.size();
    const std::string component = folder.substr(start, end - start);
    if (component.empty() || component == "." || component == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Whether the files |package| names stay where its folder says: a file name
// that is empty (none reported yet) or one plain name, in a list folder.
bool NamesFilesSafely(const task_downloading& package) {
  const std::string name = base::UTF16ToUTF8(package.filename_);
  return (name.empty() || base::IsPlainFileName(name)) &&
         IsListFolder(base::UTF16ToUTF8(package.save_path_));
}

// Takes out of |downloads| every download with a package that does not name
// its files safely, logging each; how many were taken out.
size_t SetAsideUnsafeDownloads(download_records* downloads) {
  size_t set_aside = 0;
  for (auto it = downloads->begin(); it != downloads->end();) {
    // One failing package takes out the whole download, since the flag cannot become true again
    // within this pass.
    bool safe = true;
    for (const auto& package : it->second->packages_)
      safe = safe && NamesFilesSafely(package.second);
    if (safe) {
      ++it;
      continue;
    }
    LOG(ERROR) << "A saved download of game " << it->second->gid_
               << " names a file that is not one plain name or a folder that is not "
                  "absolute and normalised; it is set aside";
    // erase destroys the record and returns the next iterator, so this branch must not advance by
    // itself. The log line above has to come first because it still reads the record.
    it = downloads->erase(it);
    ++set_aside;
  }
  return set_aside;
}

version ReadVersion(const std::string& text) {
  version v;
  v.parse(text, kVersionSeparators);
  return v;
}

// An instance either reads or writes, depending on the constructor; the pointer for the other
// direction stays null and is tested before use. While reading, download_ holds the download being
// built from its VisitEnter to its VisitExit. The map handed in is borrowed and must outlive the
// handler.
class p2sp_download_hanlder : public XmlHandler {
 public:
  explicit p2sp_download_hanlder(download_records* read) : read_(read) {}
  explicit p2sp_download_hanlder(const download_views* write) : write_(write) {}
  ~p2sp_download_hanlder() override { DCHECK(download_ == nullptr); }

  bool write_document(TiXmlDocument* doc, const base::string16& path) override {
    DCHECK(write_);
    DCHECK(doc);
    if (!write_ || !doc)
      return false;
    write_bom_ = true;
    // LinkEndChild hands the node to the tree, which deletes it later, so nothing created here is
    // freed by hand.
    doc->LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    TiXmlNode* root = doc->LinkEndChild(new TiXmlElement("resume"));
    // The map is ordered by did and the reader numbers downloads in file order. The order
    // therefore survives a save and a read, although the ids themselves are not written.
    for (const auto& entry : *write_) {
      const download& d = *entry.second;
      // save_download_list filters out downloads without packages; a direct caller of
      // save_downloads or print_downloads has to do the same.
      DCHECK(!d.packages_.empty());
      xml_attributes attributes = {
          {"ever", d.ever_.to_string()}, {"gid", string_conversions::toString(d.gid_)},
          {"pre", d.pre_ ? "1" : "0"},   {"stime", TimeText(d.times_.start_)},
          {"sver", d.sver_.to_string()},
      };
      // The mark is written only for completed downloads. The reader takes a missing "done" as 0,
      // so a list without it reads as unfinished.
      if (d.status_ == download_completed)
        attributes["done"] = "1";
      TiXmlElement* element =
          xml_ensure_element(root, "download", &attributes, nullptr, true);
      for (const auto& package : d.packages_) {
        const task_downloading& p = package.second;
        xml_attributes package_attributes = {
            {"etime", TimeText(p.times_.end_)},
            {"filename", ListValue(base::UTF16ToUTF8(p.filename_))},
            {"index", string_conversions::toString(package.first)},
            {"md5", ListValue(p.md5_)},
            {"save_path", ListValue(base::UTF16ToUTF8(p.save_path_))},
            {"stime", TimeText(p.times_.start_)},
        };
        // The bytes verified so far, for a start whose look at the folder
        // does not answer (the block map is read from the folder).
        if (p.progress_.verified_ > 0)
          package_attributes["verified"] = base::Uint64ToString(p.progress_.verified_);
        xml_ensure_element(element, "downloading", &package_attributes, nullptr, true);
      }
    }
    return true;
  }

  // Returning false skips only the children of this element. VisitExit is still called and returns
  // true, so the walk goes on with the siblings, and one unusable download does not cost the
  // others.
  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    if (!read_)
      return true;
    const std::string& name = element.ValueStr();
    if (name == "download")
      return enter_download(XmlElementAttribute(first));
    if (name == "downloading")
      return enter_downloading(XmlElementAttribute(first));
    return true;
  }

  bool VisitExit(const TiXmlElement& element) override {
    // This also runs for a download that was refused or reset; download_ is null then and nothing
    // is stored. A download without any package element is stored, but save_download_list leaves
    // it out of the next list. The move leaves download_ null, as the next enter_download expects.
    if (read_ && download_ && element.ValueStr() == "download") {
      const did id = download_->did_;
      (*read_)[id] = std::move(download_);
    }
    return true;
  }

 private:
  bool enter_download(const XmlElementAttribute& attributes) {
    const int game = attributes.getAsInt("gid", -1);
    const std::string ever = attributes.getAsString("ever", "");
    if (ever.empty() || game == -1) {
      LOG(WARNING) << "A saved download without game or end version is passed over";
      return false;
    }
    DCHECK(!download_);
    download_.reset(new download);
    // The number is spent once the element is accepted, even if its first package then resets the
    // download. Ids are therefore distinct but may have gaps.
    download_->did_ = g_next_restored_did++;
    download_->gid_ = game;
    download_->pre_ = attributes.getAsInt("pre", 0) != 0;
    // A completed download takes the same restored move as an unfinished one; this flag carries
    // the difference.
    download_->saved_completed_ = attributes.getAsInt("done", 0) != 0;
    download_->sver_ = ReadVersion(attributes.getAsString("sver", ""));
    download_->ever_ = ReadVersion(ever);
    // The move comes before the saved start time is set, so the saved value stands whatever the
    // move does to it. enter_downloading keeps the same order for its times and verified count.
    take_move(download_.get(), download_trigger::restored, download_guard());
    download_->times_.start_ = ReadTime(attributes, "stime");
    return true;
  }

  bool enter_downloading(const XmlElementAttribute& attributes) {
    DCHECK(download_);
    if (!download_)
      return false;
    const std::string md5 = attributes.getAsString("md5", "");
    const int index = attributes.getAsInt("index", -1);
    if ((md5.empty() || index == -1) && download_->packages_.empty()) {
      LOG(WARNING) << "A saved download of game " << download_->gid_
                   << " whose first package has no digest or index is passed over";
      // This drops the whole download and not just the package: VisitExit then finds null and
      // stores nothing.
      download_.reset();
      return false;
    }
    // The list holds no package size, so the task behind a restored package gets only its game,
    // digest and upgrade flag here.
    game_task task;
    task.gid_ = download_->gid_;
    task.md5_ = md5;
    task.upgrade_ = true;
    task_downloading package(task);
    package.did_ = download_->did_;
    package.save_path_ = base::UTF8ToWide(attributes.getAsString("save_path", ""));
    package.filename_ = base::UTF8ToWide(attributes.getAsString("filename", ""));
    take_move(&package, package_trigger::restored, package_guard());
    package.times_.start_ = ReadTime(attributes, "stime");
    package.times_.end_ = ReadTime(attributes, "etime");
    package.progress_.verified_ = static_cast<uintx64>(ReadTime(attributes, "verified"));
    // Of two packages with the same index, the later one in the file replaces the earlier.
    download_->packages_[index] = package;
    return true;
  }

  download_records* read_ = nullptr;
  const download_views* write_ = nullptr;
  std::unique_ptr<download> download_;
};

// Collects the folders of the packages a list names, and nothing else.
class package_folder_handler : public XmlHandler {
 public:
  explicit package_folder_handler(std::vector<base::string16>* folders)
      : folders_(folders) {}

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    if (element.ValueStr() != "downloading")
      return true;
    const base::string16 folder =
        base::UTF8ToWide(XmlElementAttribute(first).getAsString("save_path", ""));
    // The search keeps each folder once, in order of first appearance. Folders are compared as
    // text, so "/a" and "/a/" count as two.
    if (!folder.empty() &&
        std::find(folders_->begin(), folders_->end(), folder) == folders_->end())
      folders_->push_back(folder);
    return true;
  }

 private:
  std::vector<base::string16>* folders_;
};

}  // namespace

bool save_downloads(XmlParser& parser,
                    const base::string16& path,
                    const download_views& downloads) {
  // The same handler serves print and save, since write_document only reads the views and fills
  // whatever document it is given.
  p2sp_download_hanlder handler(&downloads);
  // The reader's own rule first: a list it would refuse is never written.
  std::string text;
  if (!parser.print(&handler, &text) || !download_list_readable(parser, text)) {
    LOG(ERROR) << "The download list for " << base::UTF16ToUTF8(path)
               << " would not read back; the previous list stays";
    return false;
  }
  if (parser.save(&handler, path))
    return true;
  LOG(WARNING) << "Could not save the download list to " << base::UTF16ToUTF8(path)
               << " (error " << platform::GetLastError() << "); the previous list stays";
  return false;
}

std::string print_downloads(XmlParser& parser, const download_views& downloads) {
  p2sp_download_hanlder handler(&downloads);
  std::string text;
  parser.print(&handler, &text);
  return text;
}

bool parse_downloads(XmlParser& parser,
                     const std::string& text,
                     download_records* downloads) {
  p2sp_download_hanlder handler(downloads);
  return run_document_handler(parser, &handler, text);
}

base::string16 download_list_path() {
  std::string relative;
  get_config_value(k_config_download_list_file, &relative);
  base::FilePath folder;
  base::string16 path;
  // Without a program folder or a resolved path, the configured text is used as it stands; a
  // relative one then depends on the working directory.
  if (!base::PathService::Get(base::DIR_EXE, &folder) ||
      !resolve_path(folder.value(), base::UTF8ToWide(relative), &path, false))
    return base::UTF8ToWide(relative);
  return path;
}

bool save_download_list(XmlParser& parser, const download_records& downloads) {
  // The views borrow the records, so the caller must keep them unchanged until the save returns.
  // If no download qualifies, a list with an empty root is still saved, which clears out the
  // former entries.
  download_views views;
  for (const auto& entry : downloads) {
    // A download being deleted is gone for good once the engine hears of
    // it: a start after a kill meanwhile does not bring it back. A completed
    // one is kept, marked so, until it is installed or deleted: the next
    // start, after the program's end or a kill, brings it back for its
    // install.
    const int status = entry.second->status_;
    if (status != download_deleteing && !entry.second->packages_.empty())
      views[entry.first] = entry.second.get();
  }
  return save_downloads(parser, download_list_path(), views);
}

// The scratch records are discarded, but the shared counter has moved on. If three downloads were
// read at start as 0 to 2, the check before the next save of those three uses up 3 to 5.
bool download_list_readable(XmlParser& parser, const std::string& text) {
  download_records scratch;
  return parse_downloads(parser, text, &scratch);
}

std::vector<base::string16> saved_download_folders() {
  std::vector<base::string16> folders;
  std::string text;
  if (!base::file_util::ReadFileToString(base::FilePath(download_list_path()), &text) ||
      text.empty())
    return folders;
  XmlParser parser;
  package_folder_handler handler(&folders);
  // Folders gathered before a parse failure are dropped, so the caller gets the full set or none.
  if (!parser.parse(&handler, text))
    folders.clear();
  return folders;
}

base::string16 keep_unreadable_download_list(const base::string16& path) {
  const base::FilePath from(path);
  for (int n = 1; n < 1000; ++n) {
    const base::FilePath to(path + base::UTF8ToWide(".unreadable-" + std::to_string(n)));
    // rename would replace an existing target, so this test is what preserves lists kept earlier.
    // With ".unreadable-1" and ".unreadable-2" present, the list becomes ".unreadable-3".
    if (base::file_util::PathExists(to))
      continue;
    if (rename(base::UTF16ToUTF8(path).c_str(), base::UTF16ToUTF8(to.value()).c_str()) ==
        0)
      return to.value();
    // A failed rename ends the search, as another number would hardly help. That case and 999
    // taken names both return an empty path.
    break;
  }
  return base::string16();
}

download_list_state read_download_list(XmlParser& parser, download_records* downloads) {
  const base::string16 path = download_list_path();
  const base::FilePath file(path);
  if (!base::file_util::PathExists(file))
    return download_list_state::absent;
  std::string text;
  const bool read = base::file_util::ReadFileToString(file, &text);
  // Only a file that was read and found empty counts as absent; a failed read also leaves no
  // usable text but must go on to be moved aside.
  if (read && text.empty())
    return download_list_state::absent;
  const bool parsed = read && parse_downloads(parser, text, downloads);
  // The folder and name check runs only on a parsed list. If it takes out 2 of 5 downloads, the
  // other 3 stay in the map, yet the file is still moved aside because the next save would write
  // only those 3.
  if (parsed && SetAsideUnsafeDownloads(downloads) == 0)
    return download_list_state::read;
  const char* const what = parsed ? " holds downloads set aside" : " cannot be read";
  const base::string16 kept = keep_unreadable_download_list(path);
  if (kept.empty()) {
    LOG(ERROR) << "The download list " << base::UTF16ToUTF8(path) << what
               << " and cannot be moved aside; it will not be overwritten";
    // save_download_list does not look at this state, so holding back later saves is up to the
    // caller.
    return download_list_state::stuck;
  }
  LOG(ERROR) << "The download list " << base::UTF16ToUTF8(path) << what
             << "; it is kept as " << base::UTF16ToUTF8(kept);
  return download_list_state::kept_aside;
}

}  // namespace p2sp
