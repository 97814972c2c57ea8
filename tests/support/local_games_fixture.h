// Test helpers for local game detection: registry store entries (per-user
// values and file associations), UTF-16LE text and files in folders made on
// the way. Used by the detection tests, the root's tests and the catalogue
// fixture; the test thread calls them.
#ifndef TESTS_SUPPORT_LOCAL_GAMES_FIXTURE_H_
#define TESTS_SUPPORT_LOCAL_GAMES_FIXTURE_H_

#include <string>

#include "platform/registry_store.h"

namespace test {

// |text| as UTF-16LE bytes, without a terminator.
std::string Utf16Le(const std::u16string& text);

// Stores the string value |name| (empty: the default value) of |key| in the
// store file |store|, creating the key. False when the store refuses.
bool SetRegistryText(const std::string& store,
                     platform::RegistryRoot root,
                     const std::u16string& key,
                     const std::u16string& name,
                     const std::u16string& text);

// Associates the extension |extension| (".abc") with |program| through the
// class |class_name|: "\"<program>\" \"%1\"" as its open command.
bool SetFileAssociation(const std::string& store,
                        const std::u16string& extension,
                        const std::u16string& class_name,
                        const std::string& program);

// Writes |contents| to |path|, making the missing folders.
bool WriteFileMakingFolders(const std::string& path, const std::string& contents);

// Installs game |gid| (one with a detection routine) at |version| ("a.b.c",
// numbers the version metadata can hold: a and b below 256, c below 65536)
// below |folder|/g<gid>: its program, launcher and version files, and the
// entries of |store| its routine reads for |registrykey| (a file
// association for a key starting with ".", else the per-user launcher
// value). False for a gid without a routine, a key of the wrong kind, or
// when a file or an entry cannot be written.
bool InstallDetectableGame(const std::string& store,
                           const std::string& folder,
                           int gid,
                           const std::string& registrykey,
                           const std::string& version);

}  // namespace test

#endif  // TESTS_SUPPORT_LOCAL_GAMES_FIXTURE_H_
