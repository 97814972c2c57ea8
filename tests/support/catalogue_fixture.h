// A publisher's catalogue as files for a web server to serve: p2sp.xml, the
// game list, every game's index, a seed per package and the package files,
// laid out as the desktop program's configuration expects them below a base
// URL. Tests and the catalogue tool write it into a folder served by nginx
// (or answer from the HTTP double for faults).
//
//   folder/p2sp_n/p2sp.xml, folder/p2sp_n/p2sp_game_list.xml,
//   folder/p2sp_n/<gid>/index.xml, folder/p2sp_n/0/<md5>.xml (seeds),
//   folder/files/<gid>/<package name> (packages)
//
// Single-threaded; the caller owns the folder.
#ifndef TESTS_SUPPORT_CATALOGUE_FIXTURE_H_
#define TESTS_SUPPORT_CATALOGUE_FIXTURE_H_

#include <map>
#include <string>
#include <vector>

#include "base/basictypes.h"

namespace test {

struct CataloguePackage {
  std::string start;  // "" for a full package
  std::string end;
  int64 size = 4096;
  bool pre = false;
  // A file whose bytes the package is (WriteCatalogue then sets |size| from
  // it, and the package's name ends in its extension, ".tar" for example);
  // empty: |size| bytes of sample content.
  std::string source;
  // Filled by WriteCatalogue: the file's MD5 (the package's key).
  std::string md5;
};

struct CatalogueGame {
  int gid = 0;
  std::string name;
  std::string class_name;
  std::string registrykey;
  bool hidden = false;
  std::string server_version;
  std::vector<CataloguePackage> packages;
};

struct Catalogue {
  // "http://127.0.0.1:<port>": where the folder is served.
  std::string base_url;
  std::vector<CatalogueGame> games;
  // Rendezvous servers that p2sp.xml lists ("cis" elements), each
  // "IPV4:PORT".
  std::vector<std::string> rendezvous;
  // Files beside the documents, written by WriteCatalogue: the relative path
  // below the folder (e.g. "pages/event.html") and the bytes.
  std::map<std::string, std::string> extra_files;

  // The documents' URLs.
  std::string ConfigUrl() const;         // .../p2sp_n/p2sp.xml
  std::string GameListUrl() const;       // .../p2sp_n/p2sp_game_list.xml
  std::string TaskListUrl() const;       // .../p2sp_n
  std::string IndexPath(int gid) const;  // /p2sp_n/<gid>/index.xml
};

// A few games of every kind: two classes, full packages and patches, a
// pre-download package, a hidden game, games of every detection routine.
Catalogue SampleCatalogue(const std::string& base_url);

// |count| games (gids 1000 and up) of one full package each.
Catalogue ManyGamesCatalogue(const std::string& base_url, int count);

// The game ids that have a detection routine (20 of them), in gid order.
const std::vector<int>& DetectableGameIds();

// |count| games (at least 20): first one game of every id of
// DetectableGameIds(), then gids 1000 and up without a routine. Every game
// has a registry key (".cvg<gid>" for the games found through a file
// association, "game<gid>" for those found through a per-user key), server
// version 1.2.772, a full package and a patch from 1.2.771.
Catalogue DetectableGamesCatalogue(const std::string& base_url, int count);

// Game 3 ("Three", 1.1): a full package of |full_size| bytes to 1.0 and a
// patch of |patch_size| to 1.1; games 4 and 6 (2.0): one full package of
// about 50 KB each. What the download tests and the main job fetch.
Catalogue DownloadCatalogue(const std::string& base_url,
                            int64 full_size,
                            int64 patch_size);

// The main job's demo games below |base_url|: game 2801 (tools/demo_games.h)
// whose one full package is the tar archive |package| (its patcher and
// program), game 4 (account application id 11) with a "."-registry key at its
// server version (a full package and a patch from demo::kTaldrunePatchFrom),
// and the games of demo::kHandInstalledGames with their keys,
// which the user installs by hand. Its
// extra files: the event page "pages/event.html" and a details page per game,
// "pages/details/<gid>.html", and the usage beacons' "__qls.gif". When |updater| names a
// file, also the update description
// "p2sp_file/update_p2spclient/update_client/cvgame_update.xml" (root "files", one
// element whose "md5" is the file's) and the file itself as
// ".../update_client/cvgame_update".
Catalogue DemoCatalogue(const std::string& base_url,
                        const std::string& package,
                        const std::string& updater);
// Gives every game of demo::kHandInstalledGames in a demo catalogue a package
// as a real game's archive with its own setup: a tar archive, written into
// |folder|, of the demo game |demo_game| as the game's program (whose file
// name the demo game takes as its name) and |demo_patcher| as
// "<Name>/setup", both mode 0755. False with |error| set when an archive
// cannot be written.
bool AddDemoGamePackages(Catalogue* catalogue,
                         const std::string& folder,
                         const std::string& demo_game,
                         const std::string& demo_patcher,
                         std::string* error);
// The demo catalogue's paths below the base URL.
extern const char kDemoEventPage[];
extern const char kBeaconGif[];
extern const char kDemoUpdateDescription[];
extern const char kDemoUpdater[];
std::string DemoDetailsPage(int gid);

// Adds the web pages of a deployment to |catalogue|'s extra files: the event
// page kDemoEventPage (|event_title|, |event_text|), a details page per game
// at DemoDetailsPage(gid) and the usage beacons' kBeaconGif (a 1x1 GIF).
void AddWebPages(Catalogue* catalogue,
                 const std::string& event_title,
                 const std::string& event_text);

// Writes the documents and the packages of |catalogue| below |folder| and
// fills in the packages' MD5s. False when a file cannot be written.
bool WriteCatalogue(const std::string& folder, Catalogue* catalogue);

// The file name of package |index| of |game| (in its index, its seed and
// on the server: files/<gid>/<name>).
std::string PackageName(const CatalogueGame& game, size_t index);

// The documents as text (WriteCatalogue writes these).
std::string P2spXmlDocument(const Catalogue& catalogue);
std::string GameListDocument(const Catalogue& catalogue);
std::string IndexDocument(const CatalogueGame& game);

}  // namespace test

#endif  // TESTS_SUPPORT_CATALOGUE_FIXTURE_H_
