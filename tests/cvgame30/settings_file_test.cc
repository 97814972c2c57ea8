#include "cvgame30/settings_file.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QTextCodec>

#include "cvgame30/deployment_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/system_functions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuv/src/enginePreferences.h"

namespace {

class SettingsFileTest : public testing::Test {
 protected:
  SettingsFileTest()
      : settings_(QString::fromStdString(folder_.Child("config/cvgame.ini")),
                  [] { return QString("/d/CRVN/"); }) {}

  mode_t Mode() const {
    struct stat st;
    return stat(settings_.path().toStdString().c_str(), &st) == 0 ? st.st_mode & 07777
                                                                  : 0;
  }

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
  const std::string text = test::ReadFile(settings_.path().toStdString());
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

  ASSERT_TRUE(settings_.Remove(SettingsKey::kLoginId));
  EXPECT_FALSE(settings_.Contains(SettingsKey::kLoginId));
  EXPECT_EQ("", settings_.ReadText(SettingsKey::kLoginId));
}

TEST_F(SettingsFileTest, TextsAreStoredInGb2312AndReadBack) {
  const QString name = QString::fromUtf8("张三的账号");
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginId, name));
  const QByteArray gb = QTextCodec::codecForName("GB2312")->fromUnicode(name);
  const std::string text = test::ReadFile(settings_.path().toStdString());
  EXPECT_NE(std::string::npos, text.find("id=" + gb.toStdString() + "\n"));
  EXPECT_EQ(name, settings_.ReadText(SettingsKey::kLoginId));
}

TEST_F(SettingsFileTest, TheFileIsPrivateFromItsCreationOn) {
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginEncode, "c2VjcmV0"));
  EXPECT_EQ(0600u, Mode());
  ASSERT_TRUE(settings_.WriteBool(SettingsKey::kAutoStart, false));
  EXPECT_EQ(0600u, Mode());
}

// A file that others can read gets private once a password is stored in it.
TEST_F(SettingsFileTest, StoringThePasswordMakesAnExistingFilePrivate) {
  ASSERT_TRUE(settings_.WriteBool(SettingsKey::kAutoStart, false));
  ASSERT_EQ(0, chmod(settings_.path().toStdString().c_str(), 0644));
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginId, "alice"));
  EXPECT_EQ(0644u, Mode());
  ASSERT_TRUE(settings_.WriteText(SettingsKey::kLoginEncode, "c2VjcmV0"));
  EXPECT_EQ(0600u, Mode());
}

TEST_F(SettingsFileTest, StoredTextsOfTheWrongTypeReadAsTheDefault) {
  ASSERT_EQ(0, mkdir(folder_.Child("config").c_str(), 0700));
  ASSERT_TRUE(
      test::WriteFile(settings_.path().toStdString(),
                      "[settings]\nauto_start=yes\nmax_upload=fast\nNet-Type=2\n"));
  EXPECT_TRUE(settings_.ReadBool(SettingsKey::kAutoStart));
  EXPECT_EQ(0, settings_.ReadInt(SettingsKey::kMaxUpload));
  EXPECT_EQ(2, settings_.ReadInt(SettingsKey::kNetType));
}

TEST(DefaultDownloadFolderTest, IsTheRootsCrvnOrTheRelativeOne) {
  EXPECT_EQ("/mnt/data/CRVN/", DefaultDownloadFolder("/mnt/data/"));
  EXPECT_EQ("CRVN/", DefaultDownloadFolder(""));
  EXPECT_TRUE(DefaultDownloadFolder().endsWith("/CRVN/"));

  test::ScopedTempFolder disk;
  SetDownloadRootsSource([&] { return std::vector<std::string>{disk.path() + "/"}; });
  EXPECT_EQ(QString::fromStdString(disk.path() + "/CRVN/"), DefaultDownloadFolder());
  SetDownloadRootsSource([] { return std::vector<std::string>(); });
  EXPECT_EQ("CRVN/", DefaultDownloadFolder()) << "no fixed drive";
  SetDownloadRootsSource({});
}

TEST(ProgramFolderTest, PathsFollowTheInjectedFolder) {
  SetProgramFolder("/opt/quillon/");
  EXPECT_EQ("/opt/quillon/config/cvgame.ini", SettingsFilePath());
  EXPECT_EQ("/opt/quillon/resource.rcc", ResourceFilePath());
  EXPECT_EQ("/opt/quillon/cvgame_update", InstalledUpdaterPath());
  EXPECT_EQ("/opt/quillon/update/cvgame_update", StagedFilePath("cvgame_update"));
  SetProgramFolder("");
  EXPECT_EQ(QCoreApplication::applicationDirPath(), ProgramFolder());
}

TEST(NetTypeValueTest, IsADwordTheEngineReads) {
  EXPECT_EQ(7, ReadNetTypeValue(7));
  ASSERT_TRUE(WriteNetTypeValue(4));
  EXPECT_EQ(4, ReadNetTypeValue(7));
  EXPECT_EQ("4", Engine::Preferences::readNetType());
}

}  // namespace
