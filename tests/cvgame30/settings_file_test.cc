/*
 * Checks the settings file from both ends: values go in through SettingsFile and are looked up in
 * the raw text on disk, or raw text is put on disk and read back through it. Later tests follow
 * the stored limits and download folder on to a fake root, and check how a download's files stop a
 * missing folder from being made. Each fixture test works in a temporary folder of its own. The
 * program folder, the source of download roots and the path of the saved download list are shared
 * by the whole process, so the tests that change them set them again at their end.
 */
#include "cvgame30/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTextCodec>

#include "base/utf_string_conversions.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/system_functions.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/shown_records.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuv/src/enginePreferences.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The config folder is not there when a test starts, so the first write through settings_ has to
// make it as well as the file. The default download folder is a fixed text here, which keeps the
// results independent of the drives of the machine.
class SettingsFileTest : public testing::Test {
 protected:
  SettingsFileTest()
      : settings_(QString::fromStdString(folder_.Child("config/cvgame.ini")),
                  [] { return QString("/d/CRVN/"); }) {}

  // The permission bits of the settings file. A missing file gives 0, so a comparison with 0600
  // fails instead of passing by chance.
  mode_t Mode() const {
    struct stat st;
    return stat(settings_.path().toStdString().c_str(), &st) == 0 ? st.st_mode & 07777
                                                                  : 0;
  }

  // Must stay declared before settings_: members are initialised in this order, and the
  // constructor takes the path of settings_ from folder_.
  test::ScopedTempFolder folder_;
  SettingsFile settings_;
};

TEST_F(SettingsFileTest, EveryKeyReadsItsDefaultWithoutAFile) {
  EXPECT_FALSE(settings_.Exists());
  EXPECT_EQ("", settings_.ReadText(SettingsKey::kLoginId));
  EXPECT_EQ("", settings_.ReadText(SettingsKey::kLoginEncode));
  EXPECT_FALSE(settings_.ReadBool(SettingsKey::kLoginAutoLogin));
  EXPECT_EQ("", settings_.ReadText(SettingsKey::kGamesMyGame));
  EXPECT_TRUE(settings_.ReadBool(SettingsKey::kAutoStart));
  EXPECT_FALSE(settings_.ReadBool(SettingsKey::kAutoPredownload));
  EXPECT_EQ(0, settings_.ReadInt(SettingsKey::kMaxDownload));
  EXPECT_EQ(0, settings_.ReadInt(SettingsKey::kMaxUpload));
  EXPECT_EQ(7, settings_.ReadInt(SettingsKey::kNetType));
  EXPECT_EQ(0, settings_.ReadInt(SettingsKey::kDownloadMode));
  // This default comes from the function given to the constructor; the table's own default for
  // kPath is an empty text.
  EXPECT_EQ("/d/CRVN/", settings_.ReadText(SettingsKey::kPath));
  EXPECT_FALSE(settings_.Exists()) << "reading creates nothing";
}

TEST_F(SettingsFileTest, ValuesAreWrittenInTheirSectionsInTheToolkitsFormat) {
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginId, "player"));
  ASSERT_TRUE(settings_.WriteBool(SettingsKey::kLoginAutoLogin, true));
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kGamesMyGame, "12,3,7"));
  ASSERT_TRUE(settings_.WriteInt(SettingsKey::kMaxDownload, 2048));
  ASSERT_TRUE(settings_.WriteInt(SettingsKey::kNetType, 3));
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kPath, "/g/CRVN/"));
  // Read straight after the writes with no sync in between: each write has to be on disk by the
  // time it returns.
  const std::string text = test::ReadFile(settings_.path().toStdString());
  // The line ends are part of the searched texts, so a longer value such as max_download=20480
  // would not pass for 2048. The list of games is checked only by reading it back below.
  for (const char* line :
       {"[login]\n", "id=player\n", "auto_login=true\n", "[games]\n", "[settings]\n",
        "max_download=2048\n", "Net-Type=3\n", "path=/g/CRVN/\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, text.find(line)) << text;
  }
  EXPECT_EQ("player", settings_.ReadText(SettingsKey::kLoginId));
  EXPECT_TRUE(settings_.ReadBool(SettingsKey::kLoginAutoLogin));
  EXPECT_EQ("12,3,7", settings_.ReadText(SettingsKey::kGamesMyGame));
  EXPECT_EQ(2048, settings_.ReadInt(SettingsKey::kMaxDownload));
  EXPECT_EQ(3, settings_.ReadInt(SettingsKey::kNetType));
  EXPECT_EQ("/g/CRVN/", settings_.ReadText(SettingsKey::kPath));

  // After removal the key counts as absent, and reading it falls back to the default.
  ASSERT_TRUE(settings_.Remove(SettingsKey::kLoginId));
  EXPECT_FALSE(settings_.Contains(SettingsKey::kLoginId));
  EXPECT_EQ("", settings_.ReadText(SettingsKey::kLoginId));
}

TEST_F(SettingsFileTest, TextsAreStoredInGb2312AndReadBack) {
  const QString name = QString::fromUtf8("张三的账号");
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginId, name));
  const QByteArray gb = QTextCodec::codecForName("GB2312")->fromUnicode(name);
  const std::string text = test::ReadFile(settings_.path().toStdString());
  // Searches for the encoded bytes themselves, so a name stored as UTF-8 or as the toolkit's \x
  // escapes would fail even if it read back correctly.
  EXPECT_NE(std::string::npos, text.find("id=" + gb.toStdString() + "\n"));
  EXPECT_EQ(name, settings_.ReadText(SettingsKey::kLoginId));
}

TEST_F(SettingsFileTest, TheFileIsPrivateFromItsCreationOn) {
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginEncode, "c2VjcmV0"));
  EXPECT_EQ(0600u, Mode());
  // A second write of an ordinary key must keep the mode; a save that put a new file with default
  // permissions in place would show here.
  ASSERT_TRUE(settings_.WriteBool(SettingsKey::kAutoStart, false));
  EXPECT_EQ(0600u, Mode());
}

// A file that others can read gets private once a password is stored in it.
TEST_F(SettingsFileTest, StoringThePasswordMakesAnExistingFilePrivate) {
  ASSERT_TRUE(settings_.WriteBool(SettingsKey::kAutoStart, false));
  ASSERT_EQ(0, chmod(settings_.path().toStdString().c_str(), 0644));
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginId, "alice"));
  // Storing the login id leaves the mode alone: only the write of kLoginEncode below narrows it
  // from 0644 to 0600.
  EXPECT_EQ(0644u, Mode());
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginEncode, "c2VjcmV0"));
  EXPECT_EQ(0600u, Mode());
}

TEST_F(SettingsFileTest, StoredTextsOfTheWrongTypeReadAsTheDefault) {
  // The text is put on disk without SettingsFile here, so its folder is made by hand first.
  ASSERT_EQ(0, mkdir(folder_.Child("config").c_str(), 0700));
  ASSERT_TRUE(
      test::WriteFile(settings_.path().toStdString(),
                      "[settings]\nauto_start=yes\nmax_upload=fast\nNet-Type=2\n"));
  EXPECT_TRUE(settings_.ReadBool(SettingsKey::kAutoStart));
  EXPECT_EQ(0, settings_.ReadInt(SettingsKey::kMaxUpload));
  // The unreadable values beside it do not spoil a good one in the same section.
  EXPECT_EQ(2, settings_.ReadInt(SettingsKey::kNetType));
}

// One key stored as |stored| (absent when null), and what it reads as.
struct ReadCase {
  SettingsKey key;
  const char* stored;
  // Holds a bool, an int or a text according to the key's type, so one table can serve all three
  // read methods.
  QVariant read;
};

// The file of |c| alone, written as the toolkit writes it.
std::string CaseFileText(const ReadCase& c) {
  // The name is section and key joined by a slash: login/id becomes the line [login] and then id=.
  const QString name = InfoOf(c.key).name;
  const int slash = name.indexOf('/');
  std::string text = "[" + name.left(slash).toStdString() + "]\n";
  // Null leaves just the section line, so the file exists without the key; an empty text writes
  // the key with nothing after the equals sign, which counts as present.
  if (c.stored)
    text += name.mid(slash + 1).toStdString() + "=" + c.stored + "\n";
  return text;
}

// Picks the read method by the key's type. The text case leaves the switch for the last return, so
// every path returns a value.
QVariant Read(const SettingsFile& file, SettingsKey key) {
  switch (InfoOf(key).type) {
    case SettingsType::kBool:
      return file.ReadBool(key);
    case SettingsType::kInt:
      return file.ReadInt(key);
    case SettingsType::kText:
      break;
  }
  return file.ReadText(key);
}

// Stored values, defaults and out-of-range texts, read by the reader that
// opens the file anew (the start-up, the panes) and by the one over a kept
// settings object (the settings window): both read the same.
TEST_F(SettingsFileTest, BothReadersReadStoredValuesDefaultsAndBadTextsAlike) {
  // Bools are read only from the exact words: "1" for kLoginAutoLogin gives its default false.
  // Ints that fit are returned as they stand, even -5 or a net type of 12, while 99999999999 does
  // not fit and gives the default. An empty text gives the default for a bool or an int, but for
  // kPath it stays empty and does not become the default folder. The toolkit splits an unquoted
  // value at its commas, so 12,3,7 and /g/a,b/ check that the reader puts the parts together
  // again.
  const ReadCase kCases[] = {
      {SettingsKey::kAutoStart, "false", false},
      {SettingsKey::kAutoStart, "true", true},
      {SettingsKey::kAutoStart, nullptr, true},
      {SettingsKey::kAutoStart, "yes", true},
      {SettingsKey::kAutoStart, "TRUE", true},
      {SettingsKey::kAutoStart, "", true},
      {SettingsKey::kLoginAutoLogin, "true", true},
      {SettingsKey::kLoginAutoLogin, "1", false},
      {SettingsKey::kAutoPredownload, nullptr, false},
      {SettingsKey::kMaxDownload, "2048", 2048},
      {SettingsKey::kMaxDownload, "5000", 5000},
      {SettingsKey::kMaxDownload, "-5", -5},
      {SettingsKey::kMaxDownload, nullptr, 0},
      {SettingsKey::kMaxDownload, "99999999999", 0},
      {SettingsKey::kMaxUpload, "1e3", 0},
      {SettingsKey::kMaxUpload, "fast", 0},
      {SettingsKey::kMaxUpload, "", 0},
      {SettingsKey::kNetType, "3", 3},
      {SettingsKey::kNetType, "12", 12},
      {SettingsKey::kNetType, nullptr, 7},
      {SettingsKey::kNetType, "other", 7},
      {SettingsKey::kDownloadMode, nullptr, 0},
      {SettingsKey::kGamesMyGame, "12,3,7", "12,3,7"},
      {SettingsKey::kLoginId, nullptr, ""},
      {SettingsKey::kPath, "/g/CRVN/", "/g/CRVN/"},
      {SettingsKey::kPath, "/g/a,b/", "/g/a,b/"},
      {SettingsKey::kPath, "", ""},
      {SettingsKey::kPath, nullptr, "/d/CRVN/"},
  };
  int index = 0;
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << InfoOf(c.key).name << "=" << (c.stored ? c.stored : "(absent)"));
    // A file of its own: the toolkit caches a file it has read.
    const QString path =
        QString::fromStdString(folder_.Child("case" + std::to_string(++index) + ".ini"));
    ASSERT_TRUE(test::WriteFile(path.toStdString(), CaseFileText(c)));
    const auto default_folder = [] { return QString("/d/CRVN/"); };
    const SettingsFile anew(path, default_folder);
    EXPECT_EQ(c.read, Read(anew, c.key));
    // Presence is apart from readability: a stored "yes" reads as the default, yet the key is
    // contained.
    EXPECT_EQ(c.stored != nullptr, anew.Contains(c.key));
    // Has to outlive kept, which works on this object through a plain pointer.
    const std::unique_ptr<QSettings> settings = anew.Open();
    const SettingsFile kept(settings.get(), default_folder);
    EXPECT_EQ(c.read, Read(kept, c.key));
    EXPECT_EQ(c.stored != nullptr, kept.Contains(c.key));
  }
}

TEST(SettingsKeyTableTest, DefaultsHaveTheKeysTypes) {
  EXPECT_EQ(QVariant(true), DefaultOf(SettingsKey::kAutoStart));
  EXPECT_EQ(QVariant(false), DefaultOf(SettingsKey::kLoginAutoLogin));
  EXPECT_EQ(QVariant(7), DefaultOf(SettingsKey::kNetType));
  EXPECT_EQ(QVariant(0), DefaultOf(SettingsKey::kMaxDownload));
  // Empty because the real default folder is known only to the function that a SettingsFile is
  // given.
  EXPECT_EQ(QVariant(QString()), DefaultOf(SettingsKey::kPath));
}

// A reader over a kept settings object writes into it; the file gets the
// values when its keeper syncs.
TEST_F(SettingsFileTest, AKeptSettingsObjectIsWrittenAndSyncedByItsKeeper) {
  const std::unique_ptr<QSettings> settings = settings_.Open();
  // Opening alone already creates the file, with the private mode, before any value is stored.
  EXPECT_EQ(0600u, Mode());
  SettingsFile kept(settings.get(), [] { return QString("/d/CRVN/"); });
  EXPECT_EQ(settings_.path(), kept.path());
  ASSERT_TRUE(kept.WriteInt(SettingsKey::kMaxUpload, 300));
  // A value equal to the default is still written out, as the search for Net-Type=7 below shows.
  ASSERT_TRUE(kept.Write(SettingsKey::kNetType, DefaultOf(SettingsKey::kNetType)));
  ASSERT_TRUE(kept.WriteText(SettingsKey::kLoginId, "gone"));
  ASSERT_TRUE(kept.Remove(SettingsKey::kLoginId));
  // Read before the sync, so the value comes from the kept object and need not be in the file yet.
  EXPECT_EQ(300, kept.ReadInt(SettingsKey::kMaxUpload));
  EXPECT_FALSE(kept.Contains(SettingsKey::kLoginId));
  settings->sync();
  const std::string text = test::ReadFile(settings_.path().toStdString());
  EXPECT_NE(std::string::npos, text.find("max_upload=300\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Net-Type=7\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("gone")) << text;
}

// What the start-up and the settings window hand to the root from the same
// file: the limits in bytes per second (no limit for a negative or unreadable
// one, the largest for one beyond int), and the folder, made when missing.
TEST_F(SettingsFileTest, TheRootGetsTheLimitsInBytesAndTheFolderMade) {
  // The stored numbers are multiplied by 1024: 10 gives 10240. 2097151 gives 2147482624, the last
  // product that fits an int; 2097152 would give 2147483648, one too many, and is held at
  // 2147483647. Negative values end as 0, and so does "fast", through the default.
  const struct {
    const char* stored;  // null: absent
    const char* bytes;
  } kCases[] = {
      {nullptr, "0"},
      {"0", "0"},
      {"10", "10240"},
      {"100", "102400"},
      {"2048", "2097152"},
      {"5000", "5120000"},
      {"-5", "0"},
      {"-2147483648", "0"},
      {"fast", "0"},
      {"2097151", "2147482624"},
      {"2097152", "2147483647"},
      {"2147483647", "2147483647"},
  };
  const std::string folder = folder_.Child("CRVN/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    // Clears the limits of the case before. In the first round there is nothing to remove, and
    // that has to count as success too.
    ASSERT_TRUE(settings_.Remove(SettingsKey::kMaxDownload));
    ASSERT_TRUE(settings_.Remove(SettingsKey::kMaxUpload));
    if (c.stored) {
      auto settings = settings_.Open();
      // Set as text on the toolkit's object, since WriteInt could not store something like "fast".
      settings->setValue(InfoOf(SettingsKey::kMaxDownload).name, c.stored);
      settings->setValue(InfoOf(SettingsKey::kMaxUpload).name, c.stored);
      settings->sync();
    }
    ASSERT_TRUE(settings_.WriteText(SettingsKey::kPath, QString::fromStdString(folder)));
    // Takes away the folder made by the case before, so that each case proves anew that it gets
    // made. In the first round there is none, and the result is ignored.
    rmdir(folder.c_str());
    // A new root for each case, so its record holds the calls of this case alone; the comparison
    // below also fixes their order.
    test::FakeRoot root(nullptr);
    ApplySettingsToRoot(settings_, root);
    EXPECT_EQ((std::vector<std::string>{std::string("set_max_download_speed ") + c.bytes,
                                        std::string("set_max_upload_speed ") + c.bytes,
                                        "set_default_save_path " + folder}),
              root.lines().Lines());
    EXPECT_TRUE(QDir(QString::fromStdString(folder)).exists());
  }
}

// A missing folder that a download of the root keeps its files in (a disk
// or a share away) is not made; one that holds no download's files is.
TEST_F(SettingsFileTest, AMissingFolderOfADownloadsFilesIsNotMade) {
  const std::string folder = folder_.Child("CRVN");
  ASSERT_TRUE(
      settings_.WriteText(SettingsKey::kPath, QString::fromStdString(folder + "/")));
  test::FakeRoot root(nullptr);
  p2sp::download download = test::ShownDownload(3, 1, p2sp::download_stopped);
  download.packages_[0].save_path_ = base::UTF8ToWide(folder + "/");
  root.SetDownload(download);
  ApplySettingsToRoot(settings_, root);
  EXPECT_FALSE(QDir(QString::fromStdString(folder)).exists());
  // The root is still told the path although the folder was not made.
  EXPECT_EQ("set_default_save_path " + folder + "/", root.lines().Lines().back());

  // The same download now has its files elsewhere, so nothing holds the first folder any more and
  // applying the settings again makes it.
  download.packages_[0].save_path_ = base::UTF8ToWide(folder_.Child("other") + "/");
  root.SetDownload(download);
  ApplySettingsToRoot(settings_, root);
  EXPECT_TRUE(QDir(QString::fromStdString(folder)).exists());
}

// Before the root starts, the saved download list tells the folders.
TEST_F(SettingsFileTest, WithoutARootTheSavedListTellsTheFoldersOfDownloads) {
  std::string saved_setting;
  p2sp::get_config_value(p2sp::k_config_download_list_file, &saved_setting);
  const std::string list = folder_.Child("m0.xml");
  p2sp::set_config_value(p2sp::k_config_download_list_file, list);
  const QString held = QString::fromStdString(folder_.Child("CRVN"));
  // The list file does not exist yet, which counts as no downloads. The same question is answered
  // differently once the file is written, so the answer must not be remembered from here.
  EXPECT_FALSE(DownloadsKeepFilesIn(held, nullptr));
  ASSERT_TRUE(test::WriteFile(
      list,
      "<resume><download gid=\"1\" ever=\"2\"><downloading md5=\"a\" index=\"0\" "
      "save_path=\"" +
          held.toStdString() + "/\"/></download></resume>"));
  EXPECT_TRUE(DownloadsKeepFilesIn(held, nullptr));
  // A folder whose name merely begins with that of the held one does not match.
  EXPECT_FALSE(DownloadsKeepFilesIn(held + "2", nullptr));
  p2sp::set_config_value(p2sp::k_config_download_list_file, saved_setting);
}

TEST(FolderHoldsDownloadsTest, TheSameFolderWhateverItEndsWith) {
  // Folders are compared as wholes once extra slashes are disregarded: neither a shorter name, a
  // subfolder nor the parent of a held folder matches. An empty folder holds nothing, even against
  // an empty entry.
  const struct {
    const char* folder;
    std::vector<std::u16string> held;
    bool holds;
  } kCases[] = {
      {"/d/CRVN/", {u"/d/CRVN/"}, true},
      {"/d/CRVN", {u"/d/CRVN/"}, true},
      {"/d/CRVN/", {u"/e/x/", u"/d/CRVN"}, true},
      {"/d//CRVN//", {u"/d/CRVN/"}, true},
      {"/d/CRV", {u"/d/CRVN/"}, false},
      {"/d/CRVN/sub/", {u"/d/CRVN/"}, false},
      {"/d/", {u"/d/CRVN/"}, false},
      {"/d/CRVN/", {}, false},
      {"", {u""}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.holds, FolderHoldsDownloads(c.folder, c.held));
  }
}

TEST(DefaultDownloadFolderTest, IsTheRootsCrvnOrTheRelativeOne) {
  EXPECT_EQ("/mnt/data/CRVN/", DefaultDownloadFolder("/mnt/data/"));
  EXPECT_EQ("CRVN/", DefaultDownloadFolder(""));
  // Uses the machine's own roots; the leading slash in the expected ending rules out the relative
  // CRVN/.
  EXPECT_TRUE(DefaultDownloadFolder().endsWith("/CRVN/"));

  test::ScopedTempFolder disk;
  SetDownloadRootsSource([&] { return std::vector<std::string>{disk.path() + "/"}; });
  EXPECT_EQ(QString::fromStdString(disk.path() + "/CRVN/"), DefaultDownloadFolder());
  SetDownloadRootsSource([] { return std::vector<std::string>(); });
  EXPECT_EQ("CRVN/", DefaultDownloadFolder()) << "no fixed drive";
  // The sources set above are for this test only, and the first refers to disk, which goes away at
  // the end of it.
  SetDownloadRootsSource({});
}

TEST(ProgramFolderTest, PathsFollowTheInjectedFolder) {
  SetProgramFolder("/opt/quillon/");
  EXPECT_EQ("/opt/quillon/config/cvgame.ini", SettingsFilePath());
  EXPECT_EQ("/opt/quillon/resource.rcc", ResourceFilePath());
  EXPECT_EQ("/opt/quillon/cvgame_update", InstalledUpdaterPath());
  EXPECT_EQ("/opt/quillon/update/cvgame_update", StagedFilePath("cvgame_update"));
  // An empty folder means the one the running program lies in; this also undoes the setting for
  // later tests.
  SetProgramFolder("");
  EXPECT_EQ(QCoreApplication::applicationDirPath(), ProgramFolder());
}

TEST(NetTypeValueTest, IsADwordTheEngineReads) {
  EXPECT_EQ(7, ReadNetTypeValue(7));
  ASSERT_TRUE(WriteNetTypeValue(4));
  // The argument is only the fallback for a missing value: the same 7 that came back before the
  // write now gives way to the stored 4.
  EXPECT_EQ(4, ReadNetTypeValue(7));
  EXPECT_EQ("4", Engine::Preferences::readNetType());
}

}  // namespace
