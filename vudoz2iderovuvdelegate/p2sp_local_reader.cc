/*
 * Answers what game detection asks of the machine: registry text, the program tied to an extension
 * or class, file bytes and whether a path exists. One reader asks the registry store and the file
 * system directly. The other wraps a live reader, files each answer in a map under its question
 * and then answers out of that map, so live and replayed calls end in the same lookup; clearing
 * the live pointer is what starts replay. Saving flattens the maps in a fixed order, and loading
 * must read them back in that order, through a cursor that checks bounds.
 */
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"

#include <string.h>

#include "base/file_path.h"
#include "base/file_util.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"

namespace p2sp {

namespace {

// The backslashes at the joins let the pieces be concatenated around a class name: ".abc" becomes
// "Software\Classes\.abc\shell\open\command" for the user, and ".abc\shell\open\command" under the
// classes root.
const base::char16 kUserClasses[] = u"Software\\Classes\\";
const base::char16 kOpenCommand[] = u"\\shell\\open\\command";

bool IsStringType(uint32_t type) {
  return type == platform::kRegSz || type == platform::kRegExpandSz;
}

// The text of a string value, without its terminating NULs.
base::string16 ValueText(const platform::RegistryValue& value) {
  base::string16 text = platform::Utf16LeToUtf16(value.data);
  // Stored strings may end in one NUL, several or none, so whatever is there is stripped; a value
  // of NULs alone becomes empty text.
  while (!text.empty() && text.back() == 0)
    text.pop_back();
  return text;
}

// The program of a command line: the quoted text, or the first word.
base::string16 CommandProgram(const base::string16& command) {
  size_t start = command.find_first_not_of(u" \t");
  if (start == base::string16::npos)
    return base::string16();
  // For "a b" c with its quotes, start is 0 and the closing quote is at 4, so the 3 characters
  // from 1 give a b. Without quotes the same text would give only a. A quote that is never closed
  // gives no program.
  if (command[start] == u'"') {
    const size_t end = command.find(u'"', start + 1);
    return end == base::string16::npos ? base::string16()
                                       : command.substr(start + 1, end - start - 1);
  }
  const size_t end = command.find_first_of(u" \t", start);
  return command.substr(start,
                        end == base::string16::npos ? base::string16::npos : end - start);
}

class registry_local_game_reader : public local_game_reader {
 public:
  explicit registry_local_game_reader(const std::string& store_path)
      : store_path_(store_path),
        store_(store_path.empty() ? new platform::RegistryStore
                                  : new platform::RegistryStore(store_path)) {}

  bool registry_store(std::string* path) const override {
    *path = store_path_;
    return true;
  }

  bool read_user_value(const base::string16& key,
                       const base::string16& name,
                       base::string16* value) const override {
    return read_text(platform::RegistryRoot::kCurrentUser, key, name, value);
  }

  base::string16 associated_program(const base::string16& key) const override {
    // An empty key would otherwise look for the open command directly beneath the classes node,
    // which belongs to no class.
    if (key.empty())
      return base::string16();
    base::string16 command;
    // The key's own open command wins. Only when it has none is the key's default value taken as a
    // class name and that class's command read; one such step is made, so classes that name each
    // other cannot loop.
    if (!class_text(key, kOpenCommand, &command)) {
      base::string16 class_name;
      if (!class_text(key, u"", &class_name) || class_name.empty() ||
          !class_text(class_name, kOpenCommand, &command)) {
        return base::string16();
      }
    }
    return CommandProgram(command);
  }

  bool read_file(const base::string16& path, std::string* bytes) const override {
    return base::file_util::ReadFileToString(base::FilePath(path), bytes);
  }

  bool path_exists(const base::string16& path) const override {
    return !path.empty() && base::file_util::PathExists(base::FilePath(path));
  }

 private:
  bool read_text(platform::RegistryRoot root,
                 const base::string16& key,
                 const base::string16& name,
                 base::string16* text) const {
    platform::RegistryValue value;
    // A value of another type, such as a number, counts as missing. The caller's text is written
    // only on success.
    if (store_->GetValue(root, key, name, &value) != platform::kErrorSuccess ||
        !IsStringType(value.type)) {
      return false;
    }
    *text = ValueText(value);
    return true;
  }

  // The default value of the class key |name| + |subkey|, the user's
  // classes first.
  bool class_text(const base::string16& name,
                  const base::string16& subkey,
                  base::string16* text) const {
    // The classes root is asked only when the user's lookup fails. A user's value that exists but
    // is empty still succeeds and hides the one in the root.
    return read_text(platform::RegistryRoot::kCurrentUser, kUserClasses + name + subkey,
                     u"", text) ||
           read_text(platform::RegistryRoot::kClassesRoot, name + subkey, u"", text);
  }

  const std::string store_path_;
  std::unique_ptr<platform::RegistryStore> store_;
};

// The save's pieces: a count or size (4 bytes, this machine's order), a
// flag (1 byte), a text as its size and its bytes.
void PutSize(std::string* out, size_t size) {
  const uint32_t value = static_cast<uint32_t>(size);
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void PutBytes(std::string* out, const void* bytes, size_t size) {
  PutSize(out, size);
  out->append(static_cast<const char*>(bytes), size);
}
void PutText(std::string* out, const std::string& text) {
  PutBytes(out, text.data(), text.size());
}
void PutText(std::string* out, const base::string16& text) {
  // The size counts bytes, not characters: a two-character text is written as the number 4 and
  // then 4 bytes, 8 in all.
  PutBytes(out, text.data(), text.size() * sizeof(base::char16));
}
void PutFlag(std::string* out, bool flag) {
  out->push_back(flag ? 1 : 0);
}

// Reads the pieces back in the order they were written. The position never passes the end of the
// bytes, so the subtractions that give the remaining length cannot wrap. The string is held by
// reference and must outlive the reader. A failed text read may already have consumed its size, so
// callers must give up after the first failure.
class save_reader {
 public:
  explicit save_reader(const std::string& bytes) : bytes_(bytes) {}
  bool at_end() const { return at_ == bytes_.size(); }
  bool size(size_t* size) {
    uint32_t value = 0;
    if (bytes_.size() - at_ < sizeof(value))
      return false;
    memcpy(&value, bytes_.data() + at_, sizeof(value));
    at_ += sizeof(value);
    *size = value;
    return true;
  }
  bool flag(bool* flag) {
    // A byte other than 0 or 1 was not written by PutFlag, so the bytes are no save.
    if (at_ == bytes_.size() || static_cast<unsigned char>(bytes_[at_]) > 1)
      return false;
    *flag = bytes_[at_++] == 1;
    return true;
  }
  bool text(std::string* text) {
    size_t length = 0;
    // The length is compared with what is left rather than added to the position, so a huge length
    // is refused before anything is copied.
    if (!size(&length) || bytes_.size() - at_ < length)
      return false;
    text->assign(bytes_, at_, length);
    at_ += length;
    return true;
  }
  bool text(base::string16* text) {
    std::string bytes;
    // The bytes must make whole 16-bit characters; an odd size is refused.
    if (!this->text(&bytes) || bytes.size() % sizeof(base::char16))
      return false;
    text->resize(bytes.size() / sizeof(base::char16));
    if (!bytes.empty())
      memcpy(&(*text)[0], bytes.data(), bytes.size());
    return true;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<local_game_reader> make_registry_local_game_reader(
    const std::string& store_path) {
  return std::unique_ptr<local_game_reader>(new registry_local_game_reader(store_path));
}

const local_game_reader& default_local_game_reader() {
  // Made once, even when several threads make the first call, and released on purpose: it is never
  // destroyed, so the reference stays good while the program shuts down.
  static const local_game_reader* reader =
      make_registry_local_game_reader(std::string()).release();
  return *reader;
}

bool remembered_local_reader::read_user_value(const base::string16& key,
                                              const base::string16& name,
                                              base::string16* value) const {
  const auto asked = std::make_pair(key, name);
  if (live_) {
    // The entry is made even when the live reader fails, so a failure is remembered too. Asking
    // again overwrites the earlier answer.
    text_answer& kept = values_[asked];
    kept.first = live_->read_user_value(key, name, &kept.second);
  }
  const auto it = values_.find(asked);
  // Never asked and asked without success look the same to the caller, and neither touches its
  // value.
  if (it == values_.end() || !it->second.first)
    return false;
  *value = it->second.second;
  return true;
}

base::string16 remembered_local_reader::associated_program(
    const base::string16& key) const {
  // No flag is kept here, because an empty program already means there is none.
  if (live_)
    programs_[key] = live_->associated_program(key);
  const auto it = programs_.find(key);
  return it == programs_.end() ? base::string16() : it->second;
}

bool remembered_local_reader::read_file(const base::string16& path,
                                        std::string* bytes) const {
  if (live_) {
    answer& kept = files_[path];
    kept.first = live_->read_file(path, &kept.second);
  }
  const auto it = files_.find(path);
  if (it == files_.end() || !it->second.first)
    return false;
  *bytes = it->second.second;
  return true;
}

bool remembered_local_reader::path_exists(const base::string16& path) const {
  if (live_)
    paths_[path] = live_->path_exists(path);
  const auto it = paths_.find(path);
  return it != paths_.end() && it->second;
}

std::string remembered_local_reader::save() const {
  std::string out;
  // Each map is preceded by its count even when empty, so a reader that was asked nothing saves as
  // four zero counts, 16 bytes.
  PutSize(&out, values_.size());
  for (const auto& value : values_) {
    PutText(&out, value.first.first);
    PutText(&out, value.first.second);
    // The flag and the text are both written for failed answers too, which keeps every entry the
    // same shape for load().
    PutFlag(&out, value.second.first);
    PutText(&out, value.second.second);
  }
  PutSize(&out, programs_.size());
  for (const auto& program : programs_) {
    PutText(&out, program.first);
    PutText(&out, program.second);
  }
  PutSize(&out, files_.size());
  for (const auto& file : files_) {
    PutText(&out, file.first);
    PutFlag(&out, file.second.first);
    PutText(&out, file.second.second);
  }
  PutSize(&out, paths_.size());
  for (const auto& path : paths_) {
    PutText(&out, path.first);
    PutFlag(&out, path.second);
  }
  return out;
}

std::unique_ptr<remembered_local_reader> remembered_local_reader::load(
    const std::string& bytes) {
  // The default constructor is private, which std::make_unique could not reach, and leaves no live
  // reader, so the result replays from the start.
  std::unique_ptr<remembered_local_reader> loaded(new remembered_local_reader);
  save_reader in(bytes);
  size_t count = 0;
  if (!in.size(&count))
    return nullptr;
  // Nothing is reserved from the count: one larger than the bytes can fill ends at the first entry
  // that cannot be read.
  for (size_t i = 0; i < count; ++i) {
    std::pair<base::string16, base::string16> key;
    text_answer answer;
    if (!in.text(&key.first) || !in.text(&key.second) || !in.flag(&answer.first) ||
        !in.text(&answer.second)) {
      return nullptr;
    }
    loaded->values_[key] = answer;
  }
  if (!in.size(&count))
    return nullptr;
  for (size_t i = 0; i < count; ++i) {
    base::string16 key, program;
    if (!in.text(&key) || !in.text(&program))
      return nullptr;
    loaded->programs_[key] = program;
  }
  if (!in.size(&count))
    return nullptr;
  for (size_t i = 0; i < count; ++i) {
    base::string16 path;
    answer file;
    if (!in.text(&path) || !in.flag(&file.first) || !in.text(&file.second))
      return nullptr;
    loaded->files_[path] = file;
  }
  if (!in.size(&count))
    return nullptr;
  for (size_t i = 0; i < count; ++i) {
    base::string16 path;
    bool exists = false;
    if (!in.text(&path) || !in.flag(&exists))
      return nullptr;
    loaded->paths_[path] = exists;
  }
  // Bytes left over after the last map mean this was not a whole save, so they are refused like a
  // short one.
  return in.at_end() ? std::move(loaded) : nullptr;
}

}  // namespace p2sp
