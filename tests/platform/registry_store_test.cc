/*
 * Checks a registry store that keeps its key trees in one text file, seen through the error codes,
 * values and bytes it yields. Each test gets its own temporary folder with no store in it yet, so
 * the first change has to make the folders as well as the file. Several tests bypass the fixture's
 * store and reach the same path through a second store, a forked child or a file written by hand,
 * which shows that the state lives in the file and not in the object.
 */
#include "platform/registry_store.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/code_page.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;

// The data is taken as raw bytes and not checked against the type. Callers that want a well-formed
// string must encode it as UTF-16LE and add the terminating zero themselves.
RegistryValue MakeValue(const std::u16string& name,
                        uint32_t type,
                        const std::string& data) {
  RegistryValue value;
  value.name = name;
  value.type = type;
  value.data = data;
  return value;
}

// A folder that cannot be opened gives the same empty list as an empty one. The names come in the
// order of readdir, which is unspecified, so a caller that compares the whole list has to sort it
// first.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

class RegistryStoreTest : public testing::Test {
 protected:
  RegistryStoreTest() : path_(folder_.Child("config/quillon/registry")), store_(path_) {}

  // Members are built in the order of declaration: the path needs the folder and the store needs
  // the path, so these three must stay in this order.
  test::ScopedTempFolder folder_;
  std::string path_;
  RegistryStore store_;
};

TEST_F(RegistryStoreTest, ValuesOfEveryTypeRoundTrip) {
  // Only the backslash separates components. This path has three, the last being
  // "/opt/quillon/Quillon" with its slashes as plain characters.
  const std::u16string kKey = u"Software\\CRVN\\/opt/quillon/Quillon";
  // Data with zero bytes is built with an explicit length, because a string made from a bare
  // literal ends at the first zero. Several entries do not fit their type on purpose: three bytes
  // or no terminator for a string, two bytes for a dword, an unknown type 99 and lone surrogates.
  // All of them must come back byte for byte.
  const RegistryValue kValues[] = {
      MakeValue(u"Net-Type", kRegSz, Utf16ToUtf16Le(std::u16string(u"3") + u'\0')),
      MakeValue(u"", kRegSz, Utf16ToUtf16Le(std::u16string(u"default") + u'\0')),
      MakeValue(u"path", kRegExpandSz,
                Utf16ToUtf16Le(std::u16string(u"%HOME%\\x") + u'\0')),
      MakeValue(u"list", kRegMultiSz, Utf16ToUtf16Le(std::u16string(u"a\0bc\0\0", 6))),
      MakeValue(u"empty list", kRegMultiSz, Utf16ToUtf16Le(std::u16string(1, u'\0'))),
      MakeValue(u"count", kRegDword, std::string("\x07\x00\x00\x80", 4)),
      MakeValue(u"big", kRegQword, std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8)),
      MakeValue(u"blob", kRegBinary, std::string("\x00\xff\n\"%", 5)),
      MakeValue(u"no blob", kRegBinary, std::string()),
      MakeValue(u"odd sz", kRegSz, std::string("abc", 3)),
      MakeValue(u"unterminated sz", kRegSz, Utf16ToUtf16Le(u"xy")),
      MakeValue(u"short dword", kRegDword, std::string("\x01\x02", 2)),
      MakeValue(u"odd type", 99, std::string("zz")),
      MakeValue(u"names \"%\n\t\\ 名字 \U0001F600", kRegSz,
                Utf16ToUtf16Le(std::u16string(u"text \"%\r\n 文字 \U0001F600") + u'\0')),
      MakeValue(std::u16string(1, static_cast<char16_t>(0xD800)), kRegSz,
                Utf16ToUtf16Le(std::u16string(u"lone ") + static_cast<char16_t>(0xDC00) +
                               u" surrogate" + u'\0')),
  };
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", kKey, nullptr));
  for (const RegistryValue& value : kValues)
    ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, kKey, value));

  // A second store on the same path has none of the first one's memory, so what it returns must
  // have come from the file.
  RegistryStore reader(path_);
  for (const RegistryValue& expected : kValues) {
    SCOPED_TRACE(testing::Message() << "type " << expected.type);
    RegistryValue value;
    ASSERT_EQ(kErrorSuccess, reader.GetValue(kUser, kKey, expected.name, &value));
    EXPECT_EQ(expected.name, value.name);
    EXPECT_EQ(expected.type, value.type);
    EXPECT_EQ(expected.data, value.data);
  }
  // Values are listed in the order they were first set, so the two lists can be compared by index.
  std::vector<RegistryValue> values;
  ASSERT_EQ(kErrorSuccess, reader.GetValues(kUser, kKey, &values));
  ASSERT_EQ(std::size(kValues), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(kValues[i].name, values[i].name);

  // The file is text a person can read.
  const std::string contents = test::ReadFile(path_);
  EXPECT_EQ(0u, contents.find("quillon-registry 1\n"));
  EXPECT_NE(std::string::npos, contents.find("value \"Net-Type\" sz \"3\"\n"));
  // Dwords are little-endian: the bytes 07 00 00 80 are 0x80000007, which is 2147483655 and is
  // written unsigned.
  EXPECT_NE(std::string::npos, contents.find("value \"count\" dword 2147483655\n"));
  // The six units a, 0, b, c, 0, 0 become two quoted words; the terminators are left out of the
  // text.
  EXPECT_NE(std::string::npos, contents.find("value \"list\" multi_sz \"a\" \"bc\"\n"));
  // Binary data is written as hex digits with the type number in brackets. The five bytes include
  // a line feed (0a), a quote (22) and a percent sign (25), which would otherwise upset a
  // line-based format.
  EXPECT_NE(std::string::npos, contents.find("value \"blob\" hex(3):00ff0a2225\n"));
}

TEST_F(RegistryStoreTest, FileAndFolderArePrivate) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a", nullptr));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The mask drops the file type bits from st_mode and leaves the permissions, which must give
  // nothing to group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(folder_.Child("config/quillon").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(RegistryStoreTest, NamesIgnoreAsciiCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"SOFTWARE\\CRVN", nullptr));
  // Starts as true so that the check below proves the call wrote false, rather than leaving the
  // variable alone.
  bool created = true;
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"software", u"crvn", &created));
  EXPECT_FALSE(created);
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"software\\crvn",
                                           MakeValue(u"Net-Type", kRegSz, "a")));
  // Setting a value under another spelling replaces its type and data but keeps the old name, so
  // the key ends up with one value and not two.
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"Software\\Crvn",
                                           MakeValue(u"NET-TYPE", kRegBinary, "b")));

  std::vector<RegistryValue> values;
  ASSERT_EQ(kErrorSuccess, store_.GetValues(kUser, u"SOFTWARE\\CRVN", &values));
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(u"Net-Type", values[0].name);
  EXPECT_EQ(kRegBinary, values[0].type);
  EXPECT_EQ("b", values[0].data);
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(kErrorSuccess, store_.GetSubkeys(kUser, u"software", &subkeys));
  EXPECT_EQ(std::vector<std::u16string>{u"CRVN"}, subkeys);

  // Only ASCII letters fold.
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"\u00e9", nullptr));
  // U+00E9 and U+00C9 are the small and capital forms of one accented letter. Being outside ASCII
  // they name two different keys, so the capital one is not found.
  EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"\u00c9"));
}

TEST_F(RegistryStoreTest, MissingKeysValuesAndBadPaths) {
  RegistryValue value;
  // The empty path names the root itself, which exists even before there is a file.
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(kUser, u""));
  EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"nothing"));
  // Two errors are kept apart. When the key that a call works in is missing, the result is
  // kErrorKeyDeleted; when the thing asked for is missing, be it a key to test or delete or a
  // value in an existing key, it is kErrorFileNotFound.
  EXPECT_EQ(kErrorKeyDeleted, store_.GetValue(kUser, u"nothing", u"v", &value));
  EXPECT_EQ(kErrorKeyDeleted, store_.SetValue(kUser, u"nothing", MakeValue(u"v", 1, "")));
  EXPECT_EQ(kErrorKeyDeleted, store_.CreateKey(kUser, u"nothing", u"sub", nullptr));
  EXPECT_EQ(kErrorFileNotFound, store_.DeleteKey(kUser, u"nothing"));
  EXPECT_EQ(kErrorFileNotFound, store_.GetValue(kUser, u"", u"v", &value));
  EXPECT_EQ(kErrorFileNotFound, store_.DeleteValue(kUser, u"", u"v"));
  EXPECT_EQ(kErrorAccessDenied, store_.DeleteKey(kUser, u""));
  // In turn: a leading separator, an empty component in the middle, a separator alone and two
  // trailing separators. Creating and looking up must refuse the same paths.
  for (const char16_t* bad : {u"\\a", u"a\\\\b", u"\\", u"a\\\\"}) {
    EXPECT_EQ(kErrorBadPathName, store_.CreateKey(kUser, u"", bad, nullptr));
    EXPECT_EQ(kErrorBadPathName, store_.KeyExists(kUser, bad));
  }
  // One trailing separator is allowed.
  EXPECT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a\\b\\", nullptr));
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(kUser, u"A\\B"));
  // Reads of a store that was never written find nothing and create nothing.
  RegistryStore fresh(folder_.Child("elsewhere/registry"));
  EXPECT_EQ(kErrorFileNotFound, fresh.KeyExists(kUser, u"a"));
  EXPECT_TRUE(FolderEntries(folder_.Child("elsewhere")).empty());
}

TEST_F(RegistryStoreTest, DeleteKeyRemovesTheWholeSubtree) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a\\b\\c", nullptr));
  // Gives the doomed key a value as well as a subkey, so the delete has to cope with both.
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"a\\b", MakeValue(u"v", kRegSz, "x")));
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a\\keep", nullptr));
  ASSERT_EQ(kErrorSuccess, store_.DeleteKey(kUser, u"A\\B"));
  EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"a\\b"));
  EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"a\\b\\c"));
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(kUser, u"a\\keep"));
}

// The order depends on folding to upper case. An underscore is 0x5F, above "Z" (0x5A) but below
// "a" (0x61), so "_c" comes last here and would come first if names were folded to lower case.
TEST_F(RegistryStoreTest, SubkeysAreListedSortedAsUpperCase) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"k", nullptr));
  for (const char16_t* name : {u"_c", u"b", u"A", u"a2"})
    ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"k", name, nullptr));
  std::vector<std::u16string> names;
  ASSERT_EQ(kErrorSuccess, store_.GetSubkeys(kUser, u"k", &names));
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"a2", u"b", u"_c"}), names);
}

TEST_F(RegistryStoreTest, RootsAreSeparateTrees) {
  ASSERT_EQ(kErrorSuccess,
            store_.CreateKey(RegistryRoot::kLocalMachine, u"", u"Software", nullptr));
  // The same path under another root stays missing, although both roots are kept by one store
  // object.
  EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"Software"));
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(RegistryRoot::kLocalMachine, u"software"));
  EXPECT_STREQ("HKEY_LOCAL_MACHINE", RegistryRootName(RegistryRoot::kLocalMachine));
}

TEST_F(RegistryStoreTest, ChangeSerialsCoverTheSubtree) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"w\\sub", nullptr));
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"other", nullptr));
  uint64_t before = 0;
  uint64_t after = 0;
  ASSERT_EQ(kErrorSuccess, store_.GetChangeSerial(kUser, u"w", &before));
  // A change in a sibling key must leave the serial of "w" as it was, or a watcher of "w" would be
  // woken for nothing.
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"other", MakeValue(u"v", 1, "")));
  ASSERT_EQ(kErrorSuccess, store_.GetChangeSerial(kUser, u"w", &after));
  EXPECT_EQ(before, after);
  // The value goes into the subkey, yet the serial asked for is that of its parent: a change
  // counts for the keys above it too.
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"w\\sub", MakeValue(u"v", 1, "")));
  ASSERT_EQ(kErrorSuccess, store_.GetChangeSerial(kUser, u"w", &after));
  EXPECT_GT(after, before);
  before = after;
  // A deleted key can no longer show a serial of its own, so the delete has to raise that of the
  // parent.
  ASSERT_EQ(kErrorSuccess, store_.DeleteKey(kUser, u"w\\sub"));
  ASSERT_EQ(kErrorSuccess, store_.GetChangeSerial(kUser, u"w", &after));
  EXPECT_GT(after, before);
  EXPECT_EQ(kErrorKeyDeleted, store_.GetChangeSerial(kUser, u"w\\sub", &after));
}

TEST_F(RegistryStoreTest, DefaultPathFollowsXdgConfigHome) {
  const char* old = getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. After that the
  // pointer serves only to tell a variable that was unset from one that was set but empty.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
  EXPECT_EQ(folder_.path() + "/quillon/registry", RegistryStore::DefaultPath());
  RegistryStore user_store;
  EXPECT_EQ(folder_.path() + "/quillon/registry", user_store.path());
  // The environment belongs to the whole process, so it is put back for later tests. The checks
  // above are EXPECT, which does not return on failure, so this point is still reached.
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(RegistryStoreTest, HandWrittenFileIsRead) {
  ASSERT_EQ(kErrorSuccess,
            store_.CreateKey(kUser, u"", u"x", nullptr));  // makes the folder
  // The file is replaced behind the back of a store that has already written to this path, so the
  // reads below must notice the new contents.
  ASSERT_TRUE(test::WriteFile(path_,
                              "quillon-registry 1\n"
                              "# a comment\n"
                              "serial 9\n"
                              "key 3 \"HKEY_CURRENT_USER\\Software\\CRVN\\Quillon.exe\"\n"
                              "value \"Net-Type\" dword 7\n"
                              "\n"
                              "key 4 \"HKEY_CLASSES_ROOT\\.game\"\n"
                              "value \"\" sz \"C:\\\\g %25 %22q%22\"\n"));
  RegistryValue value;
  ASSERT_EQ(kErrorSuccess,
            store_.GetValue(kUser, u"software\\crvn\\quillon.exe", u"net-type", &value));
  EXPECT_EQ(kRegDword, value.type);
  EXPECT_EQ(std::string("\x07\0\0\0", 4), value.data);
  ASSERT_EQ(kErrorSuccess,
            store_.GetValue(RegistryRoot::kClassesRoot, u".game", u"", &value));
  // In quoted text %25 is a percent sign and %22 a quote, while a backslash stands for itself.
  // After C++ unescaping the file holds two backslashes, and two come back. The terminating zero
  // is not in the file and is added on reading.
  EXPECT_EQ(Utf16ToUtf16Le(std::u16string(u"C:\\\\g % \"q\"") + u'\0'), value.data);
  // Keys listed only as parents of other keys exist too.
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(kUser, u"Software\\CRVN"));
  uint64_t serial = 0;
  ASSERT_EQ(kErrorSuccess, store_.SetValue(kUser, u"Software", MakeValue(u"v", 1, "")));
  ASSERT_EQ(kErrorSuccess, store_.GetChangeSerial(kUser, u"Software", &serial));
  // The file gives serial 9, so the next change is number 10. Starting again from 1 would make the
  // serial run backwards.
  EXPECT_EQ(10u, serial);
}

TEST_F(RegistryStoreTest, CorruptFileReadsAsEmptyWithAnErrorAndIsSetAside) {
  // One broken rule spoils the whole file. Beyond the marked cases these cover: names that are
  // equal apart from case, for keys and for values; 4294967296, one more than a dword holds; a hex
  // digit and a percent escape that are not hex; the bytes c3 28, which are not valid UTF-8; an
  // empty path component; a number with a leading zero; and a space after the closing quote.
  const std::string kCorrupt[] = {
      "",
      "garbage\n",
      std::string("\0\x01\x02\xff", 4),
      "quillon-registry 2\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"",  // torn last line
      "quillon-registry 1\nvalue \"v\" dword 1\n",           // value before any key
      "quillon-registry 1\nkey 1 \"HKEY_NOWHERE\\a\"\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nkey 2 "
      "\"HKEY_CURRENT_USER\\A\"\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nvalue \"v\" dword "
      "4294967296\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nvalue \"v\" hex(3):0g\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nvalue \"v%zz\" dword 1\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nvalue \"\xc3\x28\" dword 1\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\"\nvalue \"v\" dword 1\n"
      "value \"V\" dword 2\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\\\\b\"\n",
      "quillon-registry 1\nkey 01 \"HKEY_CURRENT_USER\\a\"\n",
      "quillon-registry 1\nkey 1 \"HKEY_CURRENT_USER\\a\" \n",
  };
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a", nullptr));
  for (const std::string& contents : kCorrupt) {
    SCOPED_TRACE(contents);
    ASSERT_TRUE(test::WriteFile(path_, contents));
    RegistryValue value;
    std::vector<std::u16string> names;
    // Even the root, which exists when there is no file at all, reports the error, so damage
    // cannot be mistaken for an empty store.
    EXPECT_EQ(kErrorBadDb, store_.KeyExists(kUser, u""));
    EXPECT_EQ(kErrorBadDb, store_.GetValue(kUser, u"a", u"v", &value));
    EXPECT_EQ(kErrorBadDb, store_.GetSubkeys(kUser, u"", &names));

    // A change starts a new store and keeps the old file aside.
    ASSERT_EQ(kErrorSuccess,
              store_.SetValue(kUser, u"", MakeValue(u"fresh", kRegSz, "")));
    // The old bytes must be kept unchanged. Each round uses the same ".corrupt" name, so a copy
    // left by the round before has to give way.
    EXPECT_EQ(contents, test::ReadFile(path_ + ".corrupt"));
    EXPECT_EQ(kErrorSuccess, store_.GetValue(kUser, u"", u"fresh", &value));
    // Nothing is salvaged: key "a" is gone even in the rounds whose damaged text names it.
    EXPECT_EQ(kErrorFileNotFound, store_.KeyExists(kUser, u"a"));
    ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"a", nullptr));
  }
}

// "a\\a\\..." with |depth| components.
std::u16string DeepPath(size_t depth) {
  std::u16string path;
  // The separator goes before each component but the first, so depth 3 gives a\a\a. A leading
  // separator would make the path bad for a reason other than its depth.
  for (size_t i = 0; i < depth; ++i)
    path += i ? u"\\a" : u"a";
  return path;
}

TEST_F(RegistryStoreTest, KeysDeeperThanTheLimitAreRefused) {
  bool created = false;
  ASSERT_EQ(kErrorSuccess,
            store_.CreateKey(kUser, u"", DeepPath(kMaxRegistryKeyDepth), &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(kErrorSuccess, store_.KeyExists(kUser, DeepPath(kMaxRegistryKeyDepth)));
  EXPECT_EQ(kErrorBadPathName,
            store_.CreateKey(kUser, u"", DeepPath(kMaxRegistryKeyDepth + 1), nullptr));
  // The base key exists and "b" alone is short, so only the depth of the two joined together, one
  // over the limit, can be the reason for refusal.
  EXPECT_EQ(kErrorBadPathName,
            store_.CreateKey(kUser, DeepPath(kMaxRegistryKeyDepth), u"b", nullptr));
  EXPECT_EQ(kErrorBadPathName,
            store_.KeyExists(kUser, DeepPath(kMaxRegistryKeyDepth + 1)));
  std::u16string normalized;
  EXPECT_FALSE(NormalizeRegistryPath(DeepPath(kMaxRegistryKeyDepth + 1), &normalized));
}

// A hand-made file with a key nested far deeper than any reader could hold
// is corrupt, not a crash of every reader.
TEST_F(RegistryStoreTest, AFileWithADeeperKeyIsCorrupt) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"x", nullptr));
  // Tries the first depth that is too great and one of a million, where a reader that recursed
  // once per level could run out of stack.
  for (size_t depth : {kMaxRegistryKeyDepth + 1, size_t{1000000}}) {
    SCOPED_TRACE(depth);
    std::string line = "key 1 \"HKEY_CURRENT_USER";
    for (size_t i = 0; i < depth; ++i)
      line += "\\a";
    ASSERT_TRUE(test::WriteFile(path_, "quillon-registry 1\n" + line + "\"\n"));
    EXPECT_EQ(kErrorBadDb, store_.KeyExists(kUser, u""));
  }
}

TEST_F(RegistryStoreTest, AFolderInPlaceOfTheFileIsCorruptNotACrash) {
  // mkdir makes one level at a time, so the parents are made by hand before the folder that takes
  // the file's place.
  ASSERT_EQ(0, mkdir(folder_.Child("config").c_str(), 0700));
  ASSERT_EQ(0, mkdir(folder_.Child("config/quillon").c_str(), 0700));
  ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
  EXPECT_EQ(kErrorBadDb, store_.KeyExists(kUser, u""));
}

// Three processes set 15 values each in one key. If an update started from an outdated copy of the
// file, it would drop values written by another process, and fewer than 45 would be left at the
// end.
TEST_F(RegistryStoreTest, WritesOfTwoProcessesBothSurvive) {
  ASSERT_EQ(kErrorSuccess, store_.CreateKey(kUser, u"", u"shared", nullptr));
  const int kWriters = 3;
  const int kValuesEach = 15;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own store, as a separate program would, instead of using the one
      // copied by fork.
      RegistryStore store(path_);
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
        std::u16string wide(name.begin(), name.end());
        if (store.SetValue(kUser, u"shared", MakeValue(wide, kRegBinary, name)) !=
            kErrorSuccess)
          ++failures;
      }
      // _exit runs no destructors, so the child does not tear down the fixture that the parent is
      // still using. The exit status keeps only eight bits, enough for at most 15 failures.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  std::vector<RegistryValue> values;
  ASSERT_EQ(kErrorSuccess, store_.GetValues(kUser, u"shared", &values));
  EXPECT_EQ(static_cast<size_t>(kWriters * kValuesEach), values.size());
  // Each value carries its own name as data, so this shows that no name was paired with the data
  // of another.
  for (const RegistryValue& value : values)
    EXPECT_EQ(std::u16string(value.data.begin(), value.data.end()), value.name);
}

TEST_F(RegistryStoreTest, ReadersNeverSeeAPartlyWrittenStore) {
  const std::string kSmall(10, 's');
  const std::string kLarge(200000, 'L');
  ASSERT_EQ(kErrorSuccess,
            store_.SetValue(kUser, u"", MakeValue(u"v", kRegBinary, kSmall)));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RegistryStore store(path_);
    int failures = 0;
    for (int i = 0; i < 60; ++i) {
      // Even rounds write the 200000 bytes and odd ones the 10, so the file keeps growing and
      // shrinking. Overwriting it in place would show a reader a mixture or a cut file.
      if (store.SetValue(kUser, u"",
                         MakeValue(u"v", kRegBinary, i % 2 ? kSmall : kLarge)) !=
          kErrorSuccess)
        ++failures;
    }
    _exit(failures);
  }
  int torn = 0;
  int reads = 0;
  int status = 0;
  // With WNOHANG, waitpid returns 0 for as long as the child runs, so the reads overlap the
  // writes. Once it has ended, the same call collects its status.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    ++reads;
    RegistryValue value;
    // A failed read counts as torn too: the file may not be missing for a moment while it is being
    // replaced.
    if (store_.GetValue(kUser, u"", u"v", &value) != kErrorSuccess ||
        (value.data != kSmall && value.data != kLarge))
      ++torn;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0, torn) << "of " << reads << " reads";
  // Nothing is left behind but the store and its lock file.
  std::vector<std::string> entries = FolderEntries(folder_.Child("config/quillon"));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"registry", "registry.lock"}), entries);
}

// One trailing separator is dropped and the empty path stays empty, but an empty component is
// refused rather than collapsed.
TEST(RegistryPathTest, Normalize) {
  std::u16string out;
  EXPECT_TRUE(NormalizeRegistryPath(u"a\\b\\", &out));
  EXPECT_EQ(u"a\\b", out);
  EXPECT_TRUE(NormalizeRegistryPath(u"", &out));
  EXPECT_EQ(u"", out);
  EXPECT_FALSE(NormalizeRegistryPath(u"a\\\\b", &out));
  EXPECT_FALSE(NormalizeRegistryPath(u"\\a", &out));
}

}  // namespace
}  // namespace platform
