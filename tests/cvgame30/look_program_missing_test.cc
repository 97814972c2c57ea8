// The program's own look program (quillon_look, platform/look_program.h)
// missing from the program folder, damaged (no program, or one that ends
// before its own code runs), or making looks but no start: every box,
// balloon, row and window text that a look or a start it could not make
// leads to names that program and the remedy, never the folder, the disk,
// the memory or an error code. Driven through the real launcher, settings
// window, installer window (with its worker), my-games row and application
// object over the fakes, and through the my-games row of an installed game
// over the real root, whose checks of the games' folders the look program
// makes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/mygame_row_state.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "platform/look_program.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/mygame_real_root_fixture.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

// How the look program is broken.
enum class Helper {
  kMissing,  // removed from the program folder
  kDamaged,  // a file there that is no program
  // A program that ends before its own code runs, as one whose libraries
  // are missing ends in its loader.
  kEndingAtOnce,
  kLooksOnly,  // makes looks, but every start fails (it ends at once)
};
const std::vector<Helper> kBroken = {Helper::kMissing, Helper::kDamaged,
                                     Helper::kEndingAtOnce};

const char* NameOf(Helper helper) {
  switch (helper) {
    case Helper::kMissing:
      return "missing";
    case Helper::kDamaged:
      return "damaged";
    case Helper::kEndingAtOnce:
      return "ending at once";
    case Helper::kLooksOnly:
      return "making looks but no start";
  }
  return "";
}

bool MakeExecutable(const std::string& path, const std::string& text) {
  return test::WriteFile(path, text) && chmod(path.c_str(), 0700) == 0;
}

// The look program of the program folder copy, broken as |helper| says;
// the build's own is the one the looks-only helper hands its looks to.
std::string BreakLookProgram(Helper helper) {
  const std::string path =
      ProgramFolder().toStdString() + "/" + platform::kLookProgramName;
  unlink(path.c_str());
  switch (helper) {
    case Helper::kMissing:
      break;
    case Helper::kDamaged:
      EXPECT_TRUE(MakeExecutable(path, std::string("\x7f"
                                                   "ELF\2\1\1",
                                                   7)));
      break;
    case Helper::kEndingAtOnce:
      EXPECT_TRUE(MakeExecutable(path, "#!/bin/sh\nexit 127\n"));
      break;
    case Helper::kLooksOnly:
      EXPECT_TRUE(MakeExecutable(path, "#!/bin/sh\n[ \"$1\" = look ] && exec '" +
                                           platform::LookProgramPath() +
                                           "' \"$@\"\nexit 1\n"));
      break;
  }
  return path;
}

class LookProgramMissingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    game_program_ = fakes_.folder().Child("games/corvina/corvina");
    ASSERT_TRUE(
        QDir().mkpath(QString::fromStdString(fakes_.folder().Child("games/corvina"))));
    ASSERT_TRUE(MakeExecutable(game_program_, "#!/bin/sh\nexit 0\n"));
    const std::string program = game_program_;
    fakes_.roots().SetUpEachRoot([program](test::FakeRoot* root) {
      p2sp::game game = test::GameRecord(1, p2sp::local_playable);
      game.exe_path_ = base::UTF8ToUTF16(program);
      root->SetGame(game);
    });
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    writable_ = disk_.Child("downloads");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(writable_)));
  }

  // Runs |act| and reads the box it brings (once the looks and starts it
  // waits for answered).
  static test::ShownBox BoxOf(const std::function<void()>& act) {
    test::ModalDeadline deadline;
    test::ModalDriver driver;
    test::ShownBox box;
    test::ReadNextBox(&driver, &box);
    act();
    EXPECT_TRUE(
        QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs));
    return box;
  }

  // The settings window, its looks answered, over the chooser that picks
  // the writable folder.
  std::unique_ptr<cvConfigWindow> OpenSettings() {
    ConfigWindowServices services;
    const QString chosen = QString::fromStdString(writable_);
    services.choose_folder = [chosen](QWidget*, const QString&, const QString&) {
      return chosen;
    };
    auto window = std::make_unique<cvConfigWindow>(nullptr, Qt::WindowFlags(), services);
    Settle(window.get());
    return window;
  }
  static void Settle(cvConfigWindow* window) {
    EXPECT_TRUE(
        QTest::qWaitFor([window] { return !window->lookingAtFolder(); }, test::kWaitMs));
  }

  // The installer window's end text for download |did|, whose one full
  // package |file| (made here) belongs to |game_id|, not installed, its
  // folder choice the writable folder.
  std::string InstallEndOf(p2sp::did did, p2sp::gid game_id, const std::string& file) {
    const std::string downloads = writable_ + "/";
    EXPECT_TRUE(MakeExecutable(downloads + file, "#!/bin/sh\nexit 0\n"));
    root_->SetGame(test::GameRecord(game_id, p2sp::local_not_installed, u"星海"));
    p2sp::download download =
        test::DownloadRecord(did, game_id, p2sp::download_completed);
    p2sp::task_downloading package;
    package.gid_ = game_id;
    package.md5_ = "full";
    package.type_ = p2sp::package_full;
    package.size_ = 100;
    package.save_path_ = base::UTF8ToUTF16(downloads);
    package.filename_ = base::UTF8ToUTF16(file);
    download.packages_[0] = package;
    root_->SetMatchGameTask(game_id, package.md5_, true);
    root_->SetDownload(download);
    root_->SetInstallIndex(did, 0, true);
    InstallerWindowSettings settings = DefaultInstallerWindowSettings();
    const QString chosen = QString::fromStdString(disk_.Child("games"));
    settings.choose_folder = [chosen](const QString&, const QString&, const QString&) {
      return chosen;
    };
    settings.worker.free_space = [](const base::string16&, uint64_t* free) {
      *free = 1ull << 40;
      return true;
    };
    settings.worker.poll_period = std::chrono::milliseconds(10);
    GameInstallerWidget window(nullptr, Qt::WindowFlags(), settings);
    test::ModalDeadline deadline;
    auto* confirm = window.findChild<QPushButton*>("pushButton_confirm");
    confirm->setEnabled(false);
    window.InstallDownload(did);
    EXPECT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, test::kWaitMs));
    const std::string text =
        window.findChild<QLabel*>("label_content")->text().toStdString();
    window.clickButtonClose();
    return text;
  }

  test::AppWithFakes fakes_;
  test::ScopedTempFolder disk_;
  std::string game_program_;
  std::string writable_;
  cvgameAppDelegate* app_ = nullptr;
  test::FakeRoot* root_ = nullptr;
  test::ModalDeadline modal_deadline_;
};

// Every caller of a look or a start whose text the look program's failure
// reaches, with that program missing, damaged, ending at once, or (for the
// starts after a look) making looks but no start: the text is the one
// sentence that names the look program and a new install of the client,
// after the caller's own head; the folder, which takes files, is never
// blamed.
TEST_F(LookProgramMissingTest, EveryTextNamesTheLookProgramAndTheRemedy) {
  const std::string missing = LookProgramMissingText().toStdString();
  const struct {
    const char* caller;
    std::vector<Helper> helpers;
    std::function<std::string()> shown;
    std::string text;
  } kCallers[] = {
      {"the game launcher's look at the game's program", kBroken,
       [&] { return BoxOf([&] { app_->LaunchGame(1); }).text; },
       "启动游戏失败：" + missing},
      {"the game launcher's start of the game's program",
       {Helper::kLooksOnly},
       [&] { return BoxOf([&] { app_->LaunchGame(1); }).text; },
       "启动游戏失败：" + missing},
      {"the settings' Apply", kBroken,
       [&] {
         auto window = OpenSettings();
         window->findChild<QLineEdit*>("lineEdit_savepath")
             ->setText(QString::fromStdString(writable_));
         const std::string text = BoxOf([&] { window->clickApplyButton(); }).text;
         Settle(window.get());
         EXPECT_NE(QDialog::Accepted, window->result());
         return text;
       },
       missing},
      {"the settings' folder chooser", kBroken,
       [&] {
         auto window = OpenSettings();
         return BoxOf([&] { window->clickSelectPathButton(); }).text;
       },
       missing},
      {"the settings' typed folder", kBroken,
       [&] {
         auto window = OpenSettings();
         auto* field = window->findChild<QLineEdit*>("lineEdit_savepath");
         const QString typed = QString::fromStdString(writable_ + "/new");
         field->setText(typed);
         const std::string text =
             BoxOf([&] { window->lineedit_savepath_change_editingFinished(); }).text;
         Settle(window.get());
         // Nothing is known against the folder: it stays.
         EXPECT_EQ(typed, field->text());
         EXPECT_EQ(QString(), window->findChild<QLabel*>("label_disk_space")->text());
         return text;
       },
       missing},
      {"a package file's failed add (lookAtFailedFolder)", kBroken,
       [&] {
         p2sp::download download = test::DownloadRecord(5, 11, p2sp::download_adding);
         download.packages_[0].save_path_ = base::UTF8ToUTF16(writable_ + "/");
         root_->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
         root_->SetDownload(download);
         const test::ShownBox box = BoxOf([&] {
           root_->PostDownloadAdded(5, p2sp::p2sp_err_file_create);
           EXPECT_TRUE(root_->WaitIdle());
         });
         EXPECT_EQ("cvMessagebox", box.name);
         return box.text;
       },
       missing},
      {"a package file's failed download (lookAtFailedFolder)", kBroken,
       [&] {
         p2sp::download download = test::DownloadRecord(5, 11, p2sp::download_adding);
         download.packages_[0].save_path_ = base::UTF8ToUTF16(writable_ + "/");
         root_->SetGame(test::GameRecord(11, p2sp::local_not_installed, u"游戏十一"));
         root_->SetDownload(download);
         test::TrayMaker& trays = fakes_.trays();
         const size_t balloons = trays.lines().CountPrefix("balloon ");
         root_->PostDownloadError(5, p2sp::p2sp_err_file_create);
         EXPECT_TRUE(root_->WaitIdle());
         EXPECT_TRUE(QTest::qWaitFor(
             [&] { return trays.lines().CountPrefix("balloon ") > balloons; },
             test::kWaitMs));
         const std::string line = trays.lines().Lines().back();
         const size_t from = line.find("原因：");
         const size_t to = line.rfind("|", line.rfind("|") - 1);
         return from == std::string::npos ? line : line.substr(from, to - from);
       },
       "原因：" + missing},
      {"the row of a download stopped for its file", kBroken,
       [&] {
         p2sp::download download = test::DownloadRecord(12, 12, p2sp::download_stopped);
         download.packages_[0].save_path_ = base::UTF8ToUTF16(writable_ + "/");
         download.file_error_ = p2sp::p2sp_err_file_create;
         root_->SetGame(test::GameRecord(12, p2sp::local_not_installed, u"游戏十二"));
         root_->SetDownload(download);
         QListWidget list;
         CustomListItem row(12, nullptr, new QListWidgetItem(&list));
         row.setSingleShot([](int, std::function<void()>) {});
         row.updateP2SPInfo();
         // Until the look at the folder answers, the row says it refuses
         // writes.
         QLabel* label = row.findChild<QLabel*>("label_dlspeed");
         EXPECT_TRUE(QTest::qWaitFor(
             [label] { return label->text() != QString("下载目录无法写入…"); },
             test::kWaitMs));
         return (label->text() + "|" + label->toolTip()).toStdString();
       },
       "客户端辅助程序缺失…|" + missing},
      {"the install worker's look at the chosen folder", kBroken,
       [&] { return InstallEndOf(3, 33, "game.zip"); }, "游戏安装失败！\n" + missing},
      {"the install worker's start of the installer", kBroken,
       [&] { return InstallEndOf(4, 5, "setup.sh"); },
       "游戏安装失败！\n安装程序无法启动：" + missing},
  };
  for (const auto& c : kCallers) {
    for (Helper helper : c.helpers) {
      SCOPED_TRACE(std::string(c.caller) + ", the look program " + NameOf(helper));
      test::ScopedLookProgram broken(BreakLookProgram(helper));
      EXPECT_EQ(c.text, c.shown());
    }
  }
}

// The my-games pane over the real root (the sample catalogue on nginx, the
// fake engine library), game 1 installed under the test's folder and saved
// in my games.
class LookProgramMissingRowTest : public test::MygameRealRootTest,
                                  public testing::WithParamInterface<Helper> {
 protected:
  static constexpr p2sp::gid kGame = 1;

  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    return test::SampleCatalogue(base_url);
  }

  void SetUp() override {
    test::MygameRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    std::string version;
    for (const test::CatalogueGame& game : catalogue_.games) {
      if (game.gid == kGame)
        version = game.server_version;
    }
    ASSERT_FALSE(version.empty());
    const std::string games = folder_.Child("games");
    ASSERT_TRUE(test::SetFileAssociation(platform::RegistryStore::DefaultPath(), u".cvg1",
                                         u"Cvg1", games + "/g1/bin/g1"));
    ASSERT_TRUE(test::WriteFileMakingFolders(games + "/g1/bin/g1", "x"));
    ASSERT_TRUE(test::WriteFileMakingFolders(games + "/g1/config/element/version.sw",
                                             version + "\r\n"));
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, "1"));
  }

  // The row of game 1 in the main window's my-games pane once it exists and
  // |shown| holds for it, its slides run out; null on time-out.
  CustomListItem* RowWhen(const std::function<bool(CustomListItem*)>& shown) {
    CustomListItem* found = nullptr;
    const bool ok = QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          auto* pane = app_->getMainWindow()->findChild<MainMygameWidget*>();
          found = nullptr;
          for (int i = 0; pane && i < pane->rowCount(); ++i) {
            if (pane->rowAt(i) && pane->rowAt(i)->gameid() == kGame)
              found = pane->rowAt(i);
          }
          return found && !test::Animating(found) && shown(found);
        },
        test::kWaitMs);
    return ok ? found : nullptr;
  }

  test::ModalDeadline modal_deadline_;
};

// Started with the look program broken, the checks of the games' folders
// could not be made: the installed game's row waits no longer but names the
// look program in its waiting line, the whole sentence and its remedy in its
// tip, uncut beside the task buttons. Once the look program is back, a
// recheck brings the row to its play layout, its waiting line as before.
TEST_P(LookProgramMissingRowTest, AnInstalledGamesRowNamesTheLookProgramUntilItIsBack) {
  auto broken = std::make_unique<test::ScopedLookProgram>(BreakLookProgram(GetParam()));
  ASSERT_TRUE(StartApp());
  app_->showMainWidget();
  const QPoint waiting_at(60, 115);
  CustomListItem* row = RowWhen([&](CustomListItem* row) {
    return row->findChild<QLabel*>("label_waiting")->pos() == waiting_at;
  });
  ASSERT_NE(nullptr, row);
  const QLabel* waiting = row->findChild<QLabel*>("label_waiting");
  EXPECT_EQ(RowLookProgramMissingText(), waiting->text());
  EXPECT_EQ(LookProgramMissingText(), waiting->toolTip());
  // In the font of the row's other texts, as a download's row says it.
  const QFont row_font = row->findChild<QLabel*>("label_dlspeed")->font();
  EXPECT_EQ(row_font, waiting->font());
  // The line holds its text and ends at the picture's right edge, right of
  // the task buttons.
  EXPECT_LE(waiting->fontMetrics().horizontalAdvance(waiting->text()), waiting->width());
  EXPECT_LE(waiting->geometry().right(), 213);
  const QWidget* remove_task = row->findChild<QWidget*>("btn_delete_task");
  EXPECT_LT(remove_task->geometry().right(), waiting->x());
  EXPECT_FALSE(remove_task->isEnabled());
  const std::vector<p2sp::gid> failed =
      app_->getRootInterface()->get_check_failed_game_list();
  EXPECT_EQ(1, std::count(failed.begin(), failed.end(), kGame));

  broken.reset();
  app_->RecheckAllGamesOnceTheirFoldersAnswer();
  const QPoint play_at(124, 116);
  ASSERT_EQ(row, RowWhen([&](CustomListItem* row) {
              return row->findChild<QWidget*>("btn_play_game")->pos() == play_at;
            }));
  EXPECT_EQ(QString("等待中..."), waiting->text());
  EXPECT_EQ(QString(), waiting->toolTip());
  EXPECT_EQ(101, waiting->width());
  // In its own, larger font again.
  EXPECT_GT(QFontInfo(waiting->font()).pixelSize(), QFontInfo(row_font).pixelSize());
  EXPECT_TRUE(app_->getRootInterface()->get_check_failed_game_list().empty());
  EXPECT_TRUE(app_->getRootInterface()->get_unchecked_game_list().empty());
}

INSTANTIATE_TEST_SUITE_P(BrokenLookPrograms,
                         LookProgramMissingRowTest,
                         testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<Helper>& info) {
                           switch (info.param) {
                             case Helper::kMissing:
                               return std::string("Missing");
                             case Helper::kDamaged:
                               return std::string("Damaged");
                             case Helper::kEndingAtOnce:
                               return std::string("EndingAtOnce");
                             case Helper::kLooksOnly:
                               return std::string("LooksOnly");
                           }
                           return std::string();
                         });

}  // namespace
