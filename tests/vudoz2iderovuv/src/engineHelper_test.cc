/*
 * Covers MD5 texts of buffers and files, a number computed from CPUID registers, the client
 * identifier, and a debug switch driven by a file. The identifier is a fixed prefix followed by an
 * installation number, taken from an environment variable if valid, else from a stored file, else
 * newly drawn and stored. Tests that touch files work in temporary folders, and redirect the data
 * or module folder there where the helper picks the location itself.
 */
#include "engineHelper.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/path_service.h"
#include "base/platform_file.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

// Accepts only the plain decimal form: no sign, no spaces and no leading zero, though "0" itself
// passes. The limit of ten characters keeps stoull from overflowing; 4294967296 also has ten
// digits and is refused by the final comparison.
bool IsUint32Text(const std::string& text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return std::stoull(text) <= 0xFFFFFFFFull;
}

// ---------------------------------------------------------------------------
// MD5 texts

TEST(EngineMd5Test, BufferDigestsAreLowerCaseHex) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.digest, engineGetMd5String(c.text, std::string(c.text).size()));
  }
  // A null pointer is allowed when the length is zero and gives the digest of empty input.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", engineGetMd5String(nullptr, 0));
}

TEST(EngineMd5Test, FileDigestsCoverTheWholeContent) {
  test::ScopedTempFolder folder;
  // Sizes 1024 and 1025 sit on either side of a block boundary. The last case has 196613 bytes, so
  // a reader that works in pieces must also pick up the 5-byte tail.
  struct Case {
    std::string content;
    const char* digest;  // null: compare with the buffer digest
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1024, '\0'), "0f343b0931126a20f133d67c2b018a3b"},  // 1024 + 0
      {std::string(1025, 'a'), "ae187e1febee2a150b64849c32d566ca"},
      {std::string(3 * 65536 + 5, 'q'), nullptr},  // several windows
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    const std::string path = folder.Child("file" + std::to_string(index++));
    ASSERT_TRUE(test::WriteFile(path, c.content));
    const std::string expected =
        c.digest ? c.digest : engineGetMd5String(c.content.data(), c.content.size());
    EXPECT_EQ(expected, engineGetFileMd5String(base::UTF8ToUTF16(path).c_str()));
  }
}

TEST(EngineMd5Test, FileThatCannotBeOpenedGivesEmptyText) {
  test::ScopedTempFolder folder;
  EXPECT_EQ("",
            engineGetFileMd5String(base::UTF8ToUTF16(folder.Child("missing")).c_str()));
  // A folder exists but has no content to digest, so it gives the same empty text as a missing
  // file or a null path.
  EXPECT_EQ("", engineGetFileMd5String(base::UTF8ToUTF16(folder.path()).c_str()));
  EXPECT_EQ("", engineGetFileMd5String(nullptr));

  // Held by an opener that denies sharing.
  const std::string path = folder.Child("held");
  ASSERT_TRUE(test::WriteFile(path, "abc"));
  // The holder is in this same process, so the refusal must also work between two opens made by
  // one process.
  const int fd =
      base::CreatePlatformFile(base::FilePath(base::UTF8ToUTF16(path)),
                               base::PLATFORM_FILE_OPEN | base::PLATFORM_FILE_READ |
                                   base::PLATFORM_FILE_EXCLUSIVE_WRITE,
                               nullptr, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("", engineGetFileMd5String(base::UTF8ToUTF16(path).c_str()));
  EXPECT_TRUE(base::ClosePlatformFile(fd));
  // Reading the same file after the close shows that the holder caused the refusal, not the file.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
            engineGetFileMd5String(base::UTF8ToUTF16(path).c_str()));
}

// ---------------------------------------------------------------------------
// Processor number

TEST(EngineCpuIdTest, FormulaWrapsIn32Bits) {
  // The formula is ((a * 16 + b) * 16 + c) * 16 + d, modulo 2^32. For 1, 2, 3, 4 it runs 18, 291,
  // 4660. With a = 0xFFFFFFFF the top 12 bits are shifted out, leaving 0xFFFFF000. The last case
  // is computed in 64 bits and then cut, which gives the same result as wrapping at each step.
  struct Case {
    uint32 a, b, c, d;
    uint32 expected;
  } cases[] = {
      {1, 2, 3, 4, 4660},  // 0x1234
      {0, 0, 0, 0, 0},
      {0xFFFFFFFFu, 0, 0, 0, 0xFFFFF000u},
      {0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x000906EAu, 0x00100800u, 0x7FFAFBFFu, 0xBFEBFBFFu,
       static_cast<uint32>(
           ((((0x000906EAull * 16) + 0x00100800ull) * 16 + 0x7FFAFBFFull) * 16) +
           0xBFEBFBFFull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c << " " << c.d);
    EXPECT_EQ(c.expected, engineCpuIdNumber(c.a, c.b, c.c, c.d));
  }
}

TEST(EngineCpuIdTest, TextIsTheNumberOfThisProcessor) {
#if defined(__x86_64__) || defined(__i386__)
  // EBX holds the APIC id of the core, so stay on one core.
  cpu_set_t old_set;
  // The old mask is saved so that the process can go back to all its cores once both CPUID
  // readings are taken.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(old_set), &old_set));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  const std::string text = engineGetCpuIdString();
  sched_setaffinity(0, sizeof(old_set), &old_set);
  EXPECT_EQ(std::to_string(engineCpuIdNumber(a, b, c, d)), text);
#endif
  // On other processors this format check is the whole test.
  EXPECT_TRUE(IsUint32Text(engineGetCpuIdString()));
}

// ---------------------------------------------------------------------------
// Client identifier

class EngineClientIdTest : public testing::Test {
 protected:
  // Members are built in declaration order, so folder_ must stay declared before data_home_, which
  // uses its path. Destruction runs in reverse and restores the variables before the folder goes.
  // no_override_ keeps an identifier set outside from reaching the tests.
  EngineClientIdTest()
      : data_home_(kVariable, folder_.Child("data").c_str()),
        no_override_(kEngineClientIdVariable, nullptr) {}

  static constexpr const char* kVariable = "XDG_DATA_HOME";

  std::string StoredText() const { return test::ReadFile(engineGetClientIdFilePath()); }

  test::ScopedTempFolder folder_;
  test::ScopedEnvironment data_home_;
  test::ScopedEnvironment no_override_;
};

TEST_F(EngineClientIdTest, PrefixIsTheBytesOfCpu) {
  // The bytes are 0x43, 0x50 and 0x55 with the first lowest, so the value is 0x555043, or 5591107.
  const uint32 cpu = 'C' | ('P' << 8) | ('U' << 16);
  EXPECT_EQ(std::to_string(cpu), kEngineClientIdPrefix);
  EXPECT_STREQ("5591107", kEngineClientIdPrefix);
}

TEST_F(EngineClientIdTest, FirstStartDrawsAndKeepsANumber) {
  EXPECT_EQ(folder_.Child("data") + "/quillon/engine_client_id",
            engineGetClientIdFilePath());
  const std::string id = engineGetInstallationIdString();
  EXPECT_TRUE(IsUint32Text(id)) << id;
  EXPECT_EQ(id + "\n", StoredText());
  // The second call must return the stored number rather than draw another.
  EXPECT_EQ(id, engineGetInstallationIdString());

  const std::string client_id = engineGetClientIdString();
  EXPECT_EQ(kEngineClientIdPrefix + id, client_id);
  // Seven prefix digits plus at most ten for a 32-bit number make 17.
  EXPECT_LE(client_id.size(), 17u);
  EXPECT_EQ(client_id, std::to_string(std::stoull(client_id)));  // fits 64 bits
}

TEST_F(EngineClientIdTest, KeptNumberIsReadBack) {
  const std::string path = engineGetClientIdFilePath();
  engineGetInstallationIdString();  // creates the folder
  // This is the largest valid number. The "0" written further down is the smallest and has no
  // newline, so the line end is optional when reading.
  ASSERT_TRUE(test::WriteFile(path, "4294967295\n"));
  EXPECT_EQ("4294967295", engineGetInstallationIdString());
  EXPECT_EQ("55911074294967295", engineGetClientIdString());
  ASSERT_TRUE(test::WriteFile(path, "0"));
  EXPECT_EQ("0", engineGetInstallationIdString());
}

TEST_F(EngineClientIdTest, DamagedFileGetsANewNumber) {
  const std::string path = engineGetClientIdFilePath();
  engineGetInstallationIdString();
  // 4294967296 is one above the 32-bit range, and the last entry has eleven digits. Each damaged
  // text must be replaced on disk too, not just ignored for one call.
  for (const char* damaged : {"", "abc", "4294967296", "-5", "12 34", "99999999999"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(test::WriteFile(path, damaged));
    const std::string id = engineGetInstallationIdString();
    EXPECT_TRUE(IsUint32Text(id)) << id;
    EXPECT_EQ(id + "\n", StoredText());
  }
}

TEST_F(EngineClientIdTest, VariableOverridesTheKeptNumber) {
  {
    test::ScopedEnvironment override_id(kEngineClientIdVariable, "42");
    EXPECT_EQ("42", engineGetInstallationIdString());
    EXPECT_EQ("559110742", engineGetClientIdString());
    // The folder is new for this test and no number was asked for without the override, so nothing
    // may have been stored yet.
    EXPECT_EQ("", StoredText()) << "an override is not stored";
  }
  const std::string kept = engineGetInstallationIdString();
  // An invalid override, the empty one included, is passed over and the stored number is used,
  // with no error and no new draw.
  for (const char* invalid : {"", "-1", "4294967296", "12a", "0x10"}) {
    SCOPED_TRACE(invalid);
    test::ScopedEnvironment override_id(kEngineClientIdVariable, invalid);
    EXPECT_EQ(kept, engineGetInstallationIdString());
  }
}

TEST_F(EngineClientIdTest, InstallationsDiffer) {
  const std::string first = engineGetInstallationIdString();
  test::ScopedEnvironment other_home(kVariable, folder_.Child("other").c_str());
  const std::string second = engineGetInstallationIdString();
  EXPECT_NE(first, second);  // fails by chance once in 2^32 runs
}

// Six processes race to create the same file. One number must win, and the others must return it
// instead of the one they drew.
TEST_F(EngineClientIdTest, ConcurrentFirstStartsAgree) {
  const int kChildren = 6;
  int results[2];
  ASSERT_EQ(0, pipe(results));
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // One fixed-size record per child: the id padded with spaces.
      char line[16] = {0};
      // Ten digits at most, padded to 15, always leave a space for the parent to cut at; the
      // terminating null makes 16 bytes.
      snprintf(line, sizeof(line), "%-15s", engineGetInstallationIdString().c_str());
      // _exit skips the exit handlers and buffered output inherited from the test program. A pipe
      // write this small is atomic, so records from different children cannot mix.
      _exit(write(results[1], line, sizeof(line)) == sizeof(line) ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file and
  // would hang.
  close(results[1]);
  std::vector<std::string> ids;
  char line[16];
  while (read(results[0], line, sizeof(line)) == sizeof(line)) {
    const std::string record(line, sizeof(line));
    ids.push_back(record.substr(0, record.find(' ')));
  }
  close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Also guards ids[0] below against an empty list.
  ASSERT_EQ(static_cast<size_t>(kChildren), ids.size());
  for (const std::string& id : ids)
    EXPECT_EQ(ids[0], id);
  EXPECT_EQ(ids[0] + "\n", StoredText());
}

TEST_F(EngineClientIdTest, UnusableFolderGivesOneNumberPerProcess) {
  // A plain file stands where the data folder should be, so nothing can be stored under it. The
  // equal second result therefore has to come from the process's own memory.
  ASSERT_TRUE(test::WriteFile(folder_.Child("plain"), "not a folder"));
  test::ScopedEnvironment data_home(kVariable, folder_.Child("plain").c_str());
  const std::string id = engineGetInstallationIdString();
  EXPECT_TRUE(IsUint32Text(id)) << id;
  EXPECT_EQ(id, engineGetInstallationIdString());
}

// ---------------------------------------------------------------------------
// Debug switch

TEST(EngineAccessDebugTest, FollowsTheFileBesideTheModule) {
  // PathService relies on an AtExitManager for its cleanup, so this must exist before the
  // override.
  base::AtExitManager at_exit;
  test::ScopedTempFolder folder;
  ASSERT_TRUE(base::PathService::Override(
      base::DIR_MODULE, base::FilePath(base::UTF8ToUTF16(folder.path()))));
  const std::string path = folder.Child("access_debug.debug");
  EXPECT_STREQ("access_debug.debug", kEngineAccessDebugFileName);

  EXPECT_FALSE(engineIsAccessDebug());
  // An empty file is enough, since only its presence counts. The answer flips twice within one
  // process, so it must not be cached.
  ASSERT_TRUE(test::WriteFile(path, ""));
  EXPECT_TRUE(engineIsAccessDebug());
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_FALSE(engineIsAccessDebug());
}

}  // namespace
