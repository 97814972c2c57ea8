// What local game detection reads of the machine: per-user registry values
// and file associations (the project's registry store), files as bytes, and
// whether a path exists. The detection routines take it as an argument so
// tests and other stores can stand in for the user's own.
//
// Implementations are stateless apart from the store they name; any thread
// may call them at any time.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_

#include <memory>
#include <string>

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

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_LOCAL_READER_H_
