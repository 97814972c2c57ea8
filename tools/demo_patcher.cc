// The demo game's patcher, packed as "AstrevonOL/patcher/patcher.exe" in the
// demo catalogue's package of game 2801. Run with "-register" (as the
// installer runs it after extraction) it registers the game beside it as
// installed for this user: the association of the game's registry key with
// its program "AstrevonOL/astrevon" and the version file
// "AstrevonOL/config/game_ver.sw". It finds the folder from its own path, so
// its working folder does not matter. Exit status 0 when registered, 1 on
// other arguments, 2 when the registration fails or no Astrevon program lies
// beside it (the patcher packed with the other demo games).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/registry_store.h"
#include "tools/demo_games.h"
#include "tools/game_registration.h"

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "-register") != 0) {
    fprintf(stderr, "usage: patcher.exe -register\n");
    return 1;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    fprintf(stderr, "patcher: cannot find its own path\n");
    return 2;
  }
  // <folder>/AstrevonOL/patcher/patcher.exe: the game's folder is two up.
  const fs::path folder = self.parent_path().parent_path().parent_path();
  const std::string program = (folder / demo::kAstrevonProgram).string();
  // Packed beside another game, it has no Astrevon to register.
  if (!fs::is_regular_file(program, error)) {
    fprintf(stderr, "patcher: no %s program at %s\n", demo::kAstrevonName,
            program.c_str());
    return 2;
  }
  platform::RegistryStore store;
  std::string failure;
  if (!RegisterInstalledGame(&store, demo::kAstrevonGid, demo::kAstrevonKey,
                             demo::kAstrevonClass, program, demo::kAstrevonVersion,
                             &failure)) {
    fprintf(stderr, "patcher: %s\n", failure.c_str());
    return 2;
  }
  printf("patcher: %s %s registered at %s\n", demo::kAstrevonName, demo::kAstrevonVersion,
         program.c_str());
  return 0;
}
