// quillon_store: writes the desktop program's deployment values, its "p2sp"
// configuration overrides and installed games into a registry store (the
// project's stand-in for the registry), for scripts/run and manual runs.
//
//   quillon_store [--store FILE] [--value NAME TEXT]... [--p2sp NAME TEXT]...
//                 [--installed-game GID KEY PROGRAM VERSION]...
//
// --value sets the text NAME ("EventPage", "AccountServer", ...) under the
// program's key HKEY_CURRENT_USER "SOFTWARE\CRVN\Quillon.exe"; --p2sp sets
// NAME ("<id>" or "<gid>/<id>") under its subkey "p2sp"; --installed-game
// registers game GID as installed at VERSION: KEY (".abc") associated with
// PROGRAM (an absolute path) and the game's version file written beside it.
// The store is the user's own ($XDG_CONFIG_HOME/quillon/registry) unless
// --store names a file. Exit status 0, 1 on bad arguments, 2 when a value
// cannot be written.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/utf_string_conversions.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"
#include "tools/game_registration.h"

namespace {

const char kUsage[] =
    "usage: quillon_store [--store FILE] [--value NAME TEXT]... [--p2sp NAME TEXT]...\n"
    "                     [--installed-game GID KEY PROGRAM VERSION]...\n";
const char16_t kProgramKey[] = u"SOFTWARE\\CRVN\\Quillon.exe";

bool SetText(platform::RegistryStore* store,
             const std::u16string& key,
             const std::string& name,
             const std::string& text) {
  if (name.empty() || store->CreateKey(platform::RegistryRoot::kCurrentUser, u"", key,
                                       nullptr) != platform::kErrorSuccess) {
    return false;
  }
  platform::RegistryValue value;
  value.name = base::UTF8ToUTF16(name);
  value.type = platform::kRegSz;
  value.data = platform::Utf16ToUtf16Le(base::UTF8ToUTF16(text) + u'\0');
  return store->SetValue(platform::RegistryRoot::kCurrentUser, key, value) ==
         platform::kErrorSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::unique_ptr<platform::RegistryStore> store;
  if (argc > 2 && std::string(argv[1]) == "--store") {
    store = std::make_unique<platform::RegistryStore>(argv[2]);
    first = 3;
  } else {
    store = std::make_unique<platform::RegistryStore>();
  }
  // Checks every argument before anything is written.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = first; i < argc;) {
      const std::string arg = argv[i];
      const int left = argc - i - 1;
      bool written = true;
      if ((arg == "--value" || arg == "--p2sp") && left >= 2) {
        const std::u16string key = arg == "--value"
                                       ? std::u16string(kProgramKey)
                                       : kProgramKey + std::u16string(u"\\p2sp");
        if (pass == 1)
          written = SetText(store.get(), key, argv[i + 1], argv[i + 2]);
        i += 3;
      } else if (arg == "--installed-game" && left >= 4) {
        char* end = nullptr;
        const long gid = strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || gid <= 0 || gid > 1000000) {
          fputs(kUsage, stderr);
          return 1;
        }
        if (pass == 1) {
          std::string error;
          written = RegisterInstalledGame(store.get(), static_cast<int>(gid), argv[i + 2],
                                          "Quillon.Game" + std::to_string(gid),
                                          argv[i + 3], argv[i + 4], &error);
          if (!written)
            fprintf(stderr, "quillon_store: %s\n", error.c_str());
        }
        i += 5;
      } else {
        fputs(kUsage, stderr);
        return 1;
      }
      if (!written) {
        fprintf(stderr, "quillon_store: cannot write %s %s into %s\n", arg.c_str(),
                argv[i - (arg == "--installed-game" ? 4 : 2)], store->path().c_str());
        return 2;
      }
    }
  }
  return 0;
}
