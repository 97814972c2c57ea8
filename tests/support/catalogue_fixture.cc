/*
 * Builds made-up game catalogues in memory and writes them out as a folder that a web server can
 * serve. The catalogue functions fill in games and packages, and AddWebPages and
 * AddDemoGamePackages add pages and archives to them. WriteCatalogue then creates the package
 * files, stores their size and MD5 back in the Catalogue, and only afterwards writes the index
 * documents that quote those values. Names and paths come from shared helpers, so that the
 * documents and the folder agree.
 */
#include "tests/support/catalogue_fixture.h"

#include <filesystem>

#include "base/string_util.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tools/demo_games.h"

namespace test {

namespace {

const char kDocuments[] = "/p2sp_n";

// Only the text is escaped; the name is written as it stands and has to be a valid XML name.
std::string Element(const std::string& name, const std::string& text) {
  return "  <" + name + ">" + XmlEscape(text) + "</" + name + ">\n";
}

// The leading space lets calls be strung together straight after an element's name.
std::string Attribute(const std::string& name, const std::string& value) {
  return " " + name + "=\"" + XmlEscape(value) + "\"";
}

// An empty start makes a full package; any other start makes a patch that takes that version to
// end. Size, source and MD5 are left for the caller or WriteCatalogue to set.
CataloguePackage Package(const std::string& start,
                         const std::string& end,
                         bool pre = false) {
  CataloguePackage p;
  p.start = start;
  p.end = end;
  p.pre = pre;
  return p;
}

CatalogueGame Game(int gid,
                   const std::string& name,
                   const std::string& class_name,
                   const std::string& registrykey,
                   const std::string& server_version,
                   std::vector<CataloguePackage> packages) {
  CatalogueGame g;
  g.gid = gid;
  g.name = name;
  g.class_name = class_name;
  g.registrykey = registrykey;
  g.server_version = server_version;
  g.packages = std::move(packages);
  return g;
}

}  // namespace

// Game 1's patch from 1.0 to 1.1 is g1_1.0_1.1.pkg and its full package g1_full_1.1.pkg. A package
// with a source file takes that file's extension instead, such as .tar. The index is not checked,
// so it must be below the number of packages.
std::string PackageName(const CatalogueGame& game, size_t index) {
  const CataloguePackage& p = game.packages[index];
  const std::string extension =
      p.source.empty() ? ".pkg" : std::filesystem::path(p.source).extension().string();
  return "g" + std::to_string(game.gid) + "_" + (p.start.empty() ? "full" : p.start) +
         "_" + p.end + extension;
}

std::string Catalogue::ConfigUrl() const {
  return base_url + kDocuments + "/p2sp.xml";
}

std::string Catalogue::GameListUrl() const {
  return base_url + kDocuments + "/p2sp_game_list.xml";
}

// The folder only, without a slash at its end; the index of each game lies below it.
std::string Catalogue::TaskListUrl() const {
  return base_url + kDocuments;
}

// Starts with a slash, so it can be appended to a folder or to a base address: game 1 gives
// /p2sp_n/1/index.xml.
std::string Catalogue::IndexPath(int gid) const {
  return std::string(kDocuments) + "/" + std::to_string(gid) + "/index.xml";
}

Catalogue SampleCatalogue(const std::string& base_url) {
  Catalogue c;
  c.base_url = base_url;
  c.games = {
      Game(1, "Corvina Online", "Role-playing", ".cvg1", "1.1",
           {Package("", "1.1"), Package("1.0", "1.1")}),
      Game(2, "Corvina Classic", "Role-playing", ".cvg2", "2.0", {Package("", "2.0")}),
      Game(8, "Skyward", "Casual", "skyward", "3.0",
           {Package("", "3.0"), Package("3.0", "3.1", true)}),
      Game(10, "Tidebound", "Casual", "tidebound", "1.5",
           {Package("", "1.5"), Package("1.4", "1.5")}),
      Game(26, "Hidden Hollow", "Casual", ".cvg26", "1.2.772", {Package("", "1.2.772")}),
      Game(68, "Mordessa", "Role-playing", ".cvg68", "5.6.7", {Package("", "5.6.7")}),
  };
  // Index 4 is game 26, Hidden Hollow. The position depends on the list above, so a game put in
  // before it would be hidden instead.
  c.games[4].hidden = true;
  return c;
}

Catalogue ManyGamesCatalogue(const std::string& base_url, int count) {
  Catalogue c;
  c.base_url = base_url;
  for (int i = 0; i < count; ++i) {
    // A count of 3 gives games 1000, 1001 and 1002 in the classes Even, Odd and Even; a count of 0
    // gives none.
    c.games.push_back(Game(1000 + i, "Game " + std::to_string(i), i % 2 ? "Odd" : "Even",
                           "", "1.0", {Package("", "1.0")}));
    // One KiB each keeps the files small however many games are asked for.
    c.games.back().packages[0].size = 1024;
  }
  return c;
}

const std::vector<int>& DetectableGameIds() {
  static const std::vector<int> ids = {1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                                       11, 12, 16, 18, 21, 26, 28, 68, 1601, 2801};
  return ids;
}

Catalogue DetectableGamesCatalogue(const std::string& base_url, int count) {
  Catalogue c;
  c.base_url = base_url;
  std::vector<int> ids = DetectableGameIds();
  // The list above has 20 ids. A count of 25 adds 1000 to 1004, while a count below 20 adds
  // nothing and still gives all 20 games.
  for (int gid = 1000; static_cast<int>(ids.size()) < count; ++gid)
    ids.push_back(gid);
  for (int gid : ids) {
    // The launcher routines (8, 12, 10, 21) read a per-user key; the
    // others follow a file association.
    const bool user_key = gid == 8 || gid == 12 || gid == 10 || gid == 21;
    // Game 8 gets the key game8 and game 3 the key .cvg3.
    const std::string key = (user_key ? "game" : ".cvg") + std::to_string(gid);
    c.games.push_back(Game(gid, "Game " + std::to_string(gid), gid % 2 ? "Odd" : "Even",
                           key, "1.2.772",
                           {Package("", "1.2.772"), Package("1.2.771", "1.2.772")}));
    for (CataloguePackage& p : c.games.back().packages)
      p.size = 1024;
  }
  return c;
}

Catalogue DownloadCatalogue(const std::string& base_url,
                            int64 full_size,
                            int64 patch_size) {
  Catalogue c;
  c.base_url = base_url;
  CatalogueGame three;
  three.gid = 3;
  three.name = "Three";
  three.class_name = "Casual";
  three.server_version = "1.1";
  // The full package stops at 1.0 while the server version is 1.1, so getting this game up to date
  // takes both packages, the full one and then the patch.
  three.packages = {Package("", "1.0"), Package("1.0", "1.1")};
  three.packages[0].size = full_size;
  three.packages[1].size = patch_size;
  c.games.push_back(three);
  for (int gid : {4, 6}) {
    CatalogueGame g;
    g.gid = gid;
    g.name = "Game " + std::to_string(gid);
    g.class_name = "Casual";
    g.server_version = "2.0";
    g.packages = {Package("", "2.0")};
    // Gives 50004 and 50006 bytes, so the two games' packages can be told apart by size.
    g.packages[0].size = 50000 + gid;
    c.games.push_back(g);
  }
  return c;
}

const char kDemoEventPage[] = "/pages/event.html";
const char kBeaconGif[] = "/__qls.gif";
const char kDemoUpdateDescription[] =
    "/p2sp_file/update_p2spclient/update_client/cvgame_update.xml";
const char kDemoUpdater[] = "/p2sp_file/update_p2spclient/update_client/cvgame_update";

std::string DemoDetailsPage(int gid) {
  return "/pages/details/" + std::to_string(gid) + ".html";
}

namespace {

std::string HtmlPage(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
         XmlEscape(title) +
         "</title></head>\n<body style=\"background:#f4f6fa;font-family:sans-serif;"
         "color:#1c3a5c\">\n<h2>" +
         XmlEscape(title) + "</h2>\n<p>" + XmlEscape(body) + "</p>\n</body></html>\n";
}

}  // namespace

void AddWebPages(Catalogue* catalogue,
                 const std::string& event_title,
                 const std::string& event_text) {
  // The + 1 skips the leading slash: the constants are URL paths, while the keys of extra_files
  // are relative to the served folder. WriteCatalogue puts the slash back when it writes them.
  catalogue->extra_files[kDemoEventPage + 1] = HtmlPage(event_title, event_text);
  for (const CatalogueGame& g : catalogue->games) {
    catalogue->extra_files[DemoDetailsPage(g.gid).substr(1)] =
        HtmlPage(g.name, "The details page of game " + std::to_string(g.gid) + ".");
  }
  // The usage beacons' address answers with a transparent 1x1 GIF.
  static const unsigned char kPixel[] = {
      'G', 'I',  'F',  '8',  '9',  'a',  1, 0, 1, 0,    0x80, 0, 0,    0, 0,
      0,   0xff, 0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0,    0,    0, 0x2c, 0, 0,
      0,   0,    1,    0,    1,    0,    0, 2, 2, 0x44, 1,    0, 0x3b};
  // The size is passed because the image holds zero bytes, at which a plain C string would end.
  catalogue->extra_files[kBeaconGif + 1] =
      std::string(reinterpret_cast<const char*>(kPixel), sizeof(kPixel));
}

Catalogue DemoCatalogue(const std::string& base_url,
                        const std::string& package,
                        const std::string& updater) {
  Catalogue c;
  c.base_url = base_url;
  CatalogueGame astrevon =
      Game(demo::kAstrevonGid, demo::kAstrevonName, "Role-playing", demo::kAstrevonKey,
           demo::kAstrevonVersion, {Package("", demo::kAstrevonVersion)});
  // A source makes WriteCatalogue copy that file instead of generating one. With an empty path the
  // package is generated like the others.
  astrevon.packages[0].source = package;
  c.games.push_back(astrevon);
  c.games.push_back(Game(demo::kTaldruneGid, demo::kTaldruneName, "Role-playing",
                         demo::kTaldruneKey, demo::kTaldruneVersion,
                         {Package("", demo::kTaldruneVersion),
                          Package(demo::kTaldrunePatchFrom, demo::kTaldruneVersion)}));
  c.games.back().packages[0].size = 50000;
  c.games.back().packages[1].size = 20000;
  // Games whose archive the user installs by hand with its setup.
  for (const demo::HandInstalledGame& game : demo::kHandInstalledGames) {
    c.games.push_back(Game(game.gid, game.name, game.gid % 2 ? "Casual" : "Role-playing",
                           game.registrykey, game.version, {Package("", game.version)}));
  }
  AddWebPages(&c, "Quillon demo",
              "Events of the demo catalogue, served by nginx on 127.0.0.1.");
  // Without an updater neither the program nor its description is added, so both addresses have no
  // file behind them.
  if (!updater.empty()) {
    const std::string bytes = ReadFile(updater);
    // The MD5 is taken from the very bytes that are served, so the description matches the
    // download.
    const SeedFileInfo file = DescribeBytes("cvgame_update", bytes);
    c.extra_files[kDemoUpdater + 1] = bytes;
    c.extra_files[kDemoUpdateDescription + 1] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>\n  <f md5=\"" + file.md5 +
        "\"/>\n</files>\n";
  }
  return c;
}

// Gives each hand-installed game in the catalogue a tar archive in folder and makes it the source
// of the game's packages. Has to run before WriteCatalogue, which copies the sources. Stops at the
// first archive that cannot be written, with the games before it already changed.
bool AddDemoGamePackages(Catalogue* catalogue,
                         const std::string& folder,
                         const std::string& demo_game,
                         const std::string& demo_patcher,
                         std::string* error) {
  for (CatalogueGame& game : catalogue->games) {
    const demo::HandInstalledGame* hand = nullptr;
    for (const demo::HandInstalledGame& g : demo::kHandInstalledGames) {
      if (g.gid == game.gid)
        hand = &g;
    }
    // Games that are not in the hand-installed table keep the packages they have.
    if (!hand)
      continue;
    // Only the archive's file name is put in lower case; the setup folder inside it keeps the
    // game's name as written.
    std::string name = game.name;
    for (char& c : name)
      c = base::ToLowerAscii(c);
    const std::string package = folder + "/" + name + ".tar";
    std::vector<ArchiveEntry> entries = {
        {hand->program, demo_game, 0755},
        {game.name + "/" + demo::kSetupProgram, demo_patcher, 0755}};
    // Only games whose table entry names a patcher get this extra program, which is the same file
    // as their setup.
    if (hand->patcher)
      entries.push_back({demo::kAstrevonPatcher, demo_patcher, 0755});
    if (!WriteTarArchive(package, entries, error))
      return false;
    // From here on PackageName ends in .tar for this game, since it follows the source's
    // extension.
    for (CataloguePackage& p : game.packages)
      p.source = package;
  }
  return true;
}

namespace {

// One "cis" element per rendezvous server, numbered from 1.
std::string RendezvousElements(const Catalogue& c) {
  std::string text;
  for (size_t i = 0; i < c.rendezvous.size(); ++i) {
    const std::string& server = c.rendezvous[i];
    const size_t colon = server.rfind(':');
    text +=
        "  <cis" + Attribute("id", std::to_string(i + 1)) +
        Attribute("ip", server.substr(0, colon)) +
        Attribute("port", colon == std::string::npos ? "" : server.substr(colon + 1)) +
        "/>\n";
  }
  return text;
}

}  // namespace

std::string P2spXmlDocument(const Catalogue& c) {
  // The seed address ends in a slash and the task list address does not. Any rendezvous servers
  // come last; with none, no cis element is written.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<p2sp>\n" +
         Element("base_seed_url", c.base_url + kDocuments + "/") +
         Element("game_list", c.GameListUrl()) +
         Element("game_task_list_url", c.TaskListUrl()) +
         Element("url", c.base_url + "/__qls.gif") + Element("listen_port", "9000") +
         Element("max_download_task_num", "3") + RendezvousElements(c) + "</p2sp>\n";
}

std::string GameListDocument(const Catalogue& c) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<games>\n";
  for (const CatalogueGame& g : c.games) {
    text += "  <game" + Attribute("id", std::to_string(g.gid)) +
            Attribute("name", g.name) + Attribute("class", g.class_name) +
            Attribute("registrykey", g.registrykey) +
            Attribute("ishide", g.hidden ? "1" : "0") +
            Attribute("websiteurl", "http://127.0.0.1/" + std::to_string(g.gid)) + "/>\n";
  }
  return text + "</games>\n";
}

// Quotes the size and MD5 that the game holds at the time of the call, so for real files it has to
// follow the loop in WriteCatalogue that fills them in.
std::string IndexDocument(const CatalogueGame& g) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <index" +
                     Attribute("server_version", g.server_version) + "/>\n  <tasks>\n";
  for (size_t i = 0; i < g.packages.size(); ++i) {
    const CataloguePackage& p = g.packages[i];
    // The task's name is the same PackageName that WriteCatalogue uses for the file, which ties
    // this entry to the file on disk.
    text += "    <task" + Attribute("filemd5", p.md5) +
            Attribute("pre", p.pre ? "1" : "0") + ">\n      <name>" +
            XmlEscape(PackageName(g, i)) + "</name>\n      <update_sequence_number" +
            Attribute("start", p.start) + Attribute("end", p.end) +
            "/>\n      <file_size>" + std::to_string(p.size) +
            "</file_size>\n      <update_date>2026-12-01</update_date>\n    </task>\n";
  }
  return text + "  </tasks>\n</root>\n";
}

// Changes the catalogue as well as the folder: packages get their MD5, and copied ones their size.
// False comes at the first failure, and what was written up to then stays.
bool WriteCatalogue(const std::string& folder, Catalogue* c) {
  // Goes up by one for each package, copied or generated, so generated files get different seeds.
  // It also serves as the task id, read after the increment, so the first package has id 2.
  uint64 content_seed = 1;
  for (CatalogueGame& g : c->games) {
    for (size_t i = 0; i < g.packages.size(); ++i) {
      const std::string relative =
          "/files/" + std::to_string(g.gid) + "/" + PackageName(g, i);
      SeedFileInfo file;
      // Written beside and renamed into place: a server sending the package
      // meanwhile (a catalogue written again while a download runs) sends
      // the old file or the new one, never a file cut short.
      const std::string path = folder + relative;
      const std::string fresh = path + ".new";
      std::error_code error;
      // A folder that already exists is not an error here, so a catalogue can be written again
      // over an old one.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(),
                                          error);
      if (error)
        return false;
      if (!g.packages[i].source.empty()) {
        std::filesystem::copy_file(g.packages[i].source, fresh,
                                   std::filesystem::copy_options::overwrite_existing,
                                   error);
        // Describes the copy, not the source, so that size and MD5 belong to the bytes that will
        // be served.
        if (error || !DescribeFile(fresh, &file))
          return false;
        g.packages[i].size = file.size;
        ++content_seed;
      } else if (!WriteSampleFile(fresh, g.packages[i].size, content_seed++, &file)) {
        return false;
      }
      std::filesystem::rename(fresh, path, error);
      if (error)
        return false;
      // The file was created under its .new path, while the seed document has to give the name it
      // is served by.
      file.name = PackageName(g, i);
      g.packages[i].md5 = file.md5;
      SeedOptions options;
      options.game_id = g.gid;
      options.task_id = content_seed;
      options.urls.push_back(c->base_url + relative);
      // The seed document is filed under the package's MD5, which the index quotes as filemd5. It
      // is written after the rename, so it does not appear before the package it describes.
      if (!WriteFileMakingFolders(folder + kDocuments + "/0/" + file.md5 + ".xml",
                                  SeedDocument(file, options))) {
        return false;
      }
    }
    // Has to wait until all of the game's packages are done, because the index lists their sizes
    // and MD5s.
    if (!WriteFileMakingFolders(folder + c->IndexPath(g.gid), IndexDocument(g)))
      return false;
  }
  for (const auto& [relative, bytes] : c->extra_files) {
    if (!WriteFileMakingFolders(folder + "/" + relative, bytes))
      return false;
  }
  // The two documents that lead to the rest are written last, once the games' files are in place.
  // If the first fails, the game list is not tried.
  return WriteFileMakingFolders(folder + kDocuments + "/p2sp.xml", P2spXmlDocument(*c)) &&
         WriteFileMakingFolders(folder + kDocuments + "/p2sp_game_list.xml",
                                GameListDocument(*c));
}

}  // namespace test
