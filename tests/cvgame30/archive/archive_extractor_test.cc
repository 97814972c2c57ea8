// CArchiveExtractor over archives made here: libarchive's writer for zip, 7z
// and tar, our own RAR 4 writer, one 7z without item names and one whose
// header asks for more memory than there is.
#include "cvgame30/archive/archive_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf_string_conversions.h"
#include "cvgame30/archive/extract_progress.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/killed_extraction.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/rar4_writer.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

// libarchive sizes buffers from what a header says and takes a failed
// malloc as a damaged archive; under the address sanitizer an oversized
// request must fail too, as in a normal build, instead of ending the program.
#if defined(QUILLON_ADDRESS_SANITIZER)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

const time_t kEntryTime = 1000000000;  // 2001-09-09 01:46:40 UTC

enum class Kind { kFile, kFolder, kSymlink, kCharDevice, kFifo, kHardlink };

struct Item {
  std::string name;  // UTF-8
  std::string data;
  Kind kind = Kind::kFile;
  mode_t perm = 0644;
  std::string link;  // the target of a link
};

Item File(const std::string& name, const std::string& data, mode_t perm = 0644) {
  return Item{name, data, Kind::kFile, perm, ""};
}

Item Folder(const std::string& name) {
  return Item{name, "", Kind::kFolder, 0755, ""};
}

Item Link(const std::string& name, Kind kind, const std::string& target) {
  return Item{name, "", kind, 0777, target};
}

enum class Writer {
  kZipStored,
  kZipDeflated,
  kZipEncrypted,
  kZipCp936,     // names in CP936, without the UTF-8 flag
  kZipRawNames,  // names as given, without the UTF-8 flag
  kSevenZip,
  kSevenZipStored,
  kTar,
  kTarCp936,
};

// Sets the calling thread's character type for its lifetime.
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(const char* name)
      : locale_(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))),
        previous_(uselocale(locale_)) {}
  ~ScopedThreadLocale() {
    uselocale(previous_);
    freelocale(locale_);
  }

 private:
  locale_t locale_;
  locale_t previous_;
};

la_ssize_t AppendToString(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// |items| as an archive written by libarchive.
std::string WriteArchive(Writer writer, const std::vector<Item>& items) {
  ScopedThreadLocale utf8(writer == Writer::kZipRawNames ? "C" : "C.UTF-8");
  archive* a = archive_write_new();
  switch (writer) {
    case Writer::kZipStored:
    case Writer::kZipDeflated:
    case Writer::kZipEncrypted:
    case Writer::kZipCp936:
    case Writer::kZipRawNames:
      archive_write_set_format_zip(a);
      break;
    case Writer::kSevenZip:
    case Writer::kSevenZipStored:
      archive_write_set_format_7zip(a);
      break;
    case Writer::kTar:
      archive_write_set_format_pax_restricted(a);
      break;
    case Writer::kTarCp936:
      archive_write_set_format_ustar(a);
      break;
  }
  const char* options = "";
  switch (writer) {
    case Writer::kZipStored:
    case Writer::kZipRawNames:
      options = "zip:compression=store";
      break;
    case Writer::kZipDeflated:
      options = "zip:compression=deflate";
      break;
    case Writer::kZipEncrypted:
      options = "zip:encryption=zipcrypt";
      archive_write_set_passphrase(a, "secret");
      break;
    case Writer::kZipCp936:
      options = "zip:compression=store,zip:hdrcharset=CP936";
      break;
    case Writer::kSevenZip:
      options = "7zip:compression=lzma2";
      break;
    case Writer::kSevenZipStored:
      options = "7zip:compression=store";
      break;
    case Writer::kTar:
      break;
    case Writer::kTarCp936:
      options = "ustar:hdrcharset=CP936";
      break;
  }
  EXPECT_EQ(ARCHIVE_OK, archive_write_set_options(a, options)) << archive_error_string(a);
  std::string bytes;
  archive_write_open(a, &bytes, nullptr, AppendToString, nullptr);
  for (const Item& item : items) {
    archive_entry* entry = archive_entry_new();
    if (writer == Writer::kZipRawNames)
      archive_entry_set_pathname(entry, item.name.c_str());
    else
      archive_entry_set_pathname_utf8(entry, item.name.c_str());
    archive_entry_set_mtime(entry, kEntryTime, 0);
    archive_entry_set_perm(entry, item.perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
    switch (item.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        break;
      case Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink_utf8(entry, item.link.c_str());
        break;
      case Kind::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink_utf8(entry, item.link.c_str());
        break;
    }
    EXPECT_EQ(ARCHIVE_OK, archive_write_header(a, entry))
        << item.name << ": " << archive_error_string(a);
    if (!item.data.empty()) {
      EXPECT_EQ(static_cast<la_ssize_t>(item.data.size()),
                archive_write_data(a, item.data.data(), item.data.size()));
    }
    archive_entry_free(entry);
  }
  EXPECT_EQ(ARCHIVE_OK, archive_write_close(a)) << archive_error_string(a);
  archive_write_free(a);
  return bytes;
}

std::vector<test::Rar4Item> Rar4Items(const std::vector<Item>& items) {
  std::vector<test::Rar4Item> rar;
  for (const Item& item : items)
    rar.push_back(
        {item.name, item.data, item.kind == Kind::kFolder, (item.perm & 0222) == 0});
  return rar;
}

// Records what the extraction reported, paths in UTF-8.
class RecordingNotifier : public IExtractNotifer {
 public:
  void SetTotalSize(uint64_t total_size) override { totals.push_back(total_size); }
  void SetCompletedSize(uint64_t completed_size) override {
    completed.push_back(completed_size);
  }
  void SetCurrentFile(const base::char16* full_path) override {
    files.push_back(base::UTF16ToUTF8(full_path));
  }

  size_t calls() const { return totals.size() + completed.size() + files.size(); }

  std::vector<uint64_t> totals;
  std::vector<uint64_t> completed;
  std::vector<std::string> files;
};

// The tree below |root|, sorted: "name" for a file, "name/" for a folder,
// "name@" for a link, "name?" for anything else.
void ListTree(const std::string& root,
              const std::string& prefix,
              std::vector<std::string>* out) {
  DIR* dir = opendir(root.c_str());
  if (!dir)
    return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st;
    if (lstat((root + "/" + name).c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(prefix + name + "/");
      ListTree(root + "/" + name, prefix + name + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      out->push_back(prefix + name + "@");
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(prefix + name);
    } else {
      out->push_back(prefix + name + "?");
    }
  }
  closedir(dir);
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> tree;
  ListTree(root, "", &tree);
  std::sort(tree.begin(), tree.end());
  return tree;
}

class ArchiveExtractorTest : public testing::Test {
 protected:
  void SetUp() override { previous_umask_ = umask(022); }
  void TearDown() override { umask(previous_umask_); }

  // Writes |bytes| as the archive |name| in the temporary folder.
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = temp_.Child(name);
    EXPECT_TRUE(test::WriteFile(path, bytes));
    return path;
  }

  bool Extract(const std::string& archive,
               const std::string& destination,
               IExtractNotifer* notifier) {
    CArchiveExtractor extractor;
    return extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                             base::UTF8ToUTF16(destination).c_str(), notifier);
  }

  std::string dest() const { return temp_.Child("dest"); }

  test::ScopedTempFolder temp_;
  mode_t previous_umask_ = 0;
};

// The common case in every format: folders from "\" and "/", a Chinese name,
// an explicit folder; the notifier gets the total of the file sizes (the
// archive's size for a solid RAR), a last report equal to it, and the full
// path of every item.
TEST_F(ArchiveExtractorTest, ExtractsEveryFormat) {
  const std::vector<Item> items = {File("a\\b\\c.txt", "hello world\n"),
                                   File("top.txt", std::string(300000, 'x')),
                                   File("\xe4\xb8\xad.txt", "zhong\n"), Folder("empty/"),
                                   File("d/e.bin", std::string("\0\1\2\3", 4))};
  const uint64_t file_bytes = 12 + 300000 + 6 + 4;
  struct Case {
    const char* name;
    std::string bytes;
    bool solid_rar;
  };
  const Case cases[] = {
      {"stored.zip", WriteArchive(Writer::kZipStored, items), false},
      {"deflated.zip", WriteArchive(Writer::kZipDeflated, items), false},
      {"lzma2.7z", WriteArchive(Writer::kSevenZip, items), false},
      {"stored.7z", WriteArchive(Writer::kSevenZipStored, items), false},
      {"pax.tar", WriteArchive(Writer::kTar, items), false},
      {"stored.rar", test::Rar4Archive(Rar4Items(items)), false},
      {"solid.rar", test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kYes), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = Put(c.name, c.bytes);
    const std::string destination = temp_.Child(std::string("dest-") + c.name);
    RecordingNotifier notifier;
    EXPECT_TRUE(Extract(archive, destination, &notifier));
    EXPECT_EQ((std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "d/", "d/e.bin",
                                        "empty/", "top.txt", "\xe4\xb8\xad.txt"}),
              Tree(destination));
    EXPECT_EQ("hello world\n", test::ReadFile(destination + "/a/b/c.txt"));
    EXPECT_EQ(std::string(300000, 'x'), test::ReadFile(destination + "/top.txt"));
    EXPECT_EQ(std::string("\0\1\2\3", 4), test::ReadFile(destination + "/d/e.bin"));
    const uint64_t total = c.solid_rar ? c.bytes.size() : file_bytes;
    EXPECT_EQ(std::vector<uint64_t>{total}, notifier.totals);
    ASSERT_FALSE(notifier.completed.empty());
    EXPECT_EQ(total, notifier.completed.back());
    EXPECT_TRUE(std::is_sorted(notifier.completed.begin(), notifier.completed.end()));
    EXPECT_NE(notifier.files.end(),
              std::find(notifier.files.begin(), notifier.files.end(),
                        destination + "/a/b/c.txt"));
    EXPECT_NE(
        notifier.files.end(),
        std::find(notifier.files.begin(), notifier.files.end(), destination + "/empty"));
  }
}

// The extension alone chooses the format, ignoring case; anything else fails
// before the notifier hears of it and before the destination is made.
TEST_F(ArchiveExtractorTest, ChoosesTheFormatByTheExtension) {
  const std::string zip = WriteArchive(Writer::kZipStored, {File("f.txt", "f")});
  const std::string tar = WriteArchive(Writer::kTar, {File("f.txt", "f")});
  const std::string seven_zip = WriteArchive(Writer::kSevenZip, {File("f.txt", "f")});
  const std::string rar5 = std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(64, '\0');
  struct Case {
    const char* name;
    const std::string& bytes;
    bool extracted;
  };
  const Case cases[] = {
      {"X.ZIP", zip, true},      {"x.Tar", tar, true},     {"x.7Z", seven_zip, true},
      {"x.exe", zip, false},     {"x", zip, false},        {"x.zip.bak", zip, false},
      {"zip", zip, false},       {"x.tar", zip, false},    {"x.7z", zip, false},
      {"x.rar", zip, false},     {"x.zip", tar, false},    {"x.zip", seven_zip, false},
      {"rar5.rar", rar5, false}, {"empty.zip", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(dest());
    const std::string archive = Put(c.name, c.bytes);
    RecordingNotifier notifier;
    EXPECT_EQ(c.extracted, Extract(archive, dest(), &notifier));
    if (c.extracted) {
      EXPECT_EQ("f", test::ReadFile(dest() + "/f.txt"));
    } else {
      EXPECT_EQ(0u, notifier.calls());
      EXPECT_NE(0, access(dest().c_str(), F_OK));
    }
    unlink(archive.c_str());
  }
  RecordingNotifier notifier;
  EXPECT_FALSE(Extract(temp_.Child("missing.zip"), dest(), &notifier));
  EXPECT_EQ(0u, notifier.calls());
  EXPECT_FALSE(Extract(temp_.path(), dest(), &notifier));
  EXPECT_EQ(0u, notifier.calls());
}

// "a\b\c.txt" lands in a/b/c.txt over a read-only file of that name, with the
// item's time and mode; its access time is not the item's.
TEST_F(ArchiveExtractorTest, ReplacesAReadOnlyFileWithTheItemsTimeAndMode) {
  ASSERT_EQ(0, mkdir(dest().c_str(), 0755));
  ASSERT_EQ(0, mkdir((dest() + "/a").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dest() + "/a/b").c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(dest() + "/a/b/c.txt", "old and longer contents"));
  ASSERT_EQ(0, chmod((dest() + "/a/b/c.txt").c_str(), 0444));
  const std::string archive = Put(
      "x.zip", WriteArchive(Writer::kZipDeflated,
                            {File("a\\b\\c.txt", "new", 0644), File("ro.txt", "r", 0444),
                             File("run.sh", "#!/bin/sh\n", 06755)}));
  RecordingNotifier notifier;
  EXPECT_TRUE(Extract(archive, dest(), &notifier));
  EXPECT_EQ("new", test::ReadFile(dest() + "/a/b/c.txt"));
  EXPECT_EQ((std::vector<std::string>{dest() + "/a/b/c.txt", dest() + "/ro.txt",
                                      dest() + "/run.sh"}),
            notifier.files);
  struct Expected {
    const char* name;
    mode_t mode;
  };
  for (const Expected& e : {Expected{"a/b/c.txt", 0644}, Expected{"ro.txt", 0444},
                            Expected{"run.sh", 0755}}) {
    SCOPED_TRACE(e.name);
    struct stat st;
    ASSERT_EQ(0, stat((dest() + "/" + e.name).c_str(), &st));
    EXPECT_EQ(e.mode, st.st_mode & 07777);
    EXPECT_EQ(kEntryTime, st.st_mtime);
    EXPECT_NE(kEntryTime, st.st_atime);
  }
}

TEST_F(ArchiveExtractorTest, CreatesOnlyTheLastFolderOfTheDestination) {
  const std::string archive =
      Put("x.zip", WriteArchive(Writer::kZipStored, {File("f", "f")}));
  RecordingNotifier notifier;
  EXPECT_FALSE(Extract(archive, temp_.Child("missing/dest"), &notifier));
  EXPECT_NE(0, access(temp_.Child("missing").c_str(), F_OK));
  ASSERT_TRUE(test::WriteFile(dest(), "a file"));
  EXPECT_FALSE(Extract(archive, dest(), &notifier));
  EXPECT_TRUE(Extract(archive, temp_.Child("new/"), &notifier));
  EXPECT_EQ("f", test::ReadFile(temp_.Child("new/f")));
}

TEST_F(ArchiveExtractorTest, FailsOnAnEncryptedArchive) {
  const std::string archive = Put(
      "x.zip", WriteArchive(Writer::kZipEncrypted, {File("f.txt", "secret contents")}));
  RecordingNotifier notifier;
  EXPECT_FALSE(Extract(archive, dest(), &notifier));
  EXPECT_EQ(std::vector<std::string>{}, Tree(dest()));
}

// 7-Zip stores a stream read from standard input without a name (and with
// the mode of a pipe): it becomes the file "[Content]".
TEST_F(ArchiveExtractorTest, NamesAnUnnamedItemContent) {
  RecordingNotifier notifier;
  EXPECT_TRUE(Extract(ARCHIVE_TEST_DATA "/unnamed.7z", dest(), &notifier));
  EXPECT_EQ(std::vector<std::string>{"[Content]"}, Tree(dest()));
  EXPECT_EQ("the one stream of an archive without names\n",
            test::ReadFile(dest() + "/[Content]"));
  EXPECT_EQ(std::vector<std::string>{dest() + "/[Content]"}, notifier.files);
}

// Zip, tar and RAR 4 names without the UTF-8 or Unicode flag are CP936,
// whatever the process's locale; 7z names are Unicode.
TEST_F(ArchiveExtractorTest, ReadsCp936AndUnicodeNamesInAnyLocale) {
  const std::vector<Item> items = {File("\xe4\xb8\xad.txt", "zhong")};
  struct Archive {
    const char* name;
    std::string bytes;
  };
  const Archive archives[] = {
      {"gbk.zip", WriteArchive(Writer::kZipCp936, items)},
      {"gbk.tar", WriteArchive(Writer::kTarCp936, items)},
      {"utf8.zip", WriteArchive(Writer::kZipStored, items)},
      {"pax.tar", WriteArchive(Writer::kTar, items)},
      {"x.7z", WriteArchive(Writer::kSevenZip, items)},
      {"x.rar", test::Rar4Archive(Rar4Items(items))},
      {"gbk.rar", test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kNo,
                                    test::Rar4Names::kCp936)},
  };
  // The CP936 bytes of the name, with no UTF-8 or Unicode flag.
  EXPECT_NE(std::string::npos, archives[0].bytes.find("\xd6\xd0.txt"));
  EXPECT_NE(std::string::npos, archives[6].bytes.find("\xd6\xd0.txt"));
  for (const char* locale : {"C", "C.UTF-8"}) {
    ScopedThreadLocale scoped_locale(locale);
    for (const Archive& a : archives) {
      SCOPED_TRACE(std::string(a.name) + " in " + locale);
      test::RemoveTree(dest());
      RecordingNotifier notifier;
      EXPECT_TRUE(Extract(Put(a.name, a.bytes), dest(), &notifier));
      EXPECT_EQ(std::vector<std::string>{"\xe4\xb8\xad.txt"}, Tree(dest()));
      EXPECT_EQ(std::vector<std::string>{dest() + "/\xe4\xb8\xad.txt"}, notifier.files);
    }
  }
}

// A name that is no CP936 text fails its item: it is not taken for an
// unnamed one.
TEST_F(ArchiveExtractorTest, FailsAnItemWhoseNameCannotBeConverted) {
  const std::string archive =
      Put("x.zip", WriteArchive(Writer::kZipRawNames,
                                {File("\xff\xff.txt", "bad"), File("good.txt", "good")}));
  RecordingNotifier notifier;
  EXPECT_FALSE(Extract(archive, dest(), &notifier));
  EXPECT_EQ(std::vector<std::string>{"good.txt"}, Tree(dest()));
}

// Items that would leave the destination are refused; the others are
// extracted; nothing appears outside; the extraction fails.
TEST_F(ArchiveExtractorTest, RefusesItemsOutsideTheDestination) {
  const std::vector<Item> items = {
      File("../evil.txt", "evil"),     File("/abs.txt", "abs"),
      File("C:drive.txt", "drive"),    File("c:\\windows.txt", "drive"),
      File("a/../../up.txt", "up"),    File("..\\back.txt", "back"),
      File("ok/inside.txt", "inside"), File("./dot.txt", "dot"),
  };
  for (Writer writer : {Writer::kZipStored, Writer::kTar, Writer::kSevenZip}) {
    SCOPED_TRACE(static_cast<int>(writer));
    test::ScopedTempFolder outer;
    const std::string destination = outer.Child("dest");
    const std::string name = writer == Writer::kTar        ? "x.tar"
                             : writer == Writer::kSevenZip ? "x.7z"
                                                           : "x.zip";
    ASSERT_TRUE(test::WriteFile(outer.Child(name), WriteArchive(writer, items)));
    RecordingNotifier notifier;
    EXPECT_FALSE(Extract(outer.Child(name), destination, &notifier));
    EXPECT_EQ((std::vector<std::string>{"dest/", "dest/dot.txt", "dest/ok/",
                                        "dest/ok/inside.txt", name}),
              Tree(outer.path()));
    EXPECT_EQ((std::vector<std::string>{destination + "/ok/inside.txt",
                                        destination + "/dot.txt"}),
              notifier.files);
  }
  EXPECT_NE(0, access("/abs.txt", F_OK));
}

// A damaged item fails the extraction once the others are extracted.
TEST_F(ArchiveExtractorTest, FailsADamagedItemAndExtractsTheRest) {
  // Bytes that do not compress, so that every format stores them nearly as
  // they are.
  std::string damaged(100000, '\0');
  uint32_t state = 1;
  for (char& c : damaged) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const std::vector<Item> items = {
      File("first.txt", "first"), File("damaged.bin", damaged), File("last.txt", "last")};
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"stored.zip", WriteArchive(Writer::kZipStored, items)},
      {"deflated.zip", WriteArchive(Writer::kZipDeflated, items)},
      {"stored.7z", WriteArchive(Writer::kSevenZipStored, items)},
      {"lzma2.7z", WriteArchive(Writer::kSevenZip, items)},
      {"stored.rar", test::Rar4Archive(Rar4Items(items))},
      {"solid.rar", test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kYes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    const size_t data = bytes.find(damaged.substr(40000, 100));
    ASSERT_NE(std::string::npos, data);
    bytes[data] ^= 0x01;
    test::RemoveTree(dest());
    RecordingNotifier notifier;
    EXPECT_FALSE(Extract(Put(c.name, bytes), dest(), &notifier));
    EXPECT_EQ("first", test::ReadFile(dest() + "/first.txt"));
    EXPECT_EQ("last", test::ReadFile(dest() + "/last.txt"));
  }
}

// A 7z whose header gives a BCJ2 sub-stream 2^56 bytes (made with 7-Zip,
// the size then patched): libarchive asks malloc for that much, which fails,
// and so does the extraction, with nothing left behind but the empty item.
TEST_F(ArchiveExtractorTest, FailsAnArchiveWhoseHeaderAsksForTooMuchMemory) {
  RecordingNotifier notifier;
  EXPECT_FALSE(
      Extract(ARCHIVE_TEST_DATA "/bcj2_stream_of_2_pow_56_bytes.7z", dest(), &notifier));
  for (const std::string& name : Tree(dest()))
    EXPECT_EQ("", test::ReadFile(dest() + "/" + name)) << name;
}

// Links and devices are skipped, not followed: a file "through" a skipped
// link lands in a plain folder; a pipe is an empty file.
TEST_F(ArchiveExtractorTest, SkipsLinksAndDevices) {
  test::ScopedTempFolder outside;
  const std::vector<Item> items = {
      Link("link", Kind::kSymlink, outside.path()),
      File("link/through.txt", "inside"),
      Link("hard", Kind::kHardlink, "link/through.txt"),
      Link("null", Kind::kCharDevice, ""),
      Item{"pipe", "", Kind::kFifo, 0644, ""},
  };
  for (Writer writer : {Writer::kTar, Writer::kZipStored}) {
    SCOPED_TRACE(static_cast<int>(writer));
    test::RemoveTree(dest());
    std::vector<Item> written = items;
    if (writer == Writer::kZipStored)
      written.resize(2);  // zip has no hard links, devices or pipes
    const std::string archive =
        Put(writer == Writer::kTar ? "x.tar" : "x.zip", WriteArchive(writer, written));
    RecordingNotifier notifier;
    EXPECT_TRUE(Extract(archive, dest(), &notifier));
    std::vector<std::string> expected = {"link/", "link/through.txt"};
    if (writer == Writer::kTar)
      expected.insert(expected.begin() + 2, "pipe");
    EXPECT_EQ(expected, Tree(dest()));
    EXPECT_EQ(std::vector<std::string>{}, Tree(outside.path()));
  }
}

// Links already inside the destination are never followed: a folder that is
// a link fails its items, a file that is a link is replaced, not written
// through.
TEST_F(ArchiveExtractorTest, NeverFollowsALinkInTheDestination) {
  test::ScopedTempFolder outside;
  ASSERT_TRUE(test::WriteFile(outside.Child("target.txt"), "untouched"));
  ASSERT_EQ(0, mkdir(dest().c_str(), 0755));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dest() + "/folder").c_str()));
  ASSERT_EQ(0,
            symlink(outside.Child("target.txt").c_str(), (dest() + "/file.txt").c_str()));
  const std::string archive =
      Put("x.zip", WriteArchive(Writer::kZipStored, {File("folder/new.txt", "new"),
                                                     File("file.txt", "replaced"),
                                                     File("other.txt", "other")}));
  RecordingNotifier notifier;
  EXPECT_FALSE(Extract(archive, dest(), &notifier));
  EXPECT_EQ(std::vector<std::string>{"target.txt"}, Tree(outside.path()));
  EXPECT_EQ("untouched", test::ReadFile(outside.Child("target.txt")));
  EXPECT_EQ((std::vector<std::string>{"file.txt", "folder@", "other.txt"}), Tree(dest()));
  EXPECT_EQ("replaced", test::ReadFile(dest() + "/file.txt"));
}

// Many items: the completed sizes only grow and end at the total.
TEST_F(ArchiveExtractorTest, ReportsTheTotalLast) {
  std::vector<Item> items;
  uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    items.push_back(File("f" + std::to_string(i), std::string(1000 + i * 37, 'p')));
    total += 1000 + i * 37;
  }
  RecordingNotifier notifier;
  EXPECT_TRUE(
      Extract(Put("x.7z", WriteArchive(Writer::kSevenZip, items)), dest(), &notifier));
  EXPECT_EQ(std::vector<uint64_t>{total}, notifier.totals);
  ASSERT_FALSE(notifier.completed.empty());
  EXPECT_EQ(total, notifier.completed.back());
  EXPECT_TRUE(std::is_sorted(notifier.completed.begin(), notifier.completed.end()));
  EXPECT_EQ(200u, notifier.files.size());
}

TEST_F(ArchiveExtractorTest, WorksWithoutANotifier) {
  EXPECT_TRUE(Extract(Put("x.tar", WriteArchive(Writer::kTar, {File("f", "f")})), dest(),
                      nullptr));
  EXPECT_EQ("f", test::ReadFile(dest() + "/f"));
}

}  // namespace

namespace {

// A notifier that raises the stop flag when the extraction takes up the
// item |at| (a path below the destination).
class StoppingNotifier : public RecordingNotifier {
 public:
  explicit StoppingNotifier(std::string at) : at_(std::move(at)) {}
  void SetCurrentFile(const base::char16* full_path) override {
    RecordingNotifier::SetCurrentFile(full_path);
    if (files.back().size() >= at_.size() &&
        files.back().compare(files.back().size() - at_.size(), at_.size(), at_) == 0)
      stop = true;
  }
  std::atomic<bool> stop{false};

 private:
  const std::string at_;
};

}  // namespace

// The stop flag is read before every item and inside each one: the item
// being written is removed, what came before stays, the result says
// stopped, and the bar ends where it stopped.
TEST_F(ArchiveExtractorTest, StopsAtTheNextBlockAndRemovesThePartlyWrittenItem) {
  const std::vector<Item> items = {File("first.txt", "first"),
                                   File("big.bin", std::string(3 << 20, 'b')),
                                   File("last.txt", "last")};
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"x.zip", WriteArchive(Writer::kZipDeflated, items)},
      {"x.7z", WriteArchive(Writer::kSevenZip, items)},
      {"x.tar", WriteArchive(Writer::kTar, items)},
      {"x.rar", test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kYes)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(dest());
    StoppingNotifier notifier("/big.bin");
    CArchiveExtractor extractor;
    EXPECT_FALSE(extractor.Extract(base::UTF8ToUTF16(Put(c.name, c.bytes)).c_str(),
                                   base::UTF8ToUTF16(dest()).c_str(), &notifier,
                                   &notifier.stop));
    EXPECT_EQ(ExtractResult::kStopped, extractor.result());
    EXPECT_EQ(std::vector<std::string>{"first.txt"}, Tree(dest()));
    EXPECT_EQ(2u, notifier.files.size());
  }
}

// What the headers say must fit the free space before anything is written;
// where they say nothing (a solid RAR), the bytes written may not pass it.
TEST_F(ArchiveExtractorTest, EndsWithNoSpaceWhenTheItemsWouldNotFit) {
  const std::vector<Item> items = {File("first.txt", "first"),
                                   File("big.bin", std::string(300000, 'b'))};
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> tree;
  } kCases[] = {
      {"x.zip", WriteArchive(Writer::kZipStored, items), {}},
      {"x.7z", WriteArchive(Writer::kSevenZip, items), {}},
      {"x.tar", WriteArchive(Writer::kTar, items), {}},
      {"solid.rar",
       test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kYes),
       {"first.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(dest());
    CArchiveExtractor extractor([](int) { return uint64_t{100000}; });
    RecordingNotifier notifier;
    EXPECT_FALSE(extractor.Extract(base::UTF8ToUTF16(Put(c.name, c.bytes)).c_str(),
                                   base::UTF8ToUTF16(dest()).c_str(), &notifier));
    EXPECT_EQ(ExtractResult::kNoSpace, extractor.result());
    EXPECT_EQ(c.tree, Tree(dest()));
  }
}

// A folder its user cannot write in ends the extraction at its first item,
// as not writable; a damaged archive as damaged.
TEST_F(ArchiveExtractorTest, SaysWhyItFailed) {
  const std::vector<Item> items = {File("a.txt", "a"), File("b.txt", "b")};
  const std::string archive = Put("x.zip", WriteArchive(Writer::kZipStored, items));
  const std::string locked = temp_.Child("locked");
  ASSERT_EQ(0, mkdir(locked.c_str(), 0555));
  ASSERT_EQ(0, chmod(temp_.path().c_str(), 0755));
  auto extract = [&](const std::string& from, const std::string& to, size_t* items_seen) {
    CArchiveExtractor extractor;
    RecordingNotifier notifier;
    extractor.Extract(base::UTF8ToUTF16(from).c_str(), base::UTF8ToUTF16(to).c_str(),
                      &notifier);
    *items_seen = notifier.files.size();
    return extractor.result();
  };
  // Permissions do not bind root: the locked folder is tried as nobody.
  const pid_t pid = fork();
  ASSERT_LE(0, pid);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(100);
    size_t seen = 0;
    const ExtractResult result = extract(archive, locked, &seen);
    _exit(result == ExtractResult::kNotWritable && seen == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  size_t seen = 0;
  EXPECT_EQ(ExtractResult::kDamaged,
            extract(Put("bad.zip", "not an archive"), dest(), &seen));
  EXPECT_EQ(ExtractResult::kDone, extract(archive, dest(), &seen));
}

namespace {

// |size| bytes that do not compress, different for each |seed|.
std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The names of the files an extraction left under a temporary name.
std::vector<std::string> TempFiles(const std::vector<std::string>& tree) {
  std::vector<std::string> temp;
  for (const std::string& name : tree) {
    const size_t slash = name.rfind('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.size() > 5 && leaf[0] == '.' &&
        leaf.compare(leaf.size() - 5, 5, ".part") == 0) {
      temp.push_back(name);
    }
  }
  return temp;
}

}  // namespace

// A retry into the folder of a stopped extraction, and a reinstall over a
// whole copy, need only the space of what is still missing: the files that
// the items replace give their bytes back. Less than that still ends with
// no space, before anything is written where the headers give the sizes.
TEST_F(ArchiveExtractorTest, ARetryNeedsOnlyTheSpaceOfWhatIsMissing) {
  const uint64_t kItem = 300000;
  const std::vector<Item> items = {
      File("a.bin", Noise(kItem, 1)), File("b.bin", Noise(kItem, 2)),
      File("c.bin", Noise(kItem, 3)), File("d.bin", Noise(kItem, 4))};
  enum class Before { kStoppedAtC, kWholeCopy };
  const struct {
    const char* name;
    std::string bytes;
    bool solid_rar;
  } kArchives[] = {
      {"x.zip", WriteArchive(Writer::kZipDeflated, items), false},
      {"x.7z", WriteArchive(Writer::kSevenZip, items), false},
      {"x.tar", WriteArchive(Writer::kTar, items), false},
      {"solid.rar", test::Rar4Archive(Rar4Items(items), test::Rar4Solid::kYes), true},
  };
  const struct {
    const char* name;
    Before before;
    uint64_t free_space;
    ExtractResult result;
  } kCases[] = {
      // Stopped with a and b whole: c and d (600000) are missing.
      {"retry, room for the missing", Before::kStoppedAtC, 2 * kItem + 1000,
       ExtractResult::kDone},
      {"retry, less than the missing", Before::kStoppedAtC, 2 * kItem - 1000,
       ExtractResult::kNoSpace},
      // Every item replaces its file: one item's size at a time.
      {"reinstall over a whole copy", Before::kWholeCopy, kItem + 1000,
       ExtractResult::kDone},
      {"reinstall, less than one item", Before::kWholeCopy, kItem - 1000,
       ExtractResult::kNoSpace},
  };
  for (const auto& a : kArchives) {
    const std::string archive = Put(a.name, a.bytes);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(a.name) + ": " + c.name);
      test::RemoveTree(dest());
      if (c.before == Before::kStoppedAtC) {
        StoppingNotifier notifier("/c.bin");
        CArchiveExtractor extractor;
        ASSERT_FALSE(extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                                       base::UTF8ToUTF16(dest()).c_str(), &notifier,
                                       &notifier.stop));
        ASSERT_EQ(ExtractResult::kStopped, extractor.result());
        ASSERT_EQ((std::vector<std::string>{"a.bin", "b.bin"}), Tree(dest()));
      } else {
        ASSERT_TRUE(Extract(archive, dest(), nullptr));
      }
      const std::vector<std::string> tree_before = Tree(dest());
      CArchiveExtractor extractor([&](int) { return c.free_space; });
      RecordingNotifier notifier;
      EXPECT_EQ(c.result == ExtractResult::kDone,
                extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                                  base::UTF8ToUTF16(dest()).c_str(), &notifier));
      EXPECT_EQ(c.result, extractor.result());
      const std::vector<std::string> tree = Tree(dest());
      EXPECT_EQ(std::vector<std::string>{}, TempFiles(tree));
      if (c.result == ExtractResult::kDone) {
        EXPECT_EQ((std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin"}), tree);
      } else if (!a.solid_rar) {
        // Refused up front: nothing was written.
        EXPECT_TRUE(notifier.files.empty());
        EXPECT_EQ(tree_before, tree);
      }
      // Whatever is there is whole.
      for (const std::string& name : tree) {
        SCOPED_TRACE(name);
        const size_t index = static_cast<size_t>(name[0] - 'a');
        ASSERT_LT(index, items.size());
        EXPECT_TRUE(test::ReadFile(dest() + "/" + name) == items[index].data);
      }
    }
  }
}

// A process killed while it writes an item leaves no item under its name
// with part of its bytes: the whole items before it are there, the cut one
// only under its temporary name, and a later extraction into the same
// folder completes it.
TEST_F(ArchiveExtractorTest, AKilledExtractionLeavesNoCutFileUnderItsName) {
  const std::string first = "first";
  const std::string big = Noise(3 << 20, 7);
  const std::vector<Item> items = {File("first.txt", first), File("data/big.bin", big),
                                   File("last.txt", "last")};
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"x.tar", WriteArchive(Writer::kTar, items)},
      {"x.zip", WriteArchive(Writer::kZipDeflated, items)},
      {"x.7z", WriteArchive(Writer::kSevenZipStored, items)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::RemoveTree(dest());
    const std::string archive = Put(c.name, c.bytes);
    ASSERT_TRUE(test::KillExtractionInsideItem(archive, dest(), "/data/big.bin",
                                               first.size(), big.size()))
        << "the extraction ended before its item was half written";

    const std::vector<std::string> tree = Tree(dest());
    const std::vector<std::string> temp = TempFiles(tree);
    ASSERT_EQ(1u, temp.size());
    EXPECT_EQ(0u, temp[0].rfind("data/.big.bin.", 0)) << temp[0];
    EXPECT_LT(test::ReadFile(dest() + "/" + temp[0]).size(), big.size());
    EXPECT_EQ((std::vector<std::string>{"data/", temp[0], "first.txt"}), tree);
    EXPECT_EQ(first, test::ReadFile(dest() + "/first.txt"));

    EXPECT_TRUE(Extract(archive, dest(), nullptr));
    EXPECT_TRUE(test::ReadFile(dest() + "/data/big.bin") == big);
    EXPECT_EQ("last", test::ReadFile(dest() + "/last.txt"));
  }
}

// What a killed extraction left for an item goes when the item is extracted
// again into the same folder, and the space check of the retry counts it as
// given back: the retry fits a volume with exactly the space it needs once
// the cut file is gone, not one byte less, and leaves no temporary file
// either way.
TEST_F(ArchiveExtractorTest, ARetryRemovesWhatAKilledExtractionLeftAndCountsItsSpace) {
  const std::string first = "first";
  const std::string big = Noise(3 << 20, 11);
  const std::string last = "last";
  const std::string archive =
      Put("x.tar",
          WriteArchive(Writer::kTar, {File("first.txt", first), File("data/big.bin", big),
                                      File("last.txt", last)}));
  for (const uint64_t short_by : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(short_by);
    test::RemoveTree(dest());
    ASSERT_TRUE(test::KillExtractionInsideItem(archive, dest(), "/data/big.bin",
                                               first.size(), big.size()));
    const std::vector<std::string> left = TempFiles(Tree(dest()));
    ASSERT_EQ(1u, left.size());
    struct stat cut;
    ASSERT_EQ(0, stat((dest() + "/" + left[0]).c_str(), &cut));
    const uint64_t cut_bytes =
        std::min<uint64_t>(cut.st_size, static_cast<uint64_t>(cut.st_blocks) * 512);
    ASSERT_GT(cut_bytes, 0u);
    // The check before the folder is taken: first.txt and the cut file.
    EXPECT_EQ(first.size() + cut_bytes,
              ArchiveReplaceableBytes(base::UTF8ToUTF16(archive).c_str(),
                                      base::UTF8ToUTF16(dest()).c_str()));

    // first.txt gives its bytes back after it is rewritten, the cut file
    // before big.bin is written.
    const uint64_t needed = big.size() + last.size() - cut_bytes;
    CArchiveExtractor extractor([&](int) { return needed - short_by; });
    const bool done = extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                                        base::UTF8ToUTF16(dest()).c_str(), nullptr);
    EXPECT_EQ(short_by == 0, done);
    EXPECT_EQ(short_by == 0 ? ExtractResult::kDone : ExtractResult::kNoSpace,
              extractor.result());
    const std::vector<std::string> tree = Tree(dest());
    EXPECT_EQ(std::vector<std::string>{}, TempFiles(tree));
    if (done) {
      EXPECT_EQ(
          (std::vector<std::string>{"data/", "data/big.bin", "first.txt", "last.txt"}),
          tree);
      EXPECT_TRUE(test::ReadFile(dest() + "/data/big.bin") == big);
    }
  }
}

// The space an extraction asks for, told before it runs, is the space it
// then needs: the sum of the items into a new folder, the largest item
// into a folder that holds a whole copy (each file is written beside the
// one it replaces). An extraction with exactly that much free succeeds, one
// byte less does not; nothing is told of a file that is no archive.
TEST_F(ArchiveExtractorTest, TheSpaceToldBeforehandIsWhatTheExtractionNeeds) {
  const std::string big = Noise(3 << 20, 5);
  const std::string small = Noise(1 << 20, 6);
  const std::string archive = Put(
      "x.tar",
      WriteArchive(Writer::kTar, {File("data/big.bin", big), File("small.bin", small)}));
  const base::string16 archive16 = base::UTF8ToUTF16(archive);
  const base::string16 dest16 = base::UTF8ToUTF16(dest());
  uint64_t needed = 0;
  test::RemoveTree(dest());
  ASSERT_TRUE(ArchiveExtractionSpace(archive16.c_str(), dest16.c_str(), &needed));
  EXPECT_EQ(big.size() + small.size(), needed);
  ASSERT_TRUE(Extract(archive, dest(), nullptr));
  ASSERT_TRUE(ArchiveExtractionSpace(archive16.c_str(), dest16.c_str(), &needed));
  EXPECT_EQ(big.size(), needed);
  for (const uint64_t short_by : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(short_by);
    CArchiveExtractor extractor([&](int) { return needed - short_by; });
    EXPECT_EQ(short_by == 0,
              extractor.Extract(archive16.c_str(), dest16.c_str(), nullptr));
    EXPECT_EQ(short_by == 0 ? ExtractResult::kDone : ExtractResult::kNoSpace,
              extractor.result());
  }
  const std::string text = Put("notes.tar", "no archive at all");
  EXPECT_FALSE(
      ArchiveExtractionSpace(base::UTF8ToUTF16(text).c_str(), dest16.c_str(), &needed));
}

// Only the temporary files of the item being written go, whatever their
// letters: another item's, a name that only looks like one, and a folder of
// such a name stay.
TEST_F(ArchiveExtractorTest, OnlyTheItemsOwnTemporaryFilesAreRemoved) {
  const std::string archive =
      Put("x.tar", WriteArchive(Writer::kTar, {File("a.bin", "aaaa")}));
  const std::vector<std::string> kept = {".b.bin.abc123.part", ".a.bin.ABC123.part",
                                         ".a.bin.abc12.part", "a.bin.abc123.part",
                                         ".a.bin.abc123.parts"};
  test::RemoveTree(dest());
  for (const std::string& name : kept)
    ASSERT_TRUE(test::WriteFileMakingFolders(dest() + "/" + name, "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(dest() + "/.a.bin.zz0099.part", "stale"));
  ASSERT_TRUE(test::WriteFileMakingFolders(dest() + "/.a.bin.folder.part/x", "x"));
  EXPECT_TRUE(Extract(archive, dest(), nullptr));
  std::vector<std::string> expected = kept;
  expected.push_back(".a.bin.folder.part/");
  expected.push_back(".a.bin.folder.part/x");
  expected.push_back("a.bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Tree(dest()));
}
