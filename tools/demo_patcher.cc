// The demo games' patcher and setup. Packed as
// "AstrevonOL/patcher/patcher.exe" in the demo catalogue's package of game
// 2801 and run with "-register" (as the installer runs it after extraction),
// it registers Astrevon beside it as installed for this user: the
// association of the game's registry key with its program "AstrevonOL/astrevon"
// and the version file "AstrevonOL/config/game_ver.sw". Packed as
// "<Name>/setup" in every other demo game's archive (demo::kHandInstalledGames)
// and run without arguments, as the user runs a game's own setup in the folder
// the installer extracted it into, it registers that game for its detection
// routine. Packed with such a setup in the archive of a game of the patcher's
// routine (game 28) and run with "-register", it registers nothing and exits 0,
// leaving the install to that setup. It finds the folder from its own path, so
// its working folder does not matter. Exit status 0 when registered (or left
// to the game's setup), 1 on other arguments, 2 when the registration fails or
// the game's program does not lie beside it.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/registry_store.h"
#include "tools/demo_games.h"
#include "tools/game_registration.h"

namespace {

int Register(int gid,
             const std::string& name,
             const std::string& key,
             const std::string& version,
             const std::string& program) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error)) {
    fprintf(stderr, "setup: no %s program at %s\n", name.c_str(), program.c_str());
    return 2;
  }
  const std::string class_name =
      gid == demo::kAstrevonGid ? demo::kAstrevonClass : name + ".Game";
  platform::RegistryStore store;
  std::string failure;
  if (!RegisterInstalledGame(&store, gid, key, class_name, program, version, &failure)) {
    fprintf(stderr, "setup: %s\n", failure.c_str());
    return 2;
  }
  printf("setup: %s %s registered at %s\n", name.c_str(), version.c_str(),
         program.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    fprintf(stderr, "setup: cannot find its own path\n");
    return 2;
  }
  const bool as_setup = self.filename() == demo::kSetupProgram;
  if (as_setup && argc != 1) {
    fprintf(stderr, "usage: setup\n");
    return 1;
  }
  if (as_setup) {
    // <folder>/<Name>/setup: the game is named by its folder.
    const std::string name = self.parent_path().filename().string();
    const fs::path folder = self.parent_path().parent_path();
    for (const demo::HandInstalledGame& game : demo::kHandInstalledGames) {
      if (name == game.name) {
        return Register(game.gid, game.name, game.registrykey, game.version,
                        (folder / game.program).string());
      }
    }
    fprintf(stderr, "setup: %s is no demo game\n", name.c_str());
    return 2;
  }
  if (argc != 2 || strcmp(argv[1], "-register") != 0) {
    fprintf(stderr, "usage: patcher.exe -register, or setup\n");
    return 1;
  }
  // <folder>/AstrevonOL/patcher/patcher.exe: the game's folder is two up.
  const fs::path folder = self.parent_path().parent_path().parent_path();
  if (!fs::exists(folder / demo::kAstrevonProgram, error)) {
    for (const demo::HandInstalledGame& game : demo::kHandInstalledGames) {
      const fs::path setup = folder / game.name / demo::kSetupProgram;
      if (game.patcher && fs::is_regular_file(setup, error)) {
        printf("patcher: %s is installed by its own setup, %s\n", game.name,
               setup.c_str());
        return 0;
      }
    }
  }
  return Register(demo::kAstrevonGid, demo::kAstrevonName, demo::kAstrevonKey,
                  demo::kAstrevonVersion, (folder / demo::kAstrevonProgram).string());
}
