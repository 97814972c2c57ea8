// The look program's request and answer (path_look_program.h): every
// request comes back from its arguments, every answer from its text, and a
// text that is no whole answer is none.
#include "cvgame30/path_look_program.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/test_support.h"

namespace {

// Fills the path and five of the flags. The remaining fields keep their defaults, and the cases
// that need them set them on the returned request.
PathLookRequest Request(const std::string& path,
                        bool probe_write,
                        bool query_space,
                        bool make_folder,
                        bool query_file_system,
                        bool classify) {
  PathLookRequest request;
  request.path = path;
  request.probe_write = probe_write;
  request.query_space = query_space;
  request.make_folder = make_folder;
  request.query_file_system = query_file_system;
  request.classify = classify;
  return request;
}

// The path "--classify" has to come back as a path with classify still false, so the parser must
// tell the path from the flags by its place and not by its look.
TEST(PathLookProgramTest, EveryRequestComesBackFromItsArguments) {
  const struct {
    const char* name;
    PathLookRequest request;
  } kCases[] = {
      {"a plain look", Request("/home/u/games", false, false, false, false, false)},
      {"everything", Request("/home/u/games", true, true, true, true, true)},
      {"a path like a flag", Request("--classify", false, false, false, false, false)},
      {"an empty path", Request("", true, false, false, false, false)},
      {"a path with spaces and lines",
       Request("/a b/c\nd", false, true, false, true, false)},
      {"a patcher's look",
       [] {
         PathLookRequest request =
             Request("/home/u/games/g1", false, false, false, false, true);
         request.find_patcher = true;
         return request;
       }()},
      {"a program made executable",
       [] {
         PathLookRequest request =
             Request("/home/u/downloads/setup.exe", false, false, false, false, true);
         request.make_executable = true;
         return request;
       }()},
      {"an archive's listing and plan",
       [] {
         PathLookRequest request =
             Request("/home/u/downloads/g.tar", false, false, false, false, false);
         request.list_setup = true;
         // The folder travels inside a single flag, written in hexadecimal, so its leading dashes,
         // space, line break and equals sign can't be taken for argument syntax.
         request.plan_extraction_into = "--a b/c\nd=";
         return request;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<PathLookRequest> back =
        ParsePathLookArguments(PathLookArguments(c.request));
    // The fields below are read through back, so an empty optional must end the test here.
    ASSERT_TRUE(back);
    EXPECT_EQ(c.request.path, back->path);
    EXPECT_EQ(c.request.probe_write, back->probe_write);
    EXPECT_EQ(c.request.query_space, back->query_space);
    EXPECT_EQ(c.request.make_folder, back->make_folder);
    EXPECT_EQ(c.request.query_file_system, back->query_file_system);
    EXPECT_EQ(c.request.classify, back->classify);
    EXPECT_EQ(c.request.find_patcher, back->find_patcher);
    EXPECT_EQ(c.request.make_executable, back->make_executable);
    EXPECT_EQ(c.request.list_setup, back->list_setup);
    EXPECT_EQ(c.request.plan_extraction_into, back->plan_extraction_into);
  }
}

// Parsing is strict: an argument list needs the "look" mode, known flags and a path, and one bad
// part refuses the whole list. The digits "2g" fail because g is no hexadecimal digit, and a plan
// flag with nothing after its equals sign is refused too.
TEST(PathLookProgramTest, ArgumentsThatAskForNoLookAreNone) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } kCases[] = {
      {"nothing", {}},
      {"no path", {"look"}},
      {"another mode", {"start", "/", "/bin/true"}},
      {"an unknown flag", {"look", "--delete", "/home"}},
      {"a plan into no folder", {"look", "--plan-extraction-into=", "/a.tar"}},
      {"a plan's folder that is no hexadecimal",
       {"look", "--plan-extraction-into=2g", "/a.tar"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParsePathLookArguments(c.arguments));
  }
}

TEST(PathLookProgramTest, EveryAnswerComesBackFromItsText) {
  PathLookAnswer full;
  full.answered = true;
  full.exists = full.is_directory = full.writable = full.space_known = true;
  // The largest unsigned 64-bit value: parsing through a signed type or a double would lose it.
  full.free_for_caller = 18446744073709551615ull;
  full.made = true;
  full.file_system_known = true;
  full.file_system_type = 0xFE534D42;
  PathLookAnswer file;
  file.answered = true;
  file.exists = file.is_file = file.windows_program = file.executable = true;
  file.make_errno = 13;
  // The answer is a text of name=value lines, so a path holding a line break and an equals sign
  // would break it if written plainly. Hexadecimal keeps such bytes out of the text's syntax.
  file.found_path = "/a b/c\nd=1/AstrevonOL/patcher/patcher.exe";
  PathLookAnswer archive;
  archive.answered = archive.exists = archive.is_file = true;
  archive.listed = true;
  archive.setup = "Game 1/setup.exe";
  archive.replaceable_bytes = 18446744073709551615ull;
  archive.extraction_space_known = true;
  archive.extraction_space = 1ull << 40;
  // The size limit at its hardest: found_path and setup hold 4096 bytes each, and two hexadecimal
  // digits per byte make 8192 characters each, 16384 together before names and other fields.
  // Raising the length of either path means checking kPathLookAnswerLimit as well.
  PathLookAnswer longest = file;
  longest.found_path = "/" + std::string(4095, '\xff');
  longest.setup = std::string(4096, '\xfe');
  const PathLookAnswer kAnswers[] = {PathLookAnswer(), full, file, archive, longest};
  for (const PathLookAnswer& answer : kAnswers) {
    const std::string text = FormatPathLookAnswer(answer);
    SCOPED_TRACE(text);
    EXPECT_LE(text.size(), kPathLookAnswerLimit);
    const std::optional<PathLookAnswer> back = ParsePathLookAnswer(text);
    ASSERT_TRUE(back);
    // Expected true and not compared with the source: the first answer is a default one that never
    // sets answered here, yet a text that parses whole counts as an answer.
    EXPECT_TRUE(back->answered);
    EXPECT_EQ(answer.exists, back->exists);
    EXPECT_EQ(answer.is_directory, back->is_directory);
    EXPECT_EQ(answer.is_file, back->is_file);
    EXPECT_EQ(answer.writable, back->writable);
    EXPECT_EQ(answer.space_known, back->space_known);
    EXPECT_EQ(answer.free_for_caller, back->free_for_caller);
    EXPECT_EQ(answer.made, back->made);
    EXPECT_EQ(answer.make_errno, back->make_errno);
    EXPECT_EQ(answer.file_system_known, back->file_system_known);
    EXPECT_EQ(answer.file_system_type, back->file_system_type);
    EXPECT_EQ(answer.windows_program, back->windows_program);
    EXPECT_EQ(answer.executable, back->executable);
    EXPECT_EQ(answer.found_path, back->found_path);
    EXPECT_EQ(answer.listed, back->listed);
    EXPECT_EQ(answer.setup, back->setup);
    EXPECT_EQ(answer.replaceable_bytes, back->replaceable_bytes);
    EXPECT_EQ(answer.extraction_space_known, back->extraction_space_known);
    EXPECT_EQ(answer.extraction_space, back->extraction_space);
  }
}

// A text cut off or altered on its way must not pass for an answer. Hence each field has to be
// there exactly once, and the last line has to end in a line break: without that, a number in it
// might have lost its final digits unnoticed.
TEST(PathLookProgramTest, ATextThatIsNoWholeAnswerIsNone) {
  PathLookAnswer answer;
  answer.exists = true;
  const std::string good = FormatPathLookAnswer(answer);
  // Changes the first occurrence of from in the good text. The piece must be there: otherwise find
  // gives npos and replace throws std::out_of_range. Renaming a field or changing a default in the
  // format therefore means adapting the cases below.
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"no last line end", good.substr(0, good.size() - 1)},
      {"another version", replaced("answer 1\n", "answer 2\n")},
      {"no header", good.substr(good.find('\n') + 1)},
      {"a field missing", replaced("exists=1\n", "")},
      {"a field twice", good + "exists=1\n"},
      {"an unknown field", good + "owner=0\n"},
      {"a flag that is no flag", replaced("exists=1", "exists=yes")},
      {"a number that is no number", replaced("make_errno=0", "make_errno=1x")},
      {"a negative size", replaced("free_for_caller=0", "free_for_caller=-1")},
      {"an empty number", replaced("make_errno=0", "make_errno=")},
      {"a found path that is no hexadecimal", replaced("found_path=", "found_path=2g")},
      {"a found path cut in a byte", replaced("found_path=", "found_path=2")},
      {"no setup", replaced("setup=\n", "")},
      {"a setup that is no hexadecimal", replaced("setup=", "setup=zz")},
      {"no extraction space", replaced("extraction_space=0\n", "")},
      {"a line without a value", good + "exists\n"},
      {"too long", good + std::string(kPathLookAnswerLimit, '\n')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Repeating exists=1 is refused although both lines agree, and the last case is over the limit
    // by the length of the good text.
    EXPECT_FALSE(ParsePathLookAnswer(c.text));
  }
}

// The reads of an install made in the look program: a downloaded program
// made executable, an archive's setup program and the plan of its
// extraction into a folder that already holds one of its files whole.
TEST(PathLookProgramTest, ALookReadsAnArchiveAndMakesAProgramExecutable) {
  test::ScopedTempFolder folder;
  const std::string program = folder.Child("setup.exe");
  ASSERT_TRUE(test::WriteFile(program, "MZ"));
  // Sets the mode explicitly, so that the file starts without execute permission whatever the
  // umask is, and the 0755 found later can only come from the look.
  ASSERT_EQ(0, chmod(program.c_str(), 0644));
  PathLookRequest run;
  run.path = program;
  run.make_executable = true;
  run.classify = true;
  // Called directly, without the argument and answer texts. The answer must describe the file
  // after the change, since it reports as executable a file that was 0644 before. The leading "MZ"
  // is the mark of a Windows program.
  const PathLookAnswer made = LookAtPath(run);
  EXPECT_TRUE(made.is_file && made.executable && made.windows_program);
  struct stat st;
  ASSERT_EQ(0, stat(program.c_str(), &st));
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison also
  // shows that none of those was set.
  EXPECT_EQ(0755u, st.st_mode & 07777);

  const std::string data = folder.Child("data.bin");
  ASSERT_TRUE(test::WriteFile(data, std::string(5000, 'd')));
  const std::string archive = folder.Child("game.tar");
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(archive,
                                    {{"Game/data.bin", data, 0644},
                                     {"Game/bin/setup", program, 0755},
                                     {"Game/Setup.exe", program, 0755}},
                                    &error))
      << error;
  const std::string into = folder.Child("games");
  // Only this one of the archive's three files exists in the target folder beforehand, with the
  // same 5000 bytes.
  ASSERT_TRUE(
      test::WriteFileMakingFolders(into + "/Game/data.bin", std::string(5000, 'd')));
  PathLookRequest plan;
  plan.path = archive;
  plan.list_setup = true;
  plan.plan_extraction_into = into;
  const PathLookAnswer planned = LookAtPath(plan);
  EXPECT_TRUE(planned.is_file);
  EXPECT_TRUE(planned.listed);
  // Game/bin/setup comes earlier in the archive and has the same content, so neither the order nor
  // the bytes decide: the choice rests on the entry's path.
  EXPECT_EQ("Game/Setup.exe", planned.setup);
  // Counts just the file already in place, 5000 bytes; the two programs of 2 bytes each replace
  // nothing.
  EXPECT_EQ(5000u, planned.replaceable_bytes);
  EXPECT_TRUE(planned.extraction_space_known);
  // Each file is written beside the one it replaces: the largest, at least.
  EXPECT_GE(planned.extraction_space, 5000u);

  // The same request aimed at a file of 5000 letters, which is no tar archive. Both reads must
  // then report failure through their flags, with no setup name left behind.
  PathLookRequest not_an_archive = plan;
  not_an_archive.path = data;
  const PathLookAnswer refused = LookAtPath(not_an_archive);
  EXPECT_FALSE(refused.listed);
  EXPECT_EQ("", refused.setup);
  EXPECT_FALSE(refused.extraction_space_known);
}

}  // namespace
