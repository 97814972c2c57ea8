// The demo catalogue of the main job: its package is a tar archive of
// programs with their modes, served with its pages and the updater's
// description.
#include <archive.h>
#include <archive_entry.h>

#include <ctype.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tools/demo_games.h"

namespace test {
namespace {

struct ReadEntry {
  int mode = 0;
  std::string bytes;
};

// The regular files of the tar archive |path| by name; empty when it cannot
// be read.
std::map<std::string, ReadEntry> ReadTar(const std::string& path) {
  std::map<std::string, ReadEntry> files;
  archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  if (archive_read_open_filename(reader, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      ReadEntry& file = files[archive_entry_pathname(entry)];
      file.mode = archive_entry_perm(entry);
      char buffer[65536];
      la_ssize_t got;
      while ((got = archive_read_data(reader, buffer, sizeof(buffer))) > 0)
        file.bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  archive_read_free(reader);
  return files;
}

TEST(ProgramArchiveTest, EntriesKeepTheirBytesAndModes) {
  ScopedTempFolder folder;
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("a"), "#!/bin/sh\necho a\n"));
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("b"), std::string(70000, 'b')));
  std::string error;
  ASSERT_TRUE(WriteTarArchive(folder.Child("p.tar"),
                              {{"Game/bin/run", folder.Child("a"), 0755},
                               {"Game/data/b.dat", folder.Child("b"), 0644}},
                              &error))
      << error;
  const std::map<std::string, ReadEntry> files = ReadTar(folder.Child("p.tar"));
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(0755, files.at("Game/bin/run").mode);
  EXPECT_EQ(ReadFile(folder.Child("a")), files.at("Game/bin/run").bytes);
  EXPECT_EQ(0644, files.at("Game/data/b.dat").mode);
  EXPECT_TRUE(ReadFile(folder.Child("b")) == files.at("Game/data/b.dat").bytes);

  EXPECT_FALSE(WriteTarArchive(folder.Child("q.tar"),
                               {{"x", folder.Child("missing"), 0755}}, &error));
  EXPECT_NE(std::string::npos, error.find("missing"));
}

// A source goes in a bounded chunk at a time, whatever the chunk's size.
TEST(ProgramArchiveTest, WritesEachSourceAChunkAtATime) {
  ScopedTempFolder folder;
  std::string bytes(70001, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("data"), bytes));
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("empty"), ""));
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{70001}, size_t{70002},
                       kArchiveChunkBytes}) {
    SCOPED_TRACE(chunk);
    const std::string tar = folder.Child("c" + std::to_string(chunk) + ".tar");
    std::string error;
    ASSERT_TRUE(WriteTarArchive(tar,
                                {{"g/data", folder.Child("data"), 0644},
                                 {"g/empty", folder.Child("empty"), 0644}},
                                &error, chunk))
        << error;
    const std::map<std::string, ReadEntry> files = ReadTar(tar);
    ASSERT_EQ(2u, files.size());
    EXPECT_TRUE(bytes == files.at("g/data").bytes);
    EXPECT_EQ("", files.at("g/empty").bytes);
  }
}

// Game data of 2 GiB and more (a sparse file, written to /dev/null) goes
// through whole; a failure is told in words and leaves no archive.
TEST(ProgramArchiveTest, WritesDataAbove2GiBAndTellsAFailureInWords) {
  ScopedTempFolder folder;
  const std::string big = folder.Child("world.dat");
  ASSERT_TRUE(WriteFileMakingFolders(big, ""));
  ASSERT_EQ(0, truncate(big.c_str(), (int64{1} << 31) + 4097));
  std::string error;
  EXPECT_TRUE(WriteTarArchive("/dev/null", {{"Game/data/world.dat", big, 0644}}, &error))
      << error;

  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("a"), "a"));
  const struct {
    const char* name;
    std::string path;
    std::string source;
    const char* says;
  } kFailures[] = {
      {"a folder as the source", folder.Child("f.tar"), folder.path(), "cannot read"},
      {"a missing source", folder.Child("m.tar"), folder.Child("missing"), "cannot read"},
      {"no folder for the archive", folder.Child("none/x.tar"), folder.Child("a"),
       "cannot write"},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.name);
    error.clear();
    EXPECT_FALSE(WriteTarArchive(f.path, {{"Game/a", f.source, 0644}}, &error));
    EXPECT_EQ(0u, error.find(f.says)) << error;
    EXPECT_NE(0, access(f.path.c_str(), F_OK));
  }
}

// Every other demo game comes as a real game's archive with its own setup:
// a tar of the demo game as the game's program and the setup, with the
// game's registry key in the game list.
TEST(DemoCatalogueTest, EveryOtherGameHasATarOfTheDemoGameAndItsSetup) {
  ScopedTempFolder folder;
  const std::string www = folder.Child("www");
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("game"), "demo game"));
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("patcher"), "patcher"));
  std::string error;
  ASSERT_TRUE(WriteTarArchive(folder.Child("demo.tar"),
                              {{demo::kAstrevonPatcher, folder.Child("patcher"), 0755}},
                              &error))
      << error;
  Catalogue catalogue = DemoCatalogue("http://127.0.0.1:1", folder.Child("demo.tar"), "");
  ASSERT_TRUE(AddDemoGamePackages(&catalogue, folder.path(), folder.Child("game"),
                                  folder.Child("patcher"), &error))
      << error;
  ASSERT_TRUE(WriteCatalogue(www, &catalogue));
  ASSERT_EQ(2u + std::size(demo::kHandInstalledGames), catalogue.games.size());
  EXPECT_EQ(ReadFile(folder.Child("demo.tar")),
            ReadFile(www + "/files/2801/" + PackageName(catalogue.games[0], 0)));
  std::set<std::string> keys;
  for (const CatalogueGame& g : catalogue.games) {
    SCOPED_TRACE(g.name);
    // Game 4 has a patch beside its full package.
    ASSERT_EQ(g.gid == demo::kTaldruneGid ? 2u : 1u, g.packages.size());
    keys.insert(g.packages[0].md5);
  }
  EXPECT_EQ(catalogue.games.size(), keys.size()) << "a package key per game";
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    SCOPED_TRACE(hand.name);
    const auto game =
        std::find_if(catalogue.games.begin(), catalogue.games.end(),
                     [&](const CatalogueGame& g) { return g.gid == hand.gid; });
    ASSERT_NE(catalogue.games.end(), game);
    EXPECT_EQ(hand.name, game->name);
    EXPECT_EQ(hand.registrykey, game->registrykey);
    EXPECT_EQ(hand.version, game->server_version);
    const std::string name = PackageName(*game, 0);
    EXPECT_EQ(".tar", name.substr(name.size() - 4));
    const auto files = ReadTar(www + "/files/" + std::to_string(hand.gid) + "/" + name);
    // A game of the patcher's routine holds the patcher too.
    ASSERT_EQ(hand.patcher ? 3u : 2u, files.size());
    EXPECT_EQ(0755, files.at(hand.program).mode);
    EXPECT_EQ("demo game", files.at(hand.program).bytes);
    const std::string setup = std::string(hand.name) + "/" + demo::kSetupProgram;
    EXPECT_EQ(0755, files.at(setup).mode);
    EXPECT_EQ("patcher", files.at(setup).bytes);
    if (hand.patcher) {
      EXPECT_EQ(0755, files.at(demo::kAstrevonPatcher).mode);
      EXPECT_EQ("patcher", files.at(demo::kAstrevonPatcher).bytes);
    }
  }
}

TEST(DemoCatalogueTest, PackageFromItsSourcePagesAndUpdateDescription) {
  ScopedTempFolder folder;
  const std::string www = folder.Child("www");
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("prog"), "program"));
  ASSERT_TRUE(WriteFileMakingFolders(folder.Child("cvgame_update"), "newer updater"));
  std::string error;
  ASSERT_TRUE(WriteTarArchive(folder.Child("demo.tar"),
                              {{demo::kAstrevonPatcher, folder.Child("prog"), 0755}},
                              &error))
      << error;
  Catalogue catalogue = DemoCatalogue("http://127.0.0.1:1", folder.Child("demo.tar"),
                                      folder.Child("cvgame_update"));
  ASSERT_TRUE(WriteCatalogue(www, &catalogue));

  const CatalogueGame& astrevon = catalogue.games[0];
  ASSERT_EQ(demo::kAstrevonGid, astrevon.gid);
  EXPECT_EQ(demo::kAstrevonKey, astrevon.registrykey);
  const std::string name = PackageName(astrevon, 0);
  EXPECT_EQ("g2801_full_1.0.3.tar", name);
  const std::string package = ReadFile(www + "/files/2801/" + name);
  EXPECT_EQ(ReadFile(folder.Child("demo.tar")), package);
  EXPECT_EQ(static_cast<int64>(package.size()), astrevon.packages[0].size);
  EXPECT_EQ(DescribeBytes(name, package).md5, astrevon.packages[0].md5);
  EXPECT_NE(std::string::npos,
            ReadFile(www + catalogue.IndexPath(2801))
                .find("<file_size>" + std::to_string(package.size()) + "</file_size>"));
  EXPECT_EQ(0755, ReadTar(www + "/files/2801/" + name).at(demo::kAstrevonPatcher).mode);

  const CatalogueGame& taldrune = catalogue.games[1];
  EXPECT_EQ(demo::kTaldruneGid, taldrune.gid);
  EXPECT_EQ('.', taldrune.registrykey[0]);
  EXPECT_EQ(demo::kTaldruneVersion, taldrune.server_version);

  EXPECT_NE(std::string::npos, ReadFile(www + kDemoEventPage).find("<html>"));
  for (const CatalogueGame& g : catalogue.games) {
    SCOPED_TRACE(g.gid);
    EXPECT_NE(std::string::npos, ReadFile(www + DemoDetailsPage(g.gid)).find(g.name));
  }
  EXPECT_EQ("GIF89a", ReadFile(www + "/__qls.gif").substr(0, 6));
  EXPECT_EQ("newer updater", ReadFile(www + kDemoUpdater));
  EXPECT_NE(std::string::npos,
            ReadFile(www + kDemoUpdateDescription)
                .find("<files>\n  <f md5=\"" + DescribeBytes("u", "newer updater").md5 +
                      "\"/>\n</files>"));
}

}  // namespace
}  // namespace test
