// make_catalogue: writes a publisher's catalogue (p2sp.xml, the game list,
// every game's index, seeds and package files) into a folder, for a web
// server that serves the folder at BASE_URL.
//
//   make_catalogue --out FOLDER --base-url http://127.0.0.1:PORT [--games N]
//                  [--download-size BYTES] [--rendezvous IPV4:PORT]...
//                  [--demo-game FILE --demo-patcher FILE [--updater FILE]]
//                  [--web-pages]
//
// Without --games the sample catalogue (a few games of every kind); with it N
// games of one package each; with --download-size game 3 of a full package of
// BYTES and a patch of an eighth of that (and two small games). With
// --demo-game and --demo-patcher the demo catalogue of the main job
// (DemoCatalogue): game 2801's package is a tar archive of the patcher as
// "AstrevonOL/patcher/patcher.exe" and the demo game as "AstrevonOL/astrevon"
// (both mode 0755), with --download-size BYTES of game data beside them;
// every other game's a tar archive of the demo game as the game's program
// and the patcher as its setup, "<Name>/setup" (AddDemoGamePackages);
// --updater adds the update description and that file as the newer updater.
// p2sp.xml lists each --rendezvous server as a rendezvous ("cis") server.
// --web-pages adds the event page, a details page per game and the usage
// beacons' image (the demo catalogue has them anyway).
// Prints the p2sp.xml URL (the desktop program's configuration 22). Exit
// status 0, 1 on bad arguments, 2 when a file cannot be written.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/catalogue_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tools/demo_games.h"

int main(int argc, char** argv) {
  std::string out, base_url;
  int games = 0;
  long long download_size = 0;
  std::vector<std::string> rendezvous;
  std::string demo_game, demo_patcher, updater;
  // The one option without a value; the others come in pairs.
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto flag = std::find(args.begin(), args.end(), "--web-pages");
  const bool web_pages = flag != args.end();
  if (web_pages)
    args.erase(flag);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const char* value = args[i + 1].c_str();
    if (name == "--out")
      out = value;
    else if (name == "--base-url")
      base_url = value;
    else if (name == "--games")
      games = atoi(value);
    else if (name == "--download-size")
      download_size = atoll(value);
    else if (name == "--rendezvous")
      rendezvous.push_back(value);
    else if (name == "--demo-game")
      demo_game = value;
    else if (name == "--demo-patcher")
      demo_patcher = value;
    else if (name == "--updater")
      updater = value;
    else
      out.clear();
  }
  const bool demo = !demo_game.empty() || !demo_patcher.empty();
  if (out.empty() || base_url.empty() || args.size() % 2 != 0 || games < 0 ||
      download_size < 0 || (demo && (demo_game.empty() || demo_patcher.empty())) ||
      (!updater.empty() && !demo)) {
    fprintf(stderr,
            "usage: make_catalogue --out FOLDER --base-url URL [--games N] "
            "[--download-size BYTES] [--rendezvous IPV4:PORT]...\n"
            "                      [--demo-game FILE --demo-patcher FILE "
            "[--updater FILE]] [--web-pages]\n");
    return 1;
  }
  if (!updater.empty() && access(updater.c_str(), R_OK) != 0) {
    fprintf(stderr, "make_catalogue: cannot read %s\n", updater.c_str());
    return 1;
  }
  // The demo package is made beside the catalogue, then copied into it.
  test::ScopedTempFolder scratch;
  test::Catalogue catalogue;
  if (demo) {
    const std::string package = scratch.Child("astrevon.tar");
    std::vector<test::ArchiveEntry> entries = {
        {demo::kAstrevonPatcher, demo_patcher, 0755},
        {demo::kAstrevonProgram, demo_game, 0755},
    };
    test::SeedFileInfo data;
    if (download_size > 0) {
      entries.push_back({"AstrevonOL/data/world.dat", scratch.Child("world.dat"), 0644});
      if (!test::WriteSampleFile(entries.back().source, download_size, 2801, &data)) {
        fprintf(stderr, "make_catalogue: cannot write %s\n",
                entries.back().source.c_str());
        return 2;
      }
    }
    std::string error;
    if (!test::WriteTarArchive(package, entries, &error)) {
      fprintf(stderr, "make_catalogue: %s\n", error.c_str());
      return 2;
    }
    catalogue = test::DemoCatalogue(base_url, package, updater);
    if (!test::AddDemoGamePackages(&catalogue, scratch.path(), demo_game, demo_patcher,
                                   &error)) {
      fprintf(stderr, "make_catalogue: %s\n", error.c_str());
      return 2;
    }
  } else if (download_size) {
    catalogue = test::DownloadCatalogue(base_url, download_size, download_size / 8 + 1);
  } else {
    catalogue = games ? test::ManyGamesCatalogue(base_url, games)
                      : test::SampleCatalogue(base_url);
  }
  catalogue.rendezvous = rendezvous;
  if (web_pages && !demo)
    test::AddWebPages(&catalogue, "Quillon", "Events of the catalogue.");
  if (!test::WriteCatalogue(out, &catalogue)) {
    fprintf(stderr, "make_catalogue: cannot write into %s\n", out.c_str());
    return 2;
  }
  printf("%s\n", catalogue.ConfigUrl().c_str());
  return 0;
}
