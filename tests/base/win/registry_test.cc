/*
 * Checks RegistryKey and the two registry iterators against a store kept in a temporary folder.
 * The fixture points XDG_CONFIG_HOME at that folder and creates the root key, which tests then
 * open through OpenTestKey(). Several tests write through one object and read through another, so
 * the answer comes from the store and not from the writing object. Calls return 0 or a platform
 * error code. A failed OpenKey() or CreateKey() closes the object it was called on, so a test that
 * needs the object again has to reopen it.
 */
#include "base/win/registry.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/registry_store.h"
#include "tests/support/test_support.h"

namespace base {
namespace win {
namespace {

const char16 kRootKey[] = u"Software\\QuillonRegistryTest";

// Points the per-user store at a fresh folder for each test.
class RegistryTest : public testing::Test {
 protected:
  // The variable has to change before the first RegistryKey is created, or Create() would write to
  // the store that the old XDG_CONFIG_HOME leads to.
  void SetUp() override {
    const char* old = getenv("XDG_CONFIG_HOME");
    // Keeps an unset variable apart from one set to an empty string, which TearDown() must restore
    // differently.
    had_config_home_ = old != nullptr;
    if (old)
      old_config_home_ = old;
    setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    RegistryKey key;
    ASSERT_EQ(0, key.Create(HKEY_CURRENT_USER, kRootKey, KEY_ALL_ACCESS));
  }

  void TearDown() override {
    if (had_config_home_)
      setenv("XDG_CONFIG_HOME", old_config_home_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

  // A key below the test's root, opened with every right.
  void OpenTestKey(RegistryKey* key) {
    ASSERT_EQ(0, key->Open(HKEY_CURRENT_USER, kRootKey, KEY_ALL_ACCESS));
  }

  test::ScopedTempFolder folder_;
  bool had_config_home_ = false;
  std::string old_config_home_;
};

TEST_F(RegistryTest, OpenOfAMissingKeyFailsAndLeavesTheObjectClosed) {
  RegistryKey key;
  EXPECT_EQ(static_cast<LONG>(platform::kErrorFileNotFound),
            key.Open(HKEY_CURRENT_USER, u"Software\\NoSuchKey", KEY_READ));
  EXPECT_FALSE(key.Valid());
  EXPECT_EQ(nullptr, key.Handle());
}

// The order of the three opens carries the test. The read-only constructor meets a missing key and
// must not make it, KEY_SET_VALUE then creates it, and the last read-only open succeeds because
// the key outlives the handle that made it.
TEST_F(RegistryTest, ConstructorCreatesOnlyForWriteAccess) {
  const char16 kSub[] = u"Software\\QuillonRegistryTest\\Made";
  {
    RegistryKey key(HKEY_CURRENT_USER, kSub, KEY_READ);
    EXPECT_FALSE(key.Valid());
  }
  {
    RegistryKey key(HKEY_CURRENT_USER, kSub, KEY_SET_VALUE);
    EXPECT_TRUE(key.Valid());
  }
  RegistryKey key(HKEY_CURRENT_USER, kSub, KEY_READ);
  EXPECT_TRUE(key.Valid());
  RegistryKey none(nullptr, nullptr, KEY_READ);
  EXPECT_FALSE(none.Valid());
}

TEST_F(RegistryTest, CreateReportsTheDisposition) {
  RegistryKey key;
  DWORD disposition = 0;
  // KEY_READ is enough for CreateWithDisposition() to make a key, unlike the constructor, which
  // creates only when a write right is asked for.
  ASSERT_EQ(
      0, key.CreateWithDisposition(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\D",
                                   &disposition, KEY_READ));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  // The same path in lower case must find the key just made, as key names ignore case. The call
  // also reuses an object that already holds a handle.
  ASSERT_EQ(
      0, key.CreateWithDisposition(HKEY_CURRENT_USER, u"software\\quillonregistrytest\\d",
                                   &disposition, KEY_READ));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
}

TEST_F(RegistryTest, StringAndNumberValuesRoundTrip) {
  RegistryKey key;
  OpenTestKey(&key);
  ASSERT_EQ(0, key.WriteValue(u"text", u"hello 世界"));
  // This number and the negative kBig below both have their top bit set, so a lost upper byte or a
  // wrong sign would show on reading.
  ASSERT_EQ(0, key.WriteValue(u"number", static_cast<DWORD>(0xFEDCBA98)));
  const int64 kBig = -1234567890123456789LL;
  ASSERT_EQ(0, key.WriteValue(u"big", &kBig, sizeof(kBig), REG_QWORD));
  // A null name means the key's default value. The reader below asks for it with an empty name,
  // and both spellings must reach the same entry.
  ASSERT_EQ(0, key.WriteValue(nullptr, u"the default"));

  RegistryKey reader(HKEY_CURRENT_USER, kRootKey, KEY_READ);
  string16 text;
  EXPECT_EQ(0, reader.ReadValue(u"TEXT", &text));
  EXPECT_EQ(u"hello 世界", text);
  EXPECT_EQ(0, reader.ReadValue(u"", &text));
  EXPECT_EQ(u"the default", text);
  DWORD number = 0;
  EXPECT_EQ(0, reader.ReadValueDW(u"number", &number));
  EXPECT_EQ(0xFEDCBA98u, number);
  int64 big = 0;
  EXPECT_EQ(0, reader.ReadInt64(u"big", &big));
  EXPECT_EQ(kBig, big);
  EXPECT_EQ(4u, reader.ValueCount());
  EXPECT_TRUE(reader.ValueExists(u"Number"));
  EXPECT_FALSE(reader.ValueExists(u"missing"));

  // The string is stored with its terminating zero.
  DWORD size = 0;
  DWORD type = 0;
  EXPECT_EQ(0, reader.ReadValue(u"text", nullptr, &size, &type));
  EXPECT_EQ(REG_SZ, type);
  // Eight characters and the terminator make 9 units of 2 bytes, 18 bytes in all.
  EXPECT_EQ(9u * sizeof(char16), size);
}

TEST_F(RegistryTest, PlainReadReportsTheSizeNeeded) {
  RegistryKey key;
  OpenTestKey(&key);
  const char kData[] = "0123456789";
  ASSERT_EQ(0, key.WriteValue(u"blob", kData, 10, REG_BINARY));
  char buffer[16] = {};
  DWORD size = 4;
  DWORD type = 0;
  // Four bytes of room for ten of data: the call fails, yet size becomes 10 and type is filled in,
  // so a caller can make room and try again.
  EXPECT_EQ(static_cast<LONG>(platform::kErrorMoreData),
            key.ReadValue(u"blob", buffer, &size, &type));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(REG_BINARY, type);
  // size is the capacity going in and the length coming out, so it is set to the full 16 before
  // the next call.
  size = sizeof(buffer);
  EXPECT_EQ(0, key.ReadValue(u"blob", buffer, &size, &type));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(std::string(kData), std::string(buffer, size));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorFileNotFound),
            key.ReadValue(u"missing", buffer, &size, &type));
}

TEST_F(RegistryTest, StringReads) {
  setenv("QUILLON_REGISTRY_TEST_VAR", "/opt/games", 1);
  RegistryKey key;
  OpenTestKey(&key);
  // With its terminator this takes 2202 bytes, more than a string read accepts, while the 2048
  // bytes of kFull still pass.
  const string16 kLong(1100, u'x');
  const string16 kFull(1024, u'y');  // 2048 bytes, no terminator
  // The variable with its percent signs is 27 characters, so 1047 are stored. Expansion gives 10 +
  // 1020 = 1030, and both lengths are above the 1024 of kFull.
  const string16 kLongExpansion = u"%QUILLON_REGISTRY_TEST_VAR%" + string16(1020, u'z');
  ASSERT_EQ(0, key.WriteValue(u"dword", static_cast<DWORD>(1)));
  ASSERT_EQ(0, key.WriteValue(u"long", kLong.c_str()));
  ASSERT_EQ(0, key.WriteValue(u"full", kFull.data(), 2048, REG_SZ));
  // Ten bytes are five units: a, b, zero, c, d, without the literal's own terminator. The string
  // read must stop at the first zero and give ab.
  ASSERT_EQ(0, key.WriteValue(u"inner zero", u"ab\0cd", 10, REG_SZ));
  // Four cases in a row: the exact variable name, the same name in lower case, a variable that is
  // not set and a lone percent sign. The first two expand, the others stay as typed.
  const string16 kExpand =
      u"%QUILLON_REGISTRY_TEST_VAR%\\bin;%quillon_registry_test_var%;"
      u"%NOT_SET_ANYWHERE%;100%";
  ASSERT_EQ(0,
            key.WriteValue(u"expand", kExpand.c_str(),
                           static_cast<DWORD>((kExpand.size() + 1) * 2), REG_EXPAND_SZ));
  ASSERT_EQ(0, key.WriteValue(u"long expand", kLongExpansion.c_str(),
                              static_cast<DWORD>((kLongExpansion.size() + 1) * 2),
                              REG_EXPAND_SZ));

  struct {
    const char16* name;
    LONG result;
    string16 text;
  } const kCases[] = {
      {u"dword", static_cast<LONG>(platform::kErrorCantRead), u"unchanged"},
      {u"long", static_cast<LONG>(platform::kErrorMoreData), u"unchanged"},
      {u"full", 0, kFull},
      {u"inner zero", 0, u"ab"},
      {u"expand", 0, u"/opt/games\\bin;/opt/games;%NOT_SET_ANYWHERE%;100%"},
      {u"long expand", static_cast<LONG>(platform::kErrorMoreData), u"unchanged"},
      {u"missing", static_cast<LONG>(platform::kErrorFileNotFound), u"unchanged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(UTF16ToUTF8(c.name));
    // A known starting text shows that a failed read leaves the output alone, which is what the
    // failing rows expect.
    string16 text = u"unchanged";
    EXPECT_EQ(c.result, key.ReadValue(c.name, &text));
    EXPECT_EQ(c.text, text);
  }
  unsetenv("QUILLON_REGISTRY_TEST_VAR");
}

TEST_F(RegistryTest, NumberReadsCheckTypeAndSize) {
  RegistryKey key;
  OpenTestKey(&key);
  ASSERT_EQ(0, key.WriteValue(u"bin4", "\x01\x02\x03\x04", 4, REG_BINARY));
  ASSERT_EQ(0, key.WriteValue(u"bin2", "\x01\x02", 2, REG_BINARY));
  ASSERT_EQ(0,
            key.WriteValue(u"bin8", "\x01\x02\x03\x04\x05\x06\x07\x08", 8, REG_BINARY));
  // The text 1 with its terminator is 2 units or 4 bytes, just the size of a DWORD, so only the
  // type can make ReadValueDW() refuse it.
  ASSERT_EQ(0, key.WriteValue(u"sz", u"1"));

  DWORD dword = 7;
  EXPECT_EQ(0, key.ReadValueDW(u"bin4", &dword));
  // The bytes 01 02 03 04 are read as little-endian, hence 0x04030201. REG_BINARY data is accepted
  // when its size fits exactly.
  EXPECT_EQ(0x04030201u, dword);
  dword = 7;
  // Too few bytes give kErrorCantRead and too many give kErrorMoreData, so a caller can tell them
  // apart. dword keeps its 7 through all three failures.
  EXPECT_EQ(static_cast<LONG>(platform::kErrorCantRead),
            key.ReadValueDW(u"bin2", &dword));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorMoreData),
            key.ReadValueDW(u"bin8", &dword));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorCantRead), key.ReadValueDW(u"sz", &dword));
  EXPECT_EQ(7u, dword);

  int64 qword = 7;
  EXPECT_EQ(0, key.ReadInt64(u"bin8", &qword));
  EXPECT_EQ(0x0807060504030201LL, qword);
  qword = 7;
  EXPECT_EQ(static_cast<LONG>(platform::kErrorCantRead), key.ReadInt64(u"bin4", &qword));
  EXPECT_EQ(7, qword);
}

TEST_F(RegistryTest, CreateKeyAndOpenKeyMoveTheObject) {
  RegistryKey key;
  OpenTestKey(&key);
  // Makes both missing levels and then moves key itself to grandchild, so the value below is
  // written there and not in the root key.
  ASSERT_EQ(0, key.CreateKey(u"child\\grandchild", KEY_ALL_ACCESS));
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(0, key.WriteValue(u"here", static_cast<DWORD>(1)));
  RegistryKey check(HKEY_CURRENT_USER,
                    u"Software\\QuillonRegistryTest\\Child\\Grandchild", KEY_READ);
  EXPECT_TRUE(check.ValueExists(u"here"));

  // The failed OpenKey() does not leave the object on its old key but closes it, so the next
  // CreateKey() has no base to start from and returns kErrorInvalidHandle.
  EXPECT_EQ(static_cast<LONG>(platform::kErrorFileNotFound),
            key.OpenKey(u"missing", KEY_READ));
  EXPECT_FALSE(key.Valid());
  EXPECT_EQ(static_cast<LONG>(platform::kErrorInvalidHandle),
            key.CreateKey(u"anything", KEY_READ));
  EXPECT_FALSE(key.Valid());
  OpenTestKey(&key);
  // The literal is a, two backslashes and b. The empty name between them is refused, and the
  // failure closes the key again.
  EXPECT_EQ(static_cast<LONG>(platform::kErrorBadPathName),
            key.CreateKey(u"a\\\\b", KEY_READ));
  EXPECT_FALSE(key.Valid());
}

TEST_F(RegistryTest, DeleteKeyRemovesSubkeysAndValues) {
  RegistryKey key;
  OpenTestKey(&key);
  {
    RegistryKey sub(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\gone\\deeper",
                    KEY_ALL_ACCESS);
    ASSERT_EQ(0, sub.WriteValue(u"v", u"x"));
  }
  ASSERT_EQ(0, key.DeleteKey(u"gone"));
  RegistryKey check;
  EXPECT_NE(
      0, check.Open(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\gone", KEY_READ));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorFileNotFound), key.DeleteKey(u"gone"));
  ASSERT_EQ(0, key.WriteValue(u"v", u"x"));
  EXPECT_EQ(0, key.DeleteValue(u"V"));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorFileNotFound), key.DeleteValue(u"v"));
}

TEST_F(RegistryTest, HandlesKeepTheirAccessRights) {
  RegistryKey writer;
  OpenTestKey(&writer);
  // The value has to exist first, so that the refusals below come from the access rights and not
  // from a missing value.
  ASSERT_EQ(0, writer.WriteValue(u"v", u"x"));
  RegistryKey reader(HKEY_CURRENT_USER, kRootKey, KEY_READ);
  EXPECT_EQ(static_cast<LONG>(platform::kErrorAccessDenied),
            reader.WriteValue(u"v", u"y"));
  EXPECT_EQ(static_cast<LONG>(platform::kErrorAccessDenied), reader.DeleteValue(u"v"));
  RegistryKey write_only(HKEY_CURRENT_USER, kRootKey, KEY_WRITE);
  string16 text;
  EXPECT_EQ(static_cast<LONG>(platform::kErrorAccessDenied),
            write_only.ReadValue(u"v", &text));
  EXPECT_EQ(0, write_only.WriteValue(u"v", u"z"));

  // Making a subkey needs KEY_CREATE_SUB_KEY; opening one through
  // CreateKey does not.
  RegistryKey parent(HKEY_CURRENT_USER, kRootKey, KEY_READ);
  EXPECT_EQ(static_cast<LONG>(platform::kErrorAccessDenied),
            parent.CreateKey(u"new", KEY_READ));
  RegistryKey maker(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\new", KEY_WRITE);
  ASSERT_TRUE(maker.Valid());
  // The refused CreateKey() closed parent, so it is opened again. By now maker has created the
  // subkey, and KEY_READ is enough to reach it.
  ASSERT_EQ(0, parent.Open(HKEY_CURRENT_USER, kRootKey, KEY_READ));
  EXPECT_EQ(0, parent.CreateKey(u"new", KEY_READ));
  EXPECT_TRUE(parent.Valid());
}

TEST_F(RegistryTest, AKeyDeletedBehindAHandleReportsIt) {
  RegistryKey doomed(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\doomed",
                     KEY_ALL_ACCESS);
  ASSERT_TRUE(doomed.Valid());
  RegistryKey parent;
  OpenTestKey(&parent);
  ASSERT_EQ(0, parent.DeleteKey(u"doomed"));
  const LONG kDeleted = static_cast<LONG>(platform::kErrorKeyDeleted);
  // doomed still holds its handle, so these calls must report the deletion rather than a missing
  // value or success. CreateKey() comes last because its failure closes the object.
  EXPECT_EQ(kDeleted, doomed.WriteValue(u"v", u"x"));
  string16 text;
  EXPECT_EQ(kDeleted, doomed.ReadValue(u"v", &text));
  EXPECT_EQ(kDeleted, doomed.CreateKey(u"sub", KEY_ALL_ACCESS));
}

TEST_F(RegistryTest, ValueIteratorRunsFromTheLastValueDown) {
  RegistryKey key;
  OpenTestKey(&key);
  ASSERT_EQ(0, key.WriteValue(u"first", u"1"));
  ASSERT_EQ(0, key.WriteValue(u"second", static_cast<DWORD>(2)));
  ASSERT_EQ(0, key.WriteValue(u"third", u"3"));

  string16 name;
  // Indexes start at 0 and follow the order of writing, so 1 is second, and with three values 3 is
  // the first index past the end.
  EXPECT_EQ(0, key.ReadName(1, &name));
  EXPECT_EQ(u"second", name);
  EXPECT_EQ(static_cast<LONG>(platform::kErrorNoMoreItems), key.ReadName(3, &name));

  RegistryValueIterator it(HKEY_CURRENT_USER, kRootKey);
  EXPECT_EQ(3u, it.ValueCount());
  std::vector<string16> names;
  std::vector<int> indexes;
  for (; it.Valid(); ++it) {
    names.push_back(it.Name());
    indexes.push_back(it.Index());
    if (names.back() == u"third") {
      EXPECT_EQ(REG_SZ, it.Type());
      EXPECT_EQ(string16(u"3"), it.Value());
      EXPECT_EQ(4u, it.ValueSize());
    }
    if (names.back() == u"second") {
      EXPECT_EQ(REG_DWORD, it.Type());
      EXPECT_EQ(4u, it.ValueSize());
    }
  }
  EXPECT_EQ((std::vector<string16>{u"third", u"second", u"first"}), names);
  EXPECT_EQ((std::vector<int>{2, 1, 0}), indexes);

  RegistryValueIterator missing(HKEY_CURRENT_USER, u"Software\\NoSuchKey");
  EXPECT_FALSE(missing.Valid());
  EXPECT_EQ(0u, missing.ValueCount());
}

TEST_F(RegistryTest, ValueIteratorEmptiesEntriesItCannotHold) {
  RegistryKey key;
  OpenTestKey(&key);
  const std::string kLarge(600, 'x');
  ASSERT_EQ(0, key.WriteValue(u"small", u"s"));
  ASSERT_EQ(0, key.WriteValue(u"large", kLarge.data(), 600, REG_BINARY));
  RegistryValueIterator it(HKEY_CURRENT_USER, kRootKey);
  ASSERT_TRUE(it.Valid());
  // large was written last, so the iterator meets it first. Its 600 bytes do not fit, and the
  // entry shows an empty name and size 0 while Valid() stays true, so a loop can go on to small.
  EXPECT_EQ(string16(), it.Name());
  EXPECT_EQ(0u, it.ValueSize());
  ++it;
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(string16(u"small"), it.Name());
}

TEST_F(RegistryTest, KeyIteratorListsSubkeysInReverse) {
  // The creation order b, a, C tells sorting from insertion. Subkeys sort as a, b, C without
  // regard to case, and the iterator walks that backwards; reversed creation order would give C,
  // a, b instead.
  for (const char16* name : {u"b", u"a", u"C"}) {
    RegistryKey key;
    OpenTestKey(&key);
    ASSERT_EQ(0, key.CreateKey(name, KEY_READ));
  }
  RegistryKeyIterator it(HKEY_CURRENT_USER, kRootKey);
  EXPECT_EQ(3u, it.SubkeyCount());
  std::vector<string16> names;
  for (; it.Valid(); ++it)
    names.push_back(it.Name());
  EXPECT_EQ((std::vector<string16>{u"C", u"b", u"a"}), names);
  RegistryKeyIterator missing(HKEY_CURRENT_USER, u"Software\\NoSuchKey");
  EXPECT_FALSE(missing.Valid());
}

TEST_F(RegistryTest, WatchingSeesChangesBelowTheKey) {
  RegistryKey watched;
  OpenTestKey(&watched);
  EXPECT_EQ(static_cast<LONG>(platform::kErrorInvalidHandle), watched.StopWatching());
  EXPECT_FALSE(watched.HasChanged());
  ASSERT_EQ(0, watched.StartWatching());
  EXPECT_TRUE(watched.IsWatching());
  EXPECT_FALSE(watched.HasChanged());

  // Creates a key two levels down, which must count because the watch covers the whole tree below
  // the key.
  RegistryKey other(HKEY_CURRENT_USER, u"Software\\QuillonRegistryTest\\deep\\er",
                    KEY_ALL_ACCESS);
  // The first call reports the change and uses it up, so the second is false until something else
  // changes. The two new keys are reported together.
  EXPECT_TRUE(watched.HasChanged());
  EXPECT_FALSE(watched.HasChanged());
  ASSERT_EQ(0, other.WriteValue(u"v", static_cast<DWORD>(1)));
  EXPECT_TRUE(watched.HasChanged());
  EXPECT_FALSE(watched.HasChanged());

  RegistryKey unrelated(HKEY_CURRENT_USER, u"Software\\Elsewhere", KEY_ALL_ACCESS);
  ASSERT_EQ(0, unrelated.WriteValue(u"v", static_cast<DWORD>(1)));
  EXPECT_FALSE(watched.HasChanged());

  EXPECT_EQ(0, watched.StopWatching());
  EXPECT_FALSE(watched.IsWatching());
  EXPECT_FALSE(watched.HasChanged());
}

TEST_F(RegistryTest, TheEngineKeyNamedAfterTheProgramPathWorks) {
  // The engine names its key after the host program's full path.
  const string16 kKey = u"SOFTWARE\\CRVN\\/opt/quillon/Quillon";
  {
    // Only backslashes separate key names, so the program path with its forward slashes is a
    // single name below CRVN.
    RegistryKey key(HKEY_CURRENT_USER, kKey.c_str(), KEY_WRITE);
    ASSERT_EQ(0, key.WriteValue(u"Net-Type", u"2"));
  }
  RegistryKey key(HKEY_CURRENT_USER, kKey.c_str(), KEY_READ);
  string16 net_type;
  EXPECT_EQ(0, key.ReadValue(u"Net-Type", &net_type));
  EXPECT_EQ(u"2", net_type);
}

TEST_F(RegistryTest, TheDesktopProgramsValuesAreKept) {
  // The start-with-the-system command under the Run key.
  const char16 kRun[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const string16 kCommand = u"\"/opt/quillon/Quillon\" /silent";
  {
    RegistryKey run(HKEY_CURRENT_USER, kRun, KEY_ALL_ACCESS);
    ASSERT_EQ(0, run.WriteValue(u"Quillon", kCommand.c_str()));
  }
  RegistryKey run(HKEY_CURRENT_USER, kRun, KEY_READ);
  string16 command;
  EXPECT_EQ(0, run.ReadValue(u"Quillon", &command));
  EXPECT_EQ(kCommand, command);

  // The network type, an integer: a string read of it fails, which the
  // engine treats as no value.
  RegistryKey settings(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN\\Quillon.exe", KEY_ALL_ACCESS);
  ASSERT_EQ(0, settings.WriteValue(u"Net-Type", static_cast<DWORD>(7)));
  DWORD net_type = 0;
  EXPECT_EQ(0, settings.ReadValueDW(u"Net-Type", &net_type));
  EXPECT_EQ(7u, net_type);
  string16 text;
  EXPECT_EQ(static_cast<LONG>(platform::kErrorCantRead),
            settings.ReadValue(u"Net-Type", &text));

  // A launcher path as the key's default value, read with a null name.
  RegistryKey launcher(HKEY_CURRENT_USER, u"Software\\CRVN\\.game\\Launcher",
                       KEY_ALL_ACCESS);
  ASSERT_EQ(0, launcher.WriteValue(nullptr, u"\"/opt/game/launcher\""));
  EXPECT_EQ(0, launcher.ReadValue(nullptr, &text));
  EXPECT_EQ(u"\"/opt/game/launcher\"", text);
}

TEST_F(RegistryTest, WhatAnotherProcessWritesIsReadAtOnce) {
  // Opened once and kept open over all rounds, so a handle that held on to old data would fail
  // from the second round on.
  RegistryKey reader(HKEY_CURRENT_USER, kRootKey, KEY_READ);
  ASSERT_TRUE(reader.Valid());
  for (DWORD round = 1; round <= 3; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RegistryKey key(HKEY_CURRENT_USER, kRootKey, KEY_SET_VALUE);
      // _exit() skips the exit handlers the child inherited from the test program, and the exit
      // code carries the result of the write back to the parent.
      _exit(key.WriteValue(u"round", round) == 0 ? 0 : 1);
    }
    int status = 0;
    // The child must have ended before the read below, or the value of the previous round could
    // still be there.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DWORD value = 0;
    EXPECT_EQ(0, reader.ReadValueDW(u"round", &value));
    EXPECT_EQ(round, value);
  }
}

TEST_F(RegistryTest, LocalMachineIsASeparateTreeOfTheSameStore) {
  RegistryKey machine(HKEY_LOCAL_MACHINE, u"Software\\QuillonRegistryTest",
                      KEY_ALL_ACCESS);
  ASSERT_EQ(0, machine.WriteValue(u"where", u"machine"));
  RegistryKey user;
  OpenTestKey(&user);
  // If the two roots shared one tree, the value just written under the same path would show up
  // here.
  EXPECT_FALSE(user.ValueExists(u"where"));
}

}  // namespace
}  // namespace win
}  // namespace base
