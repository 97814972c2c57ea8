// Makes a game found installed by the desktop program's local detection: the
// file association of its "."-registry key with its program, or its per-user
// key naming the program (per user, in the project's registry store), and the
// version file that the game's detection routine reads beside the program. Used by the demo game's patcher
// and by quillon_store.
#ifndef TOOLS_GAME_REGISTRATION_H_
#define TOOLS_GAME_REGISTRATION_H_

#include <string>

namespace platform {
class RegistryStore;
}

// The version file that game |gid|'s detection routine reads, relative to the
// folder of its program ('/' separated); "" for a game whose routine this
// does not serve.
std::string VersionFileOf(int gid);

// Makes game |gid| found installed at |version| with |program| (an absolute
// path) by its detection routine, writing the version file of |gid| beside
// |program| (making its folders) and, for a routine that follows a file
// association, associating |registrykey| (".abc") through the class
// |class_name| ("<Name>.Game") with |program| under the current user's
// "Software\Classes" of |store|; for a routine that reads a per-user key
// (games 10 and 21), the "launcher" of "Software\CRVN\<registrykey>" (no
// ".") names |program|. False with |error| set when the game has no such
// routine, an argument is unfit, or a write fails.
bool RegisterInstalledGame(platform::RegistryStore* store,
                           int gid,
                           const std::string& registrykey,
                           const std::string& class_name,
                           const std::string& program,
                           const std::string& version,
                           std::string* error);

#endif  // TOOLS_GAME_REGISTRATION_H_
