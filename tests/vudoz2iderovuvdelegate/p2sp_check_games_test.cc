/*
 * Checks how update packages are chained from one version to another, and how the version, program
 * and state of an installed game are worked out. The planning tests build a game in memory with V,
 * Package and GameWith, hand it to the planner and read the plan back as package keys through
 * Keys; one of them holds the search against a plain walk over the chains of random indexes. The
 * detection tests write files and registry values under a temporary folder and let check_game read
 * them through a reader bound to that store. Each detection test has a folder and store of its
 * own, and must set up both before the Detect call that relies on them.
 */
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace p2sp {
namespace {

using platform::RegistryRoot;

// Dots, dashes and underscores all separate the parts of a version. The result of the parse is not
// checked here, so a mistyped version in a table shows only as a failed expectation later. An
// empty text stands for "no version", the start of a full package.
version V(const std::string& text) {
  version v;
  v.parse(text, "-_.");
  return v;
}

// The key goes into |md5_|, which names the package both in the game's index and in a plan, so
// short keys such as "P1" can be compared directly. The keys also set the order in which the
// search meets packages, which decides between equal totals.
game_task Package(const std::string& key,
                  const std::string& from,
                  const std::string& to,
                  uintx64 size = 100,
                  int type = 3) {
  game_task t;
  t.md5_ = key;
  t.sver_ = V(from);
  t.ever_ = V(to);
  t.size_ = size;
  t.type_ = type;
  return t;
}

// Packages are stored by key: a later one with the same key replaces the earlier, so the index can
// hold fewer packages than the list. The random indexes below do repeat keys.
game GameWith(const std::vector<game_task>& packages) {
  game g;
  g.gid_ = 1;
  for (const game_task& t : packages)
    g.tasks_[t.md5_] = t;
  return g;
}

// Besides collecting the keys, this checks that the steps are numbered from 0 without a gap: a
// plan {0: "P1", 1: "P3"} gives P1, P3, while one starting at 7 fails. The check does not stop the
// test, so the keys still come back for the caller's comparison.
std::vector<std::string> Keys(const plan& chain) {
  std::vector<std::string> keys;
  for (const auto& step : chain) {
    EXPECT_EQ(static_cast<int>(keys.size()), step.first);
    keys.push_back(step.second);
  }
  return keys;
}

// From 1.0, the exact steps take P1 to 1.1 and then prefer P3 (to 1.3) over P2 (to 1.2). Where no
// package starts exactly at the version reached, a step may start below it: P1 reaches 1.5 and P2,
// from 1.2, covers that and goes on to 2.0. That pass begins again from the start, so P4 stands
// alone in its case, without the P1 the exact steps had taken.
TEST(PlanUpdateTest, StrategiesInOrder) {
  struct Case {
    const char* name;
    std::vector<game_task> packages;
    const char* from;
    const char* to;
    // Passed as the last argument of plan_update. The cases that must find a chain leave it false;
    // those that must fail set it, so that even with it no chain turns up.
    bool search;
    bool found;
    std::vector<std::string> chain;
  } cases[] = {
      {"direct package wins",
       {Package("P1", "1.0", "1.1"), Package("P2", "1.1", "1.3"),
        Package("P3", "1.0", "1.3")},
       "1.0",
       "1.3",
       false,
       true,
       {"P3"}},
      {"exact steps take the highest end",
       {Package("P1", "1.0", "1.1"), Package("P2", "1.1", "1.2"),
        Package("P3", "1.1", "1.3")},
       "1.0",
       "1.3",
       false,
       true,
       {"P1", "P3"}},
      {"covering steps start afresh",
       {Package("P1", "1.0", "1.1"), Package("P4", "", "1.2")},
       "1.0",
       "1.2",
       false,
       true,
       {"P4"}},
      {"a full install from nothing",
       {Package("P5", "", "2.0")},
       "",
       "2.0",
       false,
       true,
       {"P5"}},
      {"covering steps pass over versions",
       {Package("P1", "1.0", "1.5"), Package("P2", "1.2", "2.0")},
       "1.0",
       "2.0",
       false,
       true,
       {"P1", "P2"}},
      {"nothing starts at or below the start",
       {Package("P1", "1.1", "1.5"), Package("P2", "1.5", "2.0")},
       "1.0",
       "2.0",
       true,
       false,
       {}},
      {"nothing reaches the end",
       {Package("P1", "1.0", "1.5"), Package("P2", "1.5", "1.9")},
       "1.0",
       "2.0",
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand with a step no case produces. A failed plan must leave it as it was, and a
    // successful one must replace it whole: a leftover step 7 would break the numbering Keys
    // checks.
    plan out = {{7, "untouched"}};
    EXPECT_EQ(c.found,
              plan_update(GameWith(c.packages), V(c.from), V(c.to), &out, c.search));
    if (c.found)
      EXPECT_EQ(c.chain, Keys(out));
    else
      EXPECT_EQ((plan{{7, "untouched"}}), out);
  }
}

TEST(PlanUpdateTest, SearchChoosesTheSmallestTotalAndDropsEqualTotals) {
  // Three chains from 1.0 to 2.0: A1 A2 of total 300, B1 B2 of 200 and
  // C1 C2 of 300 again, found in that order (the walk is in key order).
  game g = GameWith({Package("A1", "1.0", "1.3", 100), Package("A2", "1.3", "2.0", 200),
                     Package("B1", "1.0", "1.4", 50), Package("B2", "1.4", "2.0", 150),
                     Package("C1", "1.0", "1.5", 150), Package("C2", "1.5", "2.0", 150)});
  plan out;
  ASSERT_TRUE(search_update_chain(g, V("1.0"), V("2.0"), &out));
  EXPECT_EQ((std::vector<std::string>{"B1", "B2"}), Keys(out));
  // Of equal totals the first found stays: without B, A wins over C.
  g.tasks_.erase("B1");
  // With B1 gone, B2 starts at 1.4, where no package ends, so it leads nowhere. That leaves the
  // two chains of 300.
  ASSERT_TRUE(search_update_chain(g, V("1.0"), V("2.0"), &out));
  EXPECT_EQ((std::vector<std::string>{"A1", "A2"}), Keys(out));
  // A package that starts below the start finishes a chain.
  g = GameWith({Package("F", "", "1.5", 10), Package("G", "1.5", "2.0", 10)});
  ASSERT_TRUE(search_update_chain(g, V("1.0"), V("2.0"), &out));
  EXPECT_EQ((std::vector<std::string>{"F", "G"}), Keys(out));
}

// Walking back from 1.6 in the last case, A leads to 1.5, B from there to 1.6 again, and so on
// without end unless B is dropped for ending below its start. The tables therefore guard against
// endless walks as well as wrong chains.
TEST(PlanUpdateTest, PackagesThatDoNotMoveForwardAreIgnored) {
  struct Case {
    const char* name;
    std::vector<game_task> packages;
  } cases[] = {
      {"start equals end", {Package("A", "1.5", "1.5"), Package("B", "1.0", "1.2")}},
      {"start above end", {Package("A", "1.7", "1.5"), Package("B", "1.5", "1.7")}},
      {"a cycle of versions",
       {Package("A", "1.5", "1.6"), Package("B", "1.6", "1.5"),
        Package("C", "1.2", "1.6")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan out;
    // Nothing leads from 1.0 to 1.6 through a package that moves forward.
    EXPECT_FALSE(plan_update(GameWith(c.packages), V("1.0"), V("1.6"), &out, true));
  }
}

TEST(PlanUpdateTest, ManyEqualChainsEndWithinTheBudget) {
  // 20 versions, each reached from the one before by 3 packages of equal
  // size: 3^20 chains of one total. The search keeps the first it found.
  std::vector<game_task> packages;
  // Versions must compare part by part as numbers: as text, 1.10 would sort before 1.9 and the
  // tenth step would not move forward. Adding 100 to the step keeps the keys equally long, so
  // within each letter they sort in step order.
  for (int step = 1; step <= 20; ++step) {
    for (char alt : {'a', 'b', 'c'}) {
      packages.push_back(Package(std::string(1, alt) + std::to_string(100 + step),
                                 "1." + std::to_string(step - 1),
                                 "1." + std::to_string(step), 10));
    }
  }
  plan out;
  ASSERT_TRUE(search_update_chain(GameWith(packages), V("1.0"), V("1.20"), &out));
  ASSERT_EQ(20u, out.size());
  // At each version the package with the letter a comes first in key order, so the first chain met
  // is made of those alone, from a101 to a120. Trying the chains one by one would mean about 3.5
  // billion of them.
  EXPECT_EQ("a101", out[0]);
  EXPECT_EQ("a120", out[19]);
  // The same versions with nothing at the start: no chain.
  packages.erase(packages.begin(), packages.begin() + 3);
  // The three packages erased are those of the first step, as they were added first. The lowest
  // start left is 1.1, above 1.0, so no walk back can close a chain.
  EXPECT_FALSE(search_update_chain(GameWith(packages), V("1.0"), V("1.20"), &out));
}

// The backward search written as its rules read, walking every chain: from
// a target, the packages that end there in key order; one that starts above
// |from| leads further back, the first that starts at or below it closes a
// chain and ends that walk. The cheapest chain wins, of equal totals the
// first met.
class exhaustive_search {
 public:
  // Keeps pointers into the packages of |g|, so the game must outlive this object; a temporary
  // game would leave them dangling. Packages that do not move forward are dropped here, which is
  // what makes the walk end: each hop back reaches a strictly lower version.
  exhaustive_search(const game& g, const version& from) : from_(from) {
    for (const auto& entry : g.tasks_) {
      const game_task& p = entry.second;
      if (p.sver_ < p.ever_ && p.ever_ >= from)
        packages_.push_back(&p);
    }
  }

  // |out| is assigned in either case and is empty when no chain exists. The best chain is not
  // reset between calls, so an object serves for one run only.
  bool run(const version& to, std::vector<std::string>* out) {
    walk(to, {}, 0);
    *out = best_;
    return found_;
  }

 private:
  // |path| holds the keys from |target| to the end of the chain and |total| their sizes. For A1
  // (1.0 to 1.3, size 100) and A2 (1.3 to 2.0, size 200), the call for 2.0 takes A2 and calls
  // itself for 1.3 with {A2} and 200; there A1 starts at 1.0 and closes {A1, A2} at 300. The cost
  // grows with the number of chains, so this suits small indexes only.
  void walk(const version& target, std::vector<std::string> path, uintx64 total) {
    for (const game_task* p : packages_) {
      if (p->ever_ != target)
        continue;
      std::vector<std::string> longer = path;
      // The walk runs from the end back to the start, so each package goes in front. A copy is
      // extended, since the next package for the same target needs |path| unchanged.
      longer.insert(longer.begin(), p->md5_);
      if (p->sver_ > from_) {
        walk(p->sver_, longer, total + p->size_);
        continue;
      }
      // |found_| is needed because the best total starts at 0, which no chain could undercut. The
      // strict comparison keeps the earlier of two equal totals.
      if (!found_ || total + p->size_ < best_total_) {
        found_ = true;
        best_total_ = total + p->size_;
        best_ = longer;
      }
      // Ends the walk for this target alone; the caller goes on with its own next package. A later
      // package closing at the same target is not tried even if it is smaller: with A of size 50
      // and B of size 10, both from 1.0 to 1.3, A is taken.
      return;
    }
  }

  const version from_;
  std::vector<const game_task*> packages_;
  bool found_ = false;
  uintx64 best_total_ = 0;
  std::vector<std::string> best_;
};

TEST(PlanUpdateTest, SearchEqualsTheExhaustiveSearchOnSmallIndexes) {
  // Many small indexes over six versions (1.0 stands for none): packages
  // of random ends, sizes from a few values (so totals tie), some that do
  // not move forward.
  std::mt19937 random(20261213);
  const char* kVersions[] = {"", "1.1", "1.2", "1.3", "1.4", "1.5"};
  const uintx64 kSizes[] = {10, 20, 30, 50};
  int searched = 0, found = 0;
  for (int index = 0; index < 3000; ++index) {
    std::vector<game_task> packages;
    const int count = 1 + static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) {
      // Up to nine keys drawn from a hundred sometimes collide, and the later package then
      // replaces the earlier. Starts and ends are drawn independently, which yields the equal and
      // reversed pairs the search must skip.
      packages.push_back(Package("K" + std::to_string(random() % 100),
                                 kVersions[random() % 6], kVersions[random() % 6],
                                 kSizes[random() % 4]));
    }
    const game g = GameWith(packages);
    // The start comes from the lower three versions and the target from the upper three, so the
    // target is above the start in each index.
    const version from = V(kVersions[random() % 3]);
    const version to = V(kVersions[3 + random() % 3]);
    std::vector<std::string> expected;
    const bool exists = exhaustive_search(g, from).run(to, &expected);
    plan out;
    SCOPED_TRACE("index " + std::to_string(index));
    // Whether a chain exists is asserted first, because the chains can be compared only when both
    // searches found one.
    ASSERT_EQ(exists, search_update_chain(g, from, to, &out));
    ++searched;
    if (exists) {
      ++found;
      EXPECT_EQ(expected, Keys(out));
    }
  }
  // The table exercised both outcomes.
  EXPECT_GT(found, 300);
  // Guards the comparison itself: if a change to the draws made nearly every index solvable, or
  // nearly none, the loop could pass while testing little.
  EXPECT_GT(searched - found, 300);
}

TEST(PlanUpdateTest, SearchComparesEveryChainNotOnlyTheFirstFound) {
  // Six chains of falling totals from 10 to 30, the cheapest met last.
  std::vector<game_task> packages;
  for (int i = 0; i < 6; ++i) {
    // The chain through 20 costs 100 + 100 = 200 and the one through 25 costs 95 + 100 = 195.
    // Walking back from 30 meets B0 first and B5 last, so a search that stopped at its first chain
    // would answer A0, B0.
    const std::string mid = std::to_string(20 + i);
    packages.push_back(Package("A" + std::to_string(i), "10", mid, 100 - i));
    packages.push_back(Package("B" + std::to_string(i), mid, "30", 100));
  }
  plan out;
  ASSERT_TRUE(search_update_chain(GameWith(packages), V("10"), V("30"), &out));
  EXPECT_EQ((std::vector<std::string>{"A5", "B5"}), Keys(out));
}

TEST(PlanUpdateTest, TenThousandPackagesWithoutAPathPlanQuickly) {
  // A chain of 10,000 versions that never reaches back to the start: the
  // search looks at each package once, not at every path.
  std::vector<game_task> packages;
  for (int i = 1; i <= 10000; ++i) {
    packages.push_back(Package("P" + std::to_string(100000 + i), "1." + std::to_string(i),
                               "1." + std::to_string(i + 1), 10));
  }
  const game g = GameWith(packages);
  // Taken after the index is built, so the two seconds cover the planning and not the making of
  // 10,000 packages. The call allows the search too, so a slow fallback would also show.
  const auto start = std::chrono::steady_clock::now();
  plan out;
  EXPECT_FALSE(plan_update(g, V("1.0"), V("1.10001"), &out, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // With the first step there, the same chain is found whole.
  packages.push_back(Package("P100000", "1.0", "1.1", 10));
  ASSERT_TRUE(search_update_chain(GameWith(packages), V("1.0"), V("1.10001"), &out));
  // The 10,000 packages of the loop and the one from 1.0 to 1.1.
  EXPECT_EQ(10001u, out.size());
}

// From 2.0, C is out of reach as it starts at 3.5, and B ends higher than A, so the target is 3.0.
TEST(PredownloadTargetTest, HighestEndFromAtOrBelow) {
  game g = GameWith(
      {Package("A", "1.0", "2.0"), Package("B", "", "3.0"), Package("C", "3.5", "4.0")});
  version to;
  EXPECT_TRUE(find_predownload_target(g, V("2.0"), &to));
  EXPECT_EQ(V("3.0"), to);
  // A false result does not mean an empty |to|: here it still holds 3.0, the version already
  // reached. Only the return value tells whether there is something to pre-download.
  EXPECT_FALSE(find_predownload_target(g, V("3.0"), &to));
  EXPECT_EQ(V("3.0"), to);
  EXPECT_FALSE(find_predownload_target(GameWith({}), V("1.0"), &to));
  EXPECT_TRUE(to.empty());
}

TEST(CountPackagesTest, KeyOrderAsAPlan) {
  game g = GameWith({Package("b", "", "2.0", 1, 11), Package("a", "", "2.0", 1, 11),
                     Package("c", "1.0", "2.0", 1, 31)});
  plan out;
  // The packages were given as b, a, yet the plan numbers them a, b, by key. The package of type
  // 31 is left out of both the count and the plan.
  EXPECT_EQ(2u, count_packages_of_type(g, 11, &out));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(out));
  // A null plan is accepted when only the count is wanted, here for a type that no package has.
  EXPECT_EQ(0u, count_packages_of_type(g, 2, nullptr));
}

// A reader whose files exist by name only.
class fake_reader : public local_game_reader {
 public:
  bool read_user_value(const base::string16&,
                       const base::string16&,
                       base::string16*) const override {
    return false;
  }
  base::string16 associated_program(const base::string16&) const override {
    return base::string16();
  }
  bool read_file(const base::string16&, std::string*) const override { return false; }
  // The one question with a positive answer, and for a single path. The state under test thus
  // depends on the game's own fields and on whether its program is that path, not on the machine
  // the test runs on.
  bool path_exists(const base::string16& path) const override {
    return path == u"/g/game";
  }
};

// An older version with no chain to the server's counts as playable, not as needing an upgrade.
// When the versions are equal, a patch that starts at the local version wins over a full package
// to the same 3.0; the full one counts only when it is alone.
TEST(LocalStateTest, FromVersionsProgramAndPackages) {
  struct Case {
    const char* name;
    const char* local;
    const char* server;
    const char16_t* exe;
    std::vector<game_task> packages;
    int state;
  } cases[] = {
      {"not installed", "", "2.0", u"/g/game", {}, local_not_installed},
      {"program gone", "1.0", "2.0", u"/g/gone", {}, local_not_installed},
      {"upgrade chain",
       "1.0",
       "2.0",
       u"/g/game",
       {Package("A", "1.0", "2.0")},
       local_need_upgrade},
      {"no chain", "1.0", "2.0", u"/g/game", {}, local_playable},
      {"patch pre-download",
       "2.0",
       "2.0",
       u"/g/game",
       {Package("A", "", "3.0", 1, 11), Package("B", "2.0", "3.0", 1, 31)},
       local_predownload_patch},
      {"full pre-download",
       "2.0",
       "2.0",
       u"/g/game",
       {Package("A", "", "3.0", 1, 11)},
       local_predownload_full},
      {"up to date", "2.0", "2.0", u"/g/game", {}, local_playable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game g = GameWith(c.packages);
    g.local_ver_ = V(c.local);
    g.server_ver_ = V(c.server);
    g.exe_path_ = c.exe;
    evaluate_local_state(&g, fake_reader());
    EXPECT_EQ(c.state, g.local_state_);
    // A missing program also wipes the version and path that were set, so later code sees the game
    // as never installed. The case is picked by its name, so renaming it in the table drops these
    // two checks.
    if (std::string(c.name) == "program gone") {
      EXPECT_TRUE(g.local_ver_.empty());
      EXPECT_TRUE(g.exe_path_.empty());
    }
  }
}

TEST(TrimTest, BlanksButNotLineFeeds) {
  struct Case {
    const char* in;
    bool left, right;
    const char* out;
  } cases[] = {
      {" \t1.2\r ", true, true, "1.2"}, {" 1.2 ", true, false, "1.2 "},
      {" 1.2 ", false, true, " 1.2"},   {"\n1.2\n", true, true, "\n1.2\n"},
      {" \r\t ", true, true, ""},       {"", true, true, ""},
  };
  // The two ends are trimmed independently. A line feed stops the trimming at once, so "\n1.2\n"
  // comes back whole, and a text of nothing but blanks becomes empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    trim(&text, c.left, c.right);
    EXPECT_EQ(c.out, text);
  }
}

TEST(FillGameInfoTest, OnlyPresentValuesFillEmptyFields) {
  game g;
  // The values are stored by game id and are not removed afterwards, so the test takes an id that
  // no other test here uses.
  g.gid_ = 4242;
  set_game_value(4242, k_game_info1, "first");
  set_game_value(4242, k_game_details_info, "details");
  g.details_info_ = "kept";
  // |info2_| has no stored value and stays empty, while |details_info_| has one but is already
  // filled, so the stored "details" must not replace "kept".
  fill_game_info(&g);
  EXPECT_EQ("first", g.info1_);
  EXPECT_EQ("", g.info2_);
  EXPECT_EQ("kept", g.details_info_);
}

// Detection against fixture folders and a registry store of the test's own.
class DetectionTest : public ::testing::Test {
 protected:
  // The store path is derived from |folder_|, and the reader from the store path, so the members
  // must stay declared in the order folder, store, reader.
  DetectionTest()
      : store_(folder_.Child("registry")),
        reader_(make_registry_local_game_reader(store_)) {}

  std::string Path(const std::string& relative) { return folder_.Child(relative); }
  base::string16 WidePath(const std::string& relative) {
    return base::UTF8ToUTF16(Path(relative));
  }

  // A failed assertion in this helper ends the helper and not the test that called it; the test
  // goes on without the file.
  void Write(const std::string& relative, const std::string& contents) {
    ASSERT_TRUE(test::WriteFileMakingFolders(Path(relative), contents));
  }

  // Also creates the program file, because detection drops a game whose program does not exist.
  void Associate(const std::u16string& extension, const std::string& program) {
    ASSERT_TRUE(
        test::SetFileAssociation(store_, extension, u"Game.Class", Path(program)));
    Write(program, "program");
  }

  void SetUserValue(const std::u16string& key,
                    const std::u16string& name,
                    const std::string& text) {
    ASSERT_TRUE(test::SetRegistryText(store_, RegistryRoot::kCurrentUser, key, name,
                                      base::UTF8ToUTF16(text)));
  }

  // Starts from a new game each time, so nothing found by an earlier case can leak into the next.
  // Fields other than the id and key stay unset; a test that needs one preset calls check_game
  // itself.
  game Detect(gid id, const std::string& registrykey) {
    game g;
    g.gid_ = id;
    g.registrykey_ = registrykey;
    check_game(&g, *reader_);
    return g;
  }

  test::ScopedTempFolder folder_;
  std::string store_;
  std::unique_ptr<local_game_reader> reader_;
};

TEST_F(DetectionTest, VersionFileNextToTheAssociatedProgram) {
  struct Case {
    gid id;
    const char* version_file;
  } cases[] = {
      {3, "config/element/version.sw"},  // "..\config\element\version.sw" from bin/
      {11, "bin/update/config/element/version.sw"},
      {1601, "bin/config/game_ver.sw"},
  };
  Associate(u".g1", "bin/game");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The version is the first word: the blanks before it are skipped and the line end closes it,
    // so "rest" is not read.
    Write(c.version_file, "  1.2.3\r\nrest");
    const game g = Detect(c.id, ".g1");
    EXPECT_EQ(lc_patch, g.lc_type_);
    EXPECT_EQ(V("1.2.3"), g.local_ver_);
    EXPECT_EQ(WidePath("bin/game"), g.exe_path_);
    EXPECT_FALSE(g.version_file_.empty());
    // Removed so that the next case cannot pass on the file of this one.
    ASSERT_TRUE(std::remove(Path(c.version_file).c_str()) == 0);
  }
  // A word longer than 254 characters is no version.
  Write("config/element/version.sw", std::string(255, '1'));
  // The file lies where game 3 was just found and the association still stands, so the length of
  // the word is what makes the version empty.
  EXPECT_TRUE(Detect(3, ".g1").local_ver_.empty());
  // No association: nothing found.
  EXPECT_TRUE(Detect(3, ".none").local_ver_.empty());
}

TEST_F(DetectionTest, LauncherKeyAndItsXml) {
  Write("launcher/LauncherCfg/NewUpdateCfg.xml",
        "<Root><Version><CurVersion> 2.0.1 </CurVersion></Version></Root>");
  Write("launcher/run.exe", "x");
  // The value gives the launcher path; its folder holds the XML.
  struct Case {
    const char* name;
    std::string value;
    std::string exe;
  } cases[] = {
      {"quoted with an argument", "\"\"" + Path("launcher/run.exe") + "\" -silent",
       Path("launcher/run.exe")},
      {"unquoted", Path("launcher/run.exe"), Path("launcher/run.exe")},
      {"unquoted with an argument, used whole", Path("launcher/run.exe") + " -x",
       Path("launcher/run.exe") + " -x"},
  };
  // The quoted value opens with two quotes, and the path still ends at the next one. Without
  // quotes nothing is cut off, so " -x" stays in the program path; the folder before the last
  // separator is the same, and the XML is still found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUserValue(u"Software\\CRVN\\game8\\Launcher", u"", c.value);
    const game g = Detect(8, "game8");
    EXPECT_EQ(lc_normal, g.lc_type_);
    EXPECT_EQ("Root/Version/CurVersion", g.index_xml_);
    EXPECT_EQ(V("2.0.1"), g.local_ver_);
    EXPECT_EQ(base::UTF8ToUTF16(c.exe), g.exe_path_);
  }
  // Without the key nothing is found.
  EXPECT_TRUE(Detect(12, "other").local_ver_.empty());
}

// The way to the version has three steps: the association gives client/launcher.exe, the config in
// client/launcher/ names "..\game", and that, taken from client/, leads to game/.version.meta. The
// config starts with a byte order mark and the metadata does not; both must be read as UTF-16.
TEST_F(DetectionTest, LauncherConfigAndVersionMetadata) {
  Associate(u".g9", "client/launcher.exe");
  Write("client/launcher/config.xml",
        test::Utf16Le(u"\xFEFF<config><launcher><game-client dir=\"..\\game\"/>"
                      u"</launcher></config>"));
  struct Case {
    const char* versionstring;
    bool found;
  } cases[] = {{"1.2.772", true}, {" 1.2.772\t", true}, {"1.2.3.4", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionstring);
    Write("game/.version.meta",
          test::Utf16Le(u"<data version=\"16909060\" versionstring=\"" +
                        base::UTF8ToUTF16(c.versionstring) + u"\"/>"));
    const game g = Detect(9, ".g9");
    EXPECT_EQ(c.found ? V("1.2.772") : version(), g.local_ver_);
    // A refused version takes the program path with it, so the game does not look half installed.
    EXPECT_EQ(c.found ? WidePath("client/launcher.exe") : base::string16(), g.exe_path_);
  }
  // Metadata of an odd length is not UTF-16.
  Write("game/.version.meta", "<data version=\"16909060\" versionstring=\"1.2.772\"/>x");
  // The text is 50 bytes long and the added x makes it 51, which cannot be split into two-byte
  // units.
  EXPECT_TRUE(Detect(9, ".g9").local_ver_.empty());
  // The same metadata next to the associated program for game 26.
  Associate(u".g26", "game/g26.exe");
  Write("game/.version.meta",
        test::Utf16Le(u"<data version=\"16909060\" versionstring=\"1.2.772\"/>"));
  EXPECT_EQ(V("1.2.772"), Detect(26, ".g26").local_ver_);
}

TEST_F(DetectionTest, UpdateIniInTheSystemCodePage) {
  Write("l10/launcher.exe", "x");
  SetUserValue(u"Software\\CRVN\\game10", u"launcher",
               "\"" + Path("l10/launcher.exe") + "\"");
  // A GBK comment and section names in another case.
  Write("l10/update.ini", "; \xB0\xE6\xB1\xBE\r\n[download]\r\nCurVersion = 3.1.4 \r\n");
  // The comment line holds bytes that are not valid UTF-8, and the version key has blanks around
  // its value; neither may keep the version from being read.
  game g = Detect(10, "game10");
  EXPECT_EQ(V("3.1.4"), g.local_ver_);
  EXPECT_EQ(WidePath("l10/launcher.exe"), g.exe_path_);
  // A version key that is not "section/key" finds nothing.
  game other;
  // Built by hand because the version key has to be set before check_game runs. The registry key
  // is the one that just led to 3.1.4, but "a/b/c" has two slashes where one is expected.
  other.gid_ = 21;
  other.registrykey_ = "game10";
  other.index_xml_ = "a/b/c";
  check_game(&other, *reader_);
  EXPECT_TRUE(other.local_ver_.empty());
}

TEST_F(DetectionTest, ConfigIniUpToItsFirstZeroByte) {
  Associate(u".g68", "g68/bin/g.exe");
  Write("g68/bin/Config/mordessa.cfg",
        std::string("[Version]\nVersion=5.6.7 build\n\0[Version]\nVersion=9.9", 38));
  const game g = Detect(68, ".g68");
  // The value is cut at its first blank, so "5.6.7 build" gives 5.6.7.
  EXPECT_EQ(V("5.6.7"), g.local_ver_);
  EXPECT_EQ("Version/Version", g.index_xml_);
}

// The installer of the test support lays out every detectable game as its
// routine reads it; games without a routine are refused.
TEST_F(DetectionTest, EveryRoutineFindsAGameOfTheInstaller) {
  const test::Catalogue catalogue = test::DetectableGamesCatalogue("", 22);
  ASSERT_EQ(22u, catalogue.games.size());
  for (const test::CatalogueGame& entry : catalogue.games) {
    SCOPED_TRACE(entry.gid);
    const std::vector<int>& ids = test::DetectableGameIds();
    // The games of the catalogue include some without a routine. For those the installer must
    // refuse, and detection must find neither a version nor an existing program.
    const bool detectable = std::count(ids.begin(), ids.end(), entry.gid) == 1;
    EXPECT_EQ(detectable, test::InstallDetectableGame(store_, Path("games"), entry.gid,
                                                      entry.registrykey, "1.2.771"));
    game g = Detect(entry.gid, entry.registrykey);
    EXPECT_EQ(detectable ? V("1.2.771") : version(), g.local_ver_);
    EXPECT_EQ(detectable, reader_->path_exists(g.exe_path_));
  }
}

TEST_F(DetectionTest, UndetectedGamesKeepTheirValues) {
  for (gid id : {33, 301, 500}) {
    SCOPED_TRACE(id);
    game g;
    g.gid_ = id;
    g.registrykey_ = ".x";
    g.local_ver_ = V("1.0");
    // Preset to playable so that the change to not installed shows that the state is worked out
    // again even for a game without a routine, while the version is left alone.
    g.local_state_ = local_playable;
    check_game(&g, *reader_);
    EXPECT_EQ(V("1.0"), g.local_ver_);
    EXPECT_EQ(local_not_installed, g.local_state_);
  }
  game empty_key;
  empty_key.gid_ = 1;
  check_game(&empty_key, *reader_);
  // Without a registry key there is nothing to look up, and the type keeps its initial 0.
  EXPECT_EQ(0, empty_key.lc_type_);
}

}  // namespace
}  // namespace p2sp
