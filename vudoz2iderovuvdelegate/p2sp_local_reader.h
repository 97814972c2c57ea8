// What local game detection reads of the machine: per-user registry values
// and file associations (the project's registry store), files as bytes, and
// whether a path exists. The detection routines take it as an argument so
// tests and other stores can stand in for the user's own.
//
// Implementations are stateless apart from the store they name; any thread
// may call them at any time.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/string16.h"

namespace platform {
class RegistryStore;
}

namespace p2sp {

class local_game_reader {
 public:
  virtual ~local_game_reader() {}

  // The text value |name| (empty: the default value) of the per-user key
  // |key| (components separated by '\'). False when the key or the value
  // does not exist.
  virtual bool read_user_value(const base::string16& key,
                               const base::string16& name,
                               base::string16* value) const = 0;

  // The program associated with a file extension (".abc") or class name; ""
  // when there is none.
  virtual base::string16 associated_program(const base::string16& key) const = 0;

  // The whole file as bytes; false when it cannot be read.
  virtual bool read_file(const base::string16& path, std::string* bytes) const = 0;

  virtual bool path_exists(const base::string16& path) const = 0;

  // Whether it reads a registry store and the file system alone, as another
  // process can (make_registry_local_game_reader's), and the store's path
  // into |path| (empty: the user's).
  virtual bool registry_store(std::string* path) const { return false; }
};

// Reads the registry store at |store_path| (empty: the user's store) and the
// real file system. Associations are looked up as the registry resolves
// them: "Software\Classes\<key>" of the current user, then the classes root;
// a key whose default value names a class is followed to that class; the
// program is the first word (or quoted text) of "shell\open\command".
std::unique_ptr<local_game_reader> make_registry_local_game_reader(
    const std::string& store_path);

// The reader over the user's store, made on first use.
const local_game_reader& default_local_game_reader();

// Answers as |live| does and remembers every answer until replay(); from
// then on it answers only from what it remembered, and what was never asked
// reads as missing. A check runs once on a copy of a game with nothing
// held, reading the user's folders (which may be on a share that does not
// answer), and again, replayed, on the game itself under a lock: nothing
// else waits on the folders. One thread uses it at a time.
class remembered_local_reader : public local_game_reader {
 public:
  explicit remembered_local_reader(const local_game_reader& live) : live_(&live) {}

  void replay() { live_ = nullptr; }

  // What it remembered, as bytes that load() takes back (on this machine:
  // from a child of the same build).
  std::string save() const;
  // A reader that replays what |bytes| (save()'s) hold; null when they hold
  // no whole save.
  static std::unique_ptr<remembered_local_reader> load(const std::string& bytes);

  bool read_user_value(const base::string16& key,
                       const base::string16& name,
                       base::string16* value) const override;
  base::string16 associated_program(const base::string16& key) const override;
  bool read_file(const base::string16& path, std::string* bytes) const override;
  bool path_exists(const base::string16& path) const override;

 private:
  // An answer: whether there was one, and its text.
  using answer = std::pair<bool, std::string>;
  using text_answer = std::pair<bool, base::string16>;

  remembered_local_reader() : live_(nullptr) {}

  const local_game_reader* live_;
  mutable std::map<std::pair<base::string16, base::string16>, text_answer> values_;
  mutable std::map<base::string16, base::string16> programs_;
  mutable std::map<base::string16, answer> files_;
  mutable std::map<base::string16, bool> paths_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_
