/*
 * Checks the single-instance block first as bytes and then as real files in temporary folders,
 * shared by two holders in this process or with the probe program in another. The first holder of
 * a key gets kFirst and zeroes the file; while it lives, a later one gets kRunning and can write a
 * message, which the first takes once and so clears. The role is settled at Open, so the order in
 * which the tests open and release holders matters. The bytes of the short message are built by
 * hand here, so that they do not depend on the serialiser under test.
 */
#include "cvgame30/single_instance_block.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QDir>

#include "gtest/gtest.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace {

using Role = SingleInstanceBlock::Role;

// The probe sends this same text, and the tests compare what crosses between the processes with
// it, so the two must stay equal.
const char kMessage[] = "message from other instance.";
const std::chrono::seconds kGuard(20);

// The byte count of a serialised string.
std::string Count(uint32_t count) {
  // High byte first: 56 becomes 00 00 00 38.
  const char bytes[] = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                        static_cast<char>(count >> 8), static_cast<char>(count)};
  // The length is given because the count holds zero bytes; read as a C string, the 56 above would
  // end before its first byte.
  return std::string(bytes, 4);
}

// ASCII text as UTF-16 big-endian units.
std::string Utf16Be(const std::string& text) {
  std::string units;
  for (char c : text) {
    // A zero high byte is right for ASCII alone: 'A' becomes 00 41.
    units += '\0';
    units += c;
  }
  return units;
}

// |head| at the start of a block of |size| bytes, zeros after it.
std::string Block(const std::string& head, size_t size = kSingleInstanceBlockSize) {
  // A longer head is cut and a shorter one filled up, so the result has exactly |size| bytes.
  std::string block = head.substr(0, size);
  block.resize(size, '\0');
  return block;
}

std::string Zeros() {
  return std::string(kSingleInstanceBlockSize, '\0');
}

TEST(SingleInstanceMessageTest, SerialisesAsQDataStreamOfQt48) {
  const QByteArray bytes = SerializeSingleInstanceMessage(kMessage);
  // 28 characters take 56 bytes, and the count before them takes 4.
  EXPECT_EQ(60, bytes.size());
  EXPECT_EQ(Count(56) + Utf16Be(kMessage), bytes.toStdString());
  // A null string is a count of all ones with no units after it, unlike an empty string, whose
  // count is 0.
  EXPECT_EQ(Count(0xFFFFFFFFu), SerializeSingleInstanceMessage(QString()).toStdString());
}

TEST(SingleInstanceMessageTest, ReportsOnlyAWellFormedNonEmptyStringInsideTheBlock) {
  // The longest text that fits: 510 units are 1020 bytes, which fill the block together with the
  // four bytes of the count.
  const std::string fits = std::string(1020 / 2, 'x');
  // The two huge counts test different rules. 0x7FFFFFFF is odd, so the check for whole units may
  // already refuse it; 0x7FFFFFFE is even and must fail on the bounds, where adding 4 in signed
  // 32-bit arithmetic would overflow.
  const struct {
    const char* name;
    std::string block;
    bool found;
    std::string message;
  } cases[] = {
      {"empty block", Zeros(), false, ""},
      {"null string", Block(Count(0xFFFFFFFFu) + Utf16Be(kMessage)), false, ""},
      {"empty string, garbage after it", Block(Count(0) + "garbage"), false, ""},
      {"the other instance's message, 60 bytes", Block(Count(56) + Utf16Be(kMessage)),
       true, kMessage},
      {"odd byte count", Block(Count(3) + Utf16Be("ab")), false, ""},
      {"count running past the block", Block(Count(1022) + Utf16Be(fits)), false, ""},
      {"count 0x7FFFFFFF", Block(Count(0x7FFFFFFFu) + Utf16Be(kMessage)), false, ""},
      {"count 0x7FFFFFFE", Block(Count(0x7FFFFFFEu) + Utf16Be(kMessage)), false, ""},
      {"count filling the block", Block(Count(1020) + Utf16Be(fits)), true, fits},
      {"count that fits, trailing garbage",
       Block(Count(4) + Utf16Be("ok") + "\x01\xFFjunk"), true, "ok"},
      {"block shorter than a count", std::string("\0\0\0", 3), false, ""},
      {"count alone in a short block", Count(2), false, ""},
      {"string filling a short block", Count(2) + Utf16Be("z"), true, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set beforehand to show that a refused block leaves the caller's string alone.
    QString message = "untouched";
    EXPECT_EQ(c.found,
              ReadSingleInstanceMessage(c.block.data(), c.block.size(), &message));
    EXPECT_EQ(c.found ? QString::fromStdString(c.message) : QString("untouched"),
              message);

    // Taking works on a copy, since it changes the block: a message found zeroes all of it, a
    // refusal leaves its bytes as they were.
    std::string taken = c.block;
    EXPECT_EQ(c.found, TakeSingleInstanceMessage(&taken[0], taken.size(), &message));
    EXPECT_EQ(c.found ? std::string(c.block.size(), '\0') : c.block, taken);
  }
}

TEST(SingleInstanceMessageTest, KeepsEveryUnitOfTheString) {
  // The character outside the basic plane takes two units, and the zero unit stands before the
  // end: the length must come from the count, not from a terminator.
  const QString text = QString::fromUtf8("提示 \xF0\x9F\x8E\xAE") + QChar(0) + "end";
  const QByteArray bytes = SerializeSingleInstanceMessage(text);
  const std::string block = Block(bytes.toStdString());
  QString message;
  ASSERT_TRUE(ReadSingleInstanceMessage(block.data(), block.size(), &message));
  EXPECT_EQ(text, message);
}

// Blocks opened directly lie in |folder_|; those shared with the probe, and its output files, lie
// in |runtime_|.
class SingleInstanceBlockTest : public testing::Test {
 protected:
  std::string BlockPath(const std::string& key = "Quillon") const {
    return folder_.Child(key);
  }
  std::unique_ptr<SingleInstanceBlock> Open(const QString& key = "Quillon") const {
    return SingleInstanceBlock::Open(key, folder_.path());
  }
  // Starts the probe program on |key| with this test's runtime folder.
  bool StartProbe(test::HostProcess* probe,
                  const std::string& key,
                  const std::string& output,
                  const char* poll_ms = "20") {
    // Needed just while the probe starts, as a child takes its environment over at that moment.
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtime_.path());
    return probe->Start({SINGLE_INSTANCE_PROBE, key, poll_ms}, runtime_.Child(output));
  }
  // The probe's block: platform::RuntimeFolder() under its XDG_RUNTIME_DIR.
  std::string ProbeFolder() const { return runtime_.Child("quillon"); }

  test::ScopedTempFolder folder_;
  test::ScopedTempFolder runtime_;
};

TEST_F(SingleInstanceBlockTest, TheFirstHolderRunsAndALaterOneLeavesAMessageReadOnce) {
  std::unique_ptr<SingleInstanceBlock> first = Open();
  ASSERT_TRUE(first);
  EXPECT_EQ(Role::kFirst, first->role());
  EXPECT_EQ(Zeros(), test::ReadFile(BlockPath()));
  QString message;
  EXPECT_FALSE(first->Take(&message));

  std::unique_ptr<SingleInstanceBlock> second = Open();
  ASSERT_TRUE(second);
  // Both holders live in this process, so the role must hang on the holder. POSIX record locks
  // belong to the process and would not keep the two apart.
  EXPECT_EQ(Role::kRunning, second->role());
  ASSERT_TRUE(second->Write(kMessage));
  // Compares the whole file, so the bytes after the 60 of the message must be zero too.
  EXPECT_EQ(Block(Count(56) + Utf16Be(kMessage)), test::ReadFile(BlockPath()));

  ASSERT_TRUE(first->Take(&message));
  EXPECT_EQ(kMessage, message);
  EXPECT_EQ(Zeros(), test::ReadFile(BlockPath()));
  EXPECT_FALSE(first->Take(&message));
}

TEST_F(SingleInstanceBlockTest, TheFirstHolderZeroesWhatAnEarlierRunLeft) {
  // The leftover is 60 bytes long, so Open has to bring the file to its full size as well as clear
  // it.
  ASSERT_TRUE(test::WriteFile(BlockPath(), Count(56) + Utf16Be(kMessage)));
  std::unique_ptr<SingleInstanceBlock> first = Open();
  ASSERT_TRUE(first);
  EXPECT_EQ(Role::kFirst, first->role());
  EXPECT_EQ(Zeros(), test::ReadFile(BlockPath()));
}

TEST_F(SingleInstanceBlockTest, TheBlockIsFreeAgainOnceItsHolderIsGone) {
  std::unique_ptr<SingleInstanceBlock> first = Open();
  ASSERT_TRUE(first);
  // While this holder lives, the next Open would get kRunning.
  first.reset();
  std::unique_ptr<SingleInstanceBlock> next = Open();
  ASSERT_TRUE(next);
  EXPECT_EQ(Role::kFirst, next->role());
}

TEST_F(SingleInstanceBlockTest, AnotherKeyIsAnotherBlock) {
  std::unique_ptr<SingleInstanceBlock> first = Open("Quillon");
  std::unique_ptr<SingleInstanceBlock> other = Open("Quillon2");
  ASSERT_TRUE(first && other);
  EXPECT_EQ(Role::kFirst, first->role());
  EXPECT_EQ(Role::kFirst, other->role());
}

TEST_F(SingleInstanceBlockTest, AMessageLongerThanTheBlockIsCutAndNeverTaken) {
  std::unique_ptr<SingleInstanceBlock> first = Open();
  std::unique_ptr<SingleInstanceBlock> second = Open();
  ASSERT_TRUE(first && second);
  // 600 units need 1200 bytes, but the cut block has room for 1020 after the count. The count
  // still says 1200, runs past the end and makes Take refuse.
  const QString longer(600, 'x');
  ASSERT_TRUE(second->Write(longer));
  const std::string cut =
      SerializeSingleInstanceMessage(longer).left(kSingleInstanceBlockSize).toStdString();
  EXPECT_EQ(cut, test::ReadFile(BlockPath()));
  QString message;
  EXPECT_FALSE(first->Take(&message));
  // A refused message is not cleared; it stays until a later write or a new first holder replaces
  // it.
  EXPECT_EQ(cut, test::ReadFile(BlockPath()));

  // A later message replaces it.
  ASSERT_TRUE(second->Write(kMessage));
  ASSERT_TRUE(first->Take(&message));
  EXPECT_EQ(kMessage, message);
}

TEST_F(SingleInstanceBlockTest, AKeyThatIsNotOnePlainFileNameHasNoBlock) {
  const QString cases[] = {"",
                           ".",
                           "..",
                           "a/b",
                           "../Quillon",
                           "a\\b",
                           QString("a\nb"),
                           QString(NAME_MAX, 'k'),
                           QString(NAME_MAX - 4, 'k')};
  for (const QString& key : cases) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_FALSE(Open(key));
  }
  // Refused keys must leave no file behind. This has to come before the valid key below, which
  // creates its own.
  EXPECT_EQ(QStringList(), QDir(QString::fromStdString(folder_.path()))
                               .entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
  // The longest key is five bytes under NAME_MAX: 250 characters pass where NAME_MAX is 255, and
  // 251 are refused above.
  EXPECT_TRUE(Open(QString(NAME_MAX - 5, 'k')));
}

TEST_F(SingleInstanceBlockTest, NoFolderNoBlock) {
  EXPECT_FALSE(SingleInstanceBlock::Open("Quillon", std::string()));
  // Open does not create a missing folder.
  EXPECT_FALSE(SingleInstanceBlock::Open("Quillon", folder_.Child("missing")));
}

TEST_F(SingleInstanceBlockTest, ItsDescriptorsCloseOnExec) {
  std::unique_ptr<SingleInstanceBlock> first = Open();
  std::unique_ptr<SingleInstanceBlock> second = Open();
  ASSERT_TRUE(first && second);
  int found = 0;
  // Finds the holders' descriptors by where their links in /proc point; numbers not in use fail in
  // readlink and are passed over.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(proc.c_str(), link, sizeof(link) - 1);
    // A prefix test: rfind from position 0 can match at the start alone. The slash keeps out a
    // folder whose name merely begins the same.
    if (length <= 0 || std::string(link, length).rfind(folder_.path() + "/", 0) != 0)
      continue;
    ++found;
    SCOPED_TRACE(std::string(link, length));
    // Without the flag, a program started by the holder would inherit the descriptors and could
    // keep the block held after the holder's end.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Two descriptors for each of the two holders; the count also keeps the loop from passing when
  // it matches nothing.
  EXPECT_EQ(4, found);
}

TEST_F(SingleInstanceBlockTest, AnotherProcessLeavesItsMessageForTheFirst) {
  // This process opens the block before a probe has run, and Open needs the folder to exist.
  mkdir(ProbeFolder().c_str(), 0700);
  std::unique_ptr<SingleInstanceBlock> first =
      SingleInstanceBlock::Open("Quillon", ProbeFolder());
  ASSERT_TRUE(first);
  ASSERT_EQ(Role::kFirst, first->role());

  test::HostProcess later;
  ASSERT_TRUE(StartProbe(&later, "Quillon", "later.txt"));
  bool in_time = false;
  const int status = later.WaitForExit(kGuard, &in_time);
  ASSERT_TRUE(in_time) << later.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << later.Output();
  EXPECT_EQ("running\nsent\n", later.Output());

  QString message;
  ASSERT_TRUE(first->Take(&message));
  EXPECT_EQ(kMessage, message);
  EXPECT_FALSE(first->Take(&message));
  EXPECT_EQ(Zeros(), test::ReadFile(ProbeFolder() + "/Quillon"));
}

TEST_F(SingleInstanceBlockTest, TheFirstProcessGetsTheMessageOnce) {
  test::HostProcess first;
  ASSERT_TRUE(StartProbe(&first, "Quillon", "first.txt"));
  // The probe must hold the block before this process opens it, or either of them could become the
  // first.
  ASSERT_TRUE(first.WaitForOutput("first\n", kGuard)) << first.Output();

  std::unique_ptr<SingleInstanceBlock> later =
      SingleInstanceBlock::Open("Quillon", ProbeFolder());
  ASSERT_TRUE(later);
  ASSERT_EQ(Role::kRunning, later->role());
  ASSERT_TRUE(later->Write(kMessage));

  bool in_time = false;
  const int status = first.WaitForExit(kGuard, &in_time);
  ASSERT_TRUE(in_time) << first.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.Output();
  // A single message line shows that the probe's polling did not report the same message twice.
  EXPECT_EQ("first\nmessage: message from other instance.\nmessages: 1\n",
            first.Output());
  EXPECT_EQ(Zeros(), test::ReadFile(ProbeFolder() + "/Quillon"));
}

TEST_F(SingleInstanceBlockTest, AfterTheHolderIsKilledANewStartIsFirst) {
  test::HostProcess first;
  ASSERT_TRUE(StartProbe(&first, "Quillon", "first.txt"));
  ASSERT_TRUE(first.WaitForOutput("first\n", kGuard)) << first.Output();
  std::unique_ptr<SingleInstanceBlock> meanwhile =
      SingleInstanceBlock::Open("Quillon", ProbeFolder());
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(Role::kRunning, meanwhile->role());
  // Let go before the kill, so that the probe's hold is the one thing that could stop the next
  // Open from being first.
  meanwhile.reset();

  first.Signal(SIGKILL);
  const int status = first.WaitForExit(kGuard);
  // SIGKILL cannot be caught, so the probe had no chance to release the block itself.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::unique_ptr<SingleInstanceBlock> next =
      SingleInstanceBlock::Open("Quillon", ProbeFolder());
  ASSERT_TRUE(next);
  EXPECT_EQ(Role::kFirst, next->role());
}

}  // namespace
