// Makes a game found installed by the desktop program's local detection: the
// file association of its "."-registry key with its program (per user, in
// the project's registry store) and the version file that the game's
// detection routine reads beside the program. Used by the demo game's patcher
// and by quillon_store.
#ifndef TOOLS_GAME_REGISTRATION_H_
#define TOOLS_GAME_REGISTRATION_H_

#include <string>

namespace platform {
class RegistryStore;
}

// The version file that game |gid|'s detection routine reads, relative to the
// folder of its program ('/' separated); "" for a game whose routine does not
// follow a file association with a version file.
std::string VersionFileOf(int gid);

// Associates |registrykey| (".abc") through the class "<Name>.Game" style
// |class_name| with |program| (an absolute path) under the current user's
// "Software\Classes" of |store|, and writes |version| into the version file
// of |gid| beside |program|, making its folders. False with |error| set when
// the game has no such routine, an argument is unfit, or a write fails.
bool RegisterInstalledGame(platform::RegistryStore* store,
                           int gid,
                           const std::string& registrykey,
                           const std::string& class_name,
                           const std::string& program,
                           const std::string& version,
                           std::string* error);

#endif  // TOOLS_GAME_REGISTRATION_H_
