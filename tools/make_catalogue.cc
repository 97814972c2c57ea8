// make_catalogue: writes a publisher's catalogue (p2sp.xml, the game list,
// every game's index, seeds and package files) into a folder, for a web
// server that serves the folder at BASE_URL.
//
//   make_catalogue --out FOLDER --base-url http://127.0.0.1:PORT [--games N]
//                  [--download-size BYTES] [--rendezvous IPV4:PORT]...
//
// Without --games the sample catalogue (a few games of every kind); with it N
// games of one package each; with --download-size game 3 of a full package of
// BYTES and a patch of an eighth of that (and two small games). p2sp.xml lists
// each --rendezvous server as a rendezvous ("cis") server. Prints the p2sp.xml URL
// (the desktop program's configuration 22). Exit status 0, 1 on bad arguments, 2 when a
// file cannot be written.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/catalogue_fixture.h"

int main(int argc, char** argv) {
  std::string out, base_url;
  int games = 0;
  long long download_size = 0;
  std::vector<std::string> rendezvous;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--out")
      out = argv[i + 1];
    else if (name == "--base-url")
      base_url = argv[i + 1];
    else if (name == "--games")
      games = atoi(argv[i + 1]);
    else if (name == "--download-size")
      download_size = atoll(argv[i + 1]);
    else if (name == "--rendezvous")
      rendezvous.push_back(argv[i + 1]);
    else
      out.clear();
  }
  if (out.empty() || base_url.empty() || argc % 2 == 0 || games < 0 ||
      download_size < 0) {
    fprintf(stderr,
            "usage: make_catalogue --out FOLDER --base-url URL [--games N] "
            "[--download-size BYTES] [--rendezvous IPV4:PORT]...\n");
    return 1;
  }
  test::Catalogue catalogue =
      download_size
          ? test::DownloadCatalogue(base_url, download_size, download_size / 8 + 1)
      : games ? test::ManyGamesCatalogue(base_url, games)
              : test::SampleCatalogue(base_url);
  catalogue.rendezvous = rendezvous;
  if (!test::WriteCatalogue(out, &catalogue)) {
    fprintf(stderr, "make_catalogue: cannot write into %s\n", out.c_str());
    return 2;
  }
  printf("%s\n", catalogue.ConfigUrl().c_str());
  return 0;
}
