#include "cvgame30/installer_window.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/mygame_row.h"
#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/fake_program_log.h"
#include "tests/desktop_support/killed_extraction.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

using std::chrono::milliseconds;

const char16_t kName[] = u"星海";

p2sp::task_downloading Package(p2sp::gid game_id,
                               const std::string& md5,
                               int type,
                               const std::string& save_path = "/none/",
                               const std::string& file_name = "p") {
  p2sp::task_downloading package;
  package.gid_ = game_id;
  package.md5_ = md5;
  package.type_ = type;
  package.size_ = 100;
  package.save_path_ = base::UTF8ToUTF16(save_path);
  package.filename_ = base::UTF8ToUTF16(file_name);
  return package;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

// The extraction dialogs that come up are confirmed once they are done.
class ExtractionConfirmer {
 public:
  ExtractionConfirmer() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog || dialog->objectName() != "zipCompressWidget")
        return;
      auto* confirm = dialog->findChild<QPushButton*>("pushButton_confirm");
      if (!confirm->isEnabled())
        return;
      texts_.push_back(dialog->findChild<QLabel*>("label_content")->text());
      test::ClickButton(dialog, "pushButton_confirm");
    });
    poll_.start(5);
  }
  const QStringList& texts() const { return texts_; }

 private:
  QTimer poll_;
  QStringList texts_;
};

class InstallerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
  }

  // The window with a scripted folder choice and extraction, and free space
  // only where the test says.
  GameInstallerWidget& MakeWindow(ExtractFunction extract = nullptr,
                                  uint64_t free_space = 1ull << 40) {
    InstallerWindowSettings settings = DefaultInstallerWindowSettings();
    settings.choose_folder = [this](const QString& caption, const QString& start,
                                    const QString& name) {
      chooser_asked_.push_back((caption + "|" + start + "|" + name).toStdString());
      return folders_.empty() ? QString() : folders_.takeFirst();
    };
    // The folders here answer: the look at the dialog's start is waited for
    // whole however busy the machine is.
    settings.chooser_start_look_ms = test::kWaitMs;
    settings.extract =
        extract ? extract
                : [](const base::char16*, const base::char16*, IExtractNotifer*,
                     const std::atomic<bool>&) { return ExtractResult::kDamaged; };
    settings.second_clock = [] { return 31; };
    if (hand_install_)
      settings.hand_install = hand_install_;
    settings.worker.free_space = [free_space](const base::string16&, uint64_t* free) {
      *free = free_space;
      return true;
    };
    settings.worker.poll_period = milliseconds(10);
    window_ = std::make_unique<GameInstallerWidget>(nullptr, Qt::WindowFlags(), settings);
    return *window_;
  }

  // Download |did| of |game_id| with |packages|.
  void SetDownload(p2sp::did did,
                   p2sp::gid game_id,
                   std::map<int, p2sp::task_downloading> packages,
                   int local_state = p2sp::local_need_upgrade) {
    root_->SetGame(test::GameRecord(game_id, local_state, kName));
    p2sp::download download =
        test::DownloadRecord(did, game_id, p2sp::download_completed);
    for (const auto& package : packages)
      root_->SetMatchGameTask(game_id, package.second.md5_, true);
    download.packages_ = std::move(packages);
    root_->SetDownload(download);
  }

  // Download 3 of game 33, not installed: one full package, "game.zip", in
  // |downloads| (made here), to install.
  void SetFirstInstall(const std::string& downloads) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(downloads)));
    ASSERT_TRUE(test::WriteFile(downloads + "game.zip", "zip"));
    SetDownload(3, 33,
                {{0, Package(33, "full", p2sp::package_full, downloads, "game.zip")}},
                p2sp::local_not_installed);
    root_->SetInstallIndex(3, 0, true);
  }

  QString Content() { return window_->findChild<QLabel*>("label_content")->text(); }
  QString Title() { return window_->findChild<QLabel*>("label_title")->text(); }
  int Progress() { return window_->findChild<QProgressBar*>("progressBar")->value(); }
  QPushButton* Confirm() {
    return window_->findChild<QPushButton*>("pushButton_confirm");
  }

  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  // The hand install records the window reads (the program's when null).
  HandInstallLookup hand_install_;
  QStringList folders_;
  std::vector<std::string> chooser_asked_;
  // What the scripted extraction of a test ends with.
  ExtractResult current_extraction_ = ExtractResult::kDone;
  std::unique_ptr<GameInstallerWidget> window_;
};

TEST_F(InstallerWindowTest, TheFormAsBuilt) {
  GameInstallerWidget& window = MakeWindow();
  EXPECT_EQ("GameInstallerWidget", window.objectName());
  EXPECT_EQ(QSize(500, 206), window.size());
  EXPECT_EQ(QString("安装游戏"), window.windowTitle());
  EXPECT_EQ(QString("安装游戏"), Title());
  EXPECT_EQ(Qt::ApplicationModal, window.windowModality());
  EXPECT_FALSE(Confirm()->isEnabled());
  EXPECT_EQ(QString(kInstallProgressBarStyle),
            window.findChild<QProgressBar*>()->styleSheet());
  EXPECT_EQ(QRect(39, 40, 421, 91),
            window.findChild<QLabel*>("label_content")->geometry());
  EXPECT_EQ(16, window.findChild<QLabel*>("label_content")->font().pixelSize());
  EXPECT_EQ(15, window.findChild<QLabel*>("label")->font().pixelSize());
  EXPECT_EQ(window.findChild<QProgressBar*>(), window.children().last());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(InstallerWindowTest, PatchTextsCountThePackages) {
  GameInstallerWidget& window = MakeWindow();
  SetDownload(
      3, 5, {{0, Package(5, "a", 3)}, {1, Package(5, "b", 3)}, {2, Package(5, "c", 3)}});
  SetDownload(4, 6, {{0, Package(6, "a", 3)}});
  const struct {
    p2sp::did did;
    int sub_idx;
    const char* content;
  } kCases[] = {{3, -1, "正在更新《星海》...共3个"},
                {3, 1, "正在更新《星海》...2/3"},
                {3, 2, "正在更新《星海》...3/3"},
                {4, -1, "正在更新《星海》..."},
                {4, 0, "正在更新《星海》..."}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    window.slot_ThreadUpdateUIForPatch(c.did, c.sub_idx);
    EXPECT_EQ(QString(c.content), Content());
    EXPECT_EQ(QString("正在更新《星海》..."), Title());
    EXPECT_FALSE(Confirm()->isEnabled());
    EXPECT_TRUE(window.isVisible());
  }
  // A download the root does not know keeps the generic title.
  window.slot_ThreadUpdateUIForPatch(99, -1);
  EXPECT_EQ(QString("正在更新"), Title());
  EXPECT_EQ(QString(), Content());
}

TEST_F(InstallerWindowTest, InstallTextsNameTheGame) {
  GameInstallerWidget& window = MakeWindow();
  SetDownload(3, 5, {{0, Package(5, "a", 1)}}, p2sp::local_not_installed);
  window.slot_ThreadUpdateUIForInstall(3, -1);
  EXPECT_EQ(QString("正在安装游戏《星海》"), Title());
  EXPECT_EQ(QString("正在安装游戏《星海》"), Content());
  window.slot_ThreadUpdateUIForInstall(99, 0);
  EXPECT_EQ(QString("正在安装游戏"), Title());
  EXPECT_EQ(QString(), Content());
}

TEST_F(InstallerWindowTest, TrayTipsForGamesWhosePatchesNeedTheUser) {
  GameInstallerWidget& window = MakeWindow();
  const std::string kExit =
      "为了确保连续安装过程顺利进行，建议您更新完成后点击“退出”按钮继续安装下一个更新包";
  const std::string kNo =
      "为确保连续安装顺利进行，建议您更新完毕在运行游戏处点“否”，之后点“X”关闭游戏，"
      "直至补丁全部安装完毕。";
  const struct {
    p2sp::gid game;
    std::string tip;
  } kCases[] = {{16, kExit}, {1601, kExit}, {21, kNo}, {10, kNo}, {5, ""}, {2801, ""}};
  p2sp::did did = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.game);
    ++did;
    SetDownload(did, c.game,
                {{0, Package(c.game, "a", 3)}, {1, Package(c.game, "b", 3)}});
    const std::string balloon = "balloon 即将为您安装更新《星海》|" + c.tip + "|0|20000";
    const size_t before = fakes_.trays().lines().CountPrefix("balloon");
    const size_t tips = fakes_.trays().lines().CountPrefix(balloon);
    window.slot_ThreadUpdateUIForPatch(did, -1);
    window.slot_ThreadUpdateUIForPatch(did, 0);
    if (!c.tip.empty()) {
      EXPECT_EQ(tips + 2, fakes_.trays().lines().CountPrefix(balloon));
    }
    EXPECT_EQ(before + (c.tip.empty() ? 0u : 2u),
              fakes_.trays().lines().CountPrefix("balloon"));
  }
}

TEST_F(InstallerWindowTest, ProgressPerPackageAndAFullPackageFinishes) {
  GameInstallerWidget& window = MakeWindow();
  SetDownload(3, 5,
              {{0, Package(5, "a", 3)},
               {1, Package(5, "b", 3)},
               {2, Package(5, "c", 3)},
               {3, Package(5, "d", 3)}});
  p2sp::task_downloading pre = Package(6, "pre", p2sp::package_full);
  pre.pre_ = true;
  SetDownload(4, 6,
              {{0, Package(6, "full", p2sp::package_full)},
               {1, pre},
               {2, Package(6, "x", 3)},
               {3, Package(6, "y", 3)}});
  const struct {
    p2sp::did did;
    int sub_idx;
    int progress;
  } kCases[] = {{3, 1, 50}, {3, 0, 25}, {3, 3, 100}, {4, 0, 100}, {4, 1, 50}, {4, 2, 75}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.did << " " << c.sub_idx);
    window.slot_UpdateProgressUI(c.did, c.sub_idx);
    EXPECT_EQ(c.progress, Progress());
  }
  // An unknown download leaves the bar.
  window.slot_UpdateProgressUI(99, 0);
  EXPECT_EQ(75, Progress());
}

TEST(InstallerWindowTextTest, ProgressValues) {
  const struct {
    int sub_idx;
    int count;
    bool full;
    int value;
  } kCases[] = {{1, 4, false, 50}, {0, 3, false, 33}, {2, 3, false, 100},
                {0, 4, true, 100}, {-1, 4, false, 0}, {0, 0, false, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sub_idx << " of " << c.count);
    EXPECT_EQ(c.value, PackageProgressValue(c.sub_idx, c.count, c.full));
  }
}

// The outcome in the text and the title: a failure with its cause beside
// the fixed text, a stop as a stop.
TEST_F(InstallerWindowTest, FinishTextsRecheckTheGameAndOfferConfirm) {
  GameInstallerWidget& window = MakeWindow();
  const std::string reinstall =
      "在“我的游戏”中点击该游戏的“安装游戏”（或在游戏库中点击“下载”）重新安装";
  const std::string not_installed =
      "游戏安装失败！\n安装程序 patcher.exe "
      "已结束（%1），但游戏没有安装好。请确认目标磁盘"
      "空间充足且可以写入，然后" +
      reinstall + "。";
  const struct {
    bool patch;
    p2sp::gid game;
    InstallEnd end;
    const char* title;
    std::string text;
    // A hand install's folder and setup; a program's waitpid() status.
    const char* folder = "";
    const char* setup = "";
    int wait_status = 0;
    // A hand install after an installer that exited 0 without the game.
    bool installer_ended = false;
    // A hand install in a folder an archive was extracted into.
    bool extracted = false;
  } kCases[] = {
      // Done without a folder: the patcher or an installer installed it.
      {false, 28, InstallEnd::kDone, "安装完成", "游戏安装成功！"},
      {false, 2801, InstallEnd::kDone, "安装完成", "游戏安装成功！"},
      {false, 5, InstallEnd::kDone, "安装完成", "游戏安装成功！"},
      // Left to the user: where, and what to run there; not installed, so
      // the title says what was done.
      {false, 33, InstallEnd::kDone, "解压完成",
       "游戏解压完成，请手动安装游戏！\n游戏已解压到：/g/Brannoch\n请运行其中的安装程序："
       "Brannoch/setup",
       "/g/Brannoch", "Brannoch/setup", 0, false, true},
      {false, 5, InstallEnd::kDone, "解压完成",
       "游戏解压完成，请手动安装游戏！\n游戏已解压到：/g/x\n请运行其中的游戏安装程序。",
       "/g/x", "", 0, false, true},
      // An installer that is no archive: nothing was extracted.
      {false, 5, InstallEnd::kDone, "安装未完成",
       "请手动完成游戏的安装！\n安装程序 setup.bin 已结束，游戏还没有安装好。\n"
       "请完成它打开的安装，或在 /d 中再次运行它。",
       "/d", "setup.bin", 0, true},
      // The patcher of an archive that holds no setup.
      {false, 2801, InstallEnd::kDone, "解压完成",
       "游戏解压完成，请手动安装游戏！\n游戏已解压到：/g/Astrevon\n安装程序 "
       "AstrevonOL/patcher/patcher.exe 已结束，游戏还没有安装好，请完成它打开的安装或再次"
       "运行它。",
       "/g/Astrevon", "AstrevonOL/patcher/patcher.exe", 0, true, true},
      {false, 2801, InstallEnd::kNotInstalled, "安装失败",
       QString::fromStdString(not_installed).arg("退出代码 2").toStdString(), "", "",
       2 << 8},
      {false, 2801, InstallEnd::kNotInstalled, "安装失败",
       QString::fromStdString(not_installed).arg("被信号 9 终止").toStdString(), "", "",
       SIGKILL},
      {false, 2801, InstallEnd::kNoSpace, "安装失败",
       "游戏安装失败！\n目标磁盘空间不足。请清理磁盘空间后" + reinstall +
           "，或重新安装时选择其他目录。"},
      {false, 28, InstallEnd::kNotInstallable, "安装失败",
       "游戏安装失败！\n安装包既不是压缩包也不是可以运行的安装程序，无法安装。"
       "请点击主窗口上方的“客服”联系客服。"},
      {false, 5, InstallEnd::kStopped, "安装已停止", "安装已停止。可" + reinstall + "。"},
      // The user's own choice is no failure.
      {false, 5, InstallEnd::kCancelled, "安装已取消",
       "没有选择安装目录，安装已取消。可" + reinstall + "。"},
      // Downloaded again, then installed: no failure.
      {false, 5, InstallEnd::kPackageMissing, "正在重新下载",
       "下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"},
      {true, 16, InstallEnd::kPackageMissing, "正在重新下载",
       "下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。"},
      {true, 16, InstallEnd::kDone, "更新完成", "游戏更新成功！"},
      {true, 16, InstallEnd::kStopped, "更新失败",
       "游戏更新失败！\n更新已停止。可在“我的游戏”中点击该游戏的“更新游戏”重新更新。"},
      {true, 16, InstallEnd::kPackageMismatch, "更新失败",
       "游戏更新失败！\n下载的更新包与游戏当前的版本不符。请在“我的游戏”中点击该游戏的"
       "“更新游戏”重新更新，下载适合的更新包。"}};
  // A missing package or patch is downloaded again.
  root_->SetAddTaskAnswer(5, 41, p2sp::p2sp_err_ok);
  root_->SetAddTaskAnswer(16, 42, p2sp::p2sp_err_ok);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // As the game is found after its install: installed when it succeeded
    // or was patched, else not (its row offers the install again).
    root_->SetGame(test::GameRecord(c.game,
                                    c.patch || c.end == InstallEnd::kDone
                                        ? p2sp::local_playable
                                        : p2sp::local_not_installed,
                                    kName));
    const size_t adds =
        fakes_.roots().lines().CountPrefix("add_task " + std::to_string(c.game));
    Confirm()->setEnabled(false);
    const size_t rechecks =
        fakes_.roots().lines().CountPrefix("refresh_game " + std::to_string(c.game));
    const bool result = c.end == InstallEnd::kDone;
    InstallOutcome outcome;
    outcome.end = c.end;
    outcome.patch_run = c.patch;
    outcome.folder = c.folder;
    outcome.setup = c.setup;
    outcome.wait_status = c.wait_status;
    outcome.installer_ended = c.installer_ended;
    outcome.extracted = c.extracted;
    outcome.program = "/g/AstrevonOL/patcher/patcher.exe";
    if (c.patch)
      window.slot_ThreadGamePatchFinish(c.game, result, outcome);
    else
      window.slot_ThreadGameInstallFinish(c.game, result, outcome);
    // The end is shown at once.
    (void)QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs);
    EXPECT_EQ(QString::fromStdString(c.text), Content());
    EXPECT_EQ(QString(c.title), Title());
    EXPECT_TRUE(Confirm()->isEnabled());
    EXPECT_TRUE(window.isVisible());
    // The game is rechecked off the GUI thread; its row follows.
    const std::string recheck = "refresh_game " + std::to_string(c.game);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return fakes_.roots().lines().CountPrefix(recheck) > rechecks; },
        test::kWaitMs));
    EXPECT_EQ(rechecks + 1, fakes_.roots().lines().CountPrefix(recheck));
    EXPECT_EQ(adds + (c.end == InstallEnd::kPackageMissing ? 1u : 0u),
              fakes_.roots().lines().CountPrefix("add_task " + std::to_string(c.game)));
  }
}

TEST_F(InstallerWindowTest, AnExtractedFolderIsShownForTheUserToGoOn) {
  test::DesktopServicesRecorder desktop;
  GameInstallerWidget& window = MakeWindow();
  test::ScopedTempFolder folder;
  const struct {
    p2sp::gid game;
    bool known;
    const char* text;
  } kCases[] = {{33, true, "游戏<<星海>>解压完成，请手动安装游戏。"},
                {5, true, "游戏<<星海>>解压完成，请手动安装游戏。"},
                {28, true, "游戏<<星海>>解压完成，请手动安装游戏。"},
                {2801, true, "正在安装游戏<<星海>>..."},
                {77, false, "游戏安装完成！"}};
  size_t opened = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    if (c.known)
      root_->SetGame(test::GameRecord(c.game, p2sp::local_playable, kName));
    window.slot_ZipNeedtoOpenFolder(c.game, QString::fromStdString(folder.Child("game")));
    EXPECT_EQ(QString(c.text), Content());
    ++opened;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return desktop.CountPrefix("open file://" + folder.path()) == opened; },
        test::kWaitMs));
  }
}

// The window system's close is refused while the worker runs; the confirm
// button hides the window (its bar back to 0), as do the close button and
// Esc.
TEST_F(InstallerWindowTest, TheSystemsCloseIsRefusedWhileTheWorkerRuns) {
  GameInstallerWidget& window = MakeWindow();
  window.show();
  window.findChild<QProgressBar*>()->setValue(40);
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  Confirm()->setEnabled(true);
  ASSERT_TRUE(test::ClickButton(&window, "pushButton_confirm"));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(0, Progress());
  for (const char* button : {"pushButton_close", ""}) {
    SCOPED_TRACE(*button ? button : "Esc");
    window.show();
    if (*button)
      ASSERT_TRUE(test::ClickButton(&window, button));
    else
      test::PressKey(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
  }
  window.show();
  window.StopWorker();
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
}

// A first install of game 33 through the window: the folder dialog, the
// extraction dialog, then the folder for the user and the outcome.
TEST_F(InstallerWindowTest, InstallsAnArchiveBehindItsDialogs) {
  test::DesktopServicesRecorder desktop;
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  ASSERT_NO_FATAL_FAILURE(SetFirstInstall(downloads));
  const std::string target = disk.Child("games");
  folders_ << QString::fromStdString(target);
  GameInstallerWidget& window =
      MakeWindow([](const base::char16* archive, const base::char16* destination,
                    IExtractNotifer* notifier, const std::atomic<bool>&) {
        const std::string file = base::UTF16ToUTF8(destination) + "/readme.txt";
        notifier->SetTotalSize(4);
        notifier->SetCurrentFile(base::UTF8ToUTF16(file).c_str());
        notifier->SetCompletedSize(4);
        return QDir().mkpath(QString::fromUtf16(destination)) &&
                       test::WriteFile(file, base::UTF16ToUTF8(archive))
                   ? ExtractResult::kDone
                   : ExtractResult::kNotWritable;
      });
  // The extraction dialog comes up over the installer window, itself modal.
  ExtractionConfirmer confirmer;
  test::ModalDeadline deadline;
  window.InstallDownload(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  // The archive names no setup program.
  EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                   target + "\n请运行其中的游戏安装程序。"),
            Content());
  EXPECT_EQ(QString("解压完成"), Title());
  // Kept for the game's row, which waits for the game's own installer.
  HandInstall kept;
  ASSERT_TRUE(ProgramHandInstalls()->Find(33, &kept));
  EXPECT_EQ((HandInstall{33, "full", target, ""}), kept);
  EXPECT_EQ(QString("解压缩成功!"), confirmer.texts().value(0));
  EXPECT_EQ(100, Progress());
  EXPECT_EQ(
      (std::vector<std::string>{"请选择解压缩路径：《星海》|" + downloads + "|星海"}),
      chooser_asked_);
  EXPECT_EQ(downloads + "game.zip", test::ReadFile(target + "/readme.txt"));
  // The folder opens once the look at it (off the GUI thread) answers.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return desktop.CountPrefix("open file://" + disk.path()) == 1u; },
      test::kWaitMs));
  EXPECT_TRUE(Contains(fakes_.roots().lines().Lines(), "refresh_game 33"));
}

// The program was killed while it extracted an item: the install again into
// the same folder, with the real archive client, counts the cut file as
// space given back (the volume's space for the package less what comes
// back is enough) and leaves no temporary file behind.
TEST_F(InstallerWindowTest, AnInstallAfterAKilledExtractionLeavesNoTemporaryFile) {
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(downloads)));
  const std::string first = "first";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(test::WriteFile(disk.Child("first.txt"), first));
  ASSERT_TRUE(test::WriteFile(disk.Child("big.bin"), big));
  std::string error;
  const std::string archive = downloads + "game.tar";
  ASSERT_TRUE(test::WriteTarArchive(archive,
                                    {{"first.txt", disk.Child("first.txt"), 0644},
                                     {"data/big.bin", disk.Child("big.bin"), 0644}},
                                    &error))
      << error;
  const std::string target = disk.Child("games");
  ASSERT_TRUE(test::KillExtractionInsideItem(archive, target, "/data/big.bin",
                                             first.size(), big.size()));
  QDir data(QString::fromStdString(target + "/data"));
  const QStringList cut =
      data.entryList(QStringList() << ".big.bin.*.part", QDir::Files | QDir::Hidden);
  ASSERT_EQ(1, cut.size());
  const uint64_t cut_bytes = QFileInfo(data.filePath(cut[0])).size();

  // Game 33 needs the package's size: free is that less first.txt and the
  // cut file, which come back.
  p2sp::task_downloading package =
      Package(33, "full", p2sp::package_full, downloads, "game.tar");
  package.size_ = QFileInfo(QString::fromStdString(archive)).size();
  SetDownload(3, 33, {{0, package}}, p2sp::local_not_installed);
  root_->SetInstallIndex(3, 0, true);
  folders_ << QString::fromStdString(target);
  GameInstallerWidget& window =
      MakeWindow(DefaultExtractFunction(), package.size_ - first.size() - cut_bytes);
  ExtractionConfirmer confirmer;
  test::ModalDeadline deadline;
  window.InstallDownload(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  EXPECT_EQ(QString("解压完成"), Title()) << Content().toStdString();
  EXPECT_EQ(QString("解压缩成功!"), confirmer.texts().value(0));
  EXPECT_EQ(big, test::ReadFile(target + "/data/big.bin"));
  EXPECT_TRUE(
      data.entryList(QStringList() << "*.part", QDir::Files | QDir::Hidden).isEmpty());
}

// An extraction that fails part-way: the window's bar stays where the
// extraction stopped, not at a full package's 100, beside the cause. The
// folder of an earlier extraction left to the user is no longer the game's.
TEST_F(InstallerWindowTest, AFailedExtractionLeavesTheBarWhereItStopped) {
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  ASSERT_NO_FATAL_FAILURE(SetFirstInstall(downloads));
  ASSERT_TRUE(ProgramHandInstalls()->Remember({33, "full", disk.Child("earlier"), ""}));
  folders_ << QString::fromStdString(disk.Child("games"));
  GameInstallerWidget& window =
      MakeWindow([](const base::char16*, const base::char16*, IExtractNotifer* notifier,
                    const std::atomic<bool>&) {
        notifier->SetTotalSize(100);
        notifier->SetCompletedSize(37);
        return ExtractResult::kNoSpace;
      });
  ExtractionConfirmer confirmer;
  test::ModalDeadline deadline;
  window.InstallDownload(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  EXPECT_EQ(QString("安装失败"), Title());
  EXPECT_TRUE(Content().startsWith(QString("游戏安装失败！\n目标磁盘空间不足。")))
      << Content().toStdString();
  EXPECT_EQ(37, Progress());
  HandInstall earlier;
  EXPECT_FALSE(ProgramHandInstalls()->Find(33, &earlier));
  EXPECT_FALSE(HandInstallStore(HandInstallFilePath().toStdString()).Find(33, &earlier));
  // One failure, one box: the extraction dialog ended without asking.
  EXPECT_EQ(0, confirmer.texts().size());
  // The folder question named the game.
  EXPECT_EQ(
      (std::vector<std::string>{"请选择解压缩路径：《星海》|" + downloads + "|星海"}),
      chooser_asked_);
}

// A Windows installer or patch with no runner set says so and sends the
// user to the service (no window of the program sets a runner), with an
// empty bar, whichever way the game would be installed again.
TEST_F(InstallerWindowTest, AWindowsInstallerWithoutARunnerSendsTheUserToTheService) {
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  const std::string setup = downloads + "setup.exe";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(downloads)));
  ASSERT_TRUE(test::WriteFile(setup, std::string("MZ\x90\0\3\0", 6)));
  const std::string runner_sentence =
      "setup.exe 是Windows程序，本客户端没有设置运行Windows程序的程序（如Wine）。\n"
      "请点击主窗口上方的“客服”联系客服。";
  const struct {
    p2sp::did did;
    int type;
    int state;
    std::string text;
  } kCases[] = {
      {3, p2sp::package_full, p2sp::local_not_installed,
       "游戏安装失败！\n安装程序无法启动：" + runner_sentence},
      {4, p2sp::package_patch, p2sp::local_need_upgrade,
       "游戏更新失败！\n更新程序无法启动：" + runner_sentence},
      // An installed game's full package.
      {5, p2sp::package_full, p2sp::local_need_upgrade,
       "游戏安装失败！\n安装程序无法启动：" + runner_sentence},
  };
  GameInstallerWidget& window = MakeWindow();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    SetDownload(c.did, 5, {{0, Package(5, "setup", c.type, downloads, "setup.exe")}},
                c.state);
    root_->SetInstallIndex(c.did, 0, c.type == p2sp::package_full);
    Confirm()->setEnabled(false);
    window.InstallDownload(c.did);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
    EXPECT_EQ(QString::fromStdString(c.text), Content());
    EXPECT_EQ(0, Progress());
    window.clickButtonClose();
  }
}

// Two quick clicks on an install: the game's row is greyed at the first,
// one folder question and one install follow; once that install has ended,
// the next click installs again.
TEST_F(InstallerWindowTest, ASecondClickWhileQueuedOrInstallingInstallsNothing) {
  test::ScopedTempFolder disk;
  ASSERT_NO_FATAL_FAILURE(SetFirstInstall(disk.Child("downloads") + "/"));
  GameInstallerWidget& window = MakeWindow();
  QSignalSpy blocks(cvgameAppDelegate::instance(),
                    &cvgameAppDelegate::sig_GameInstall_BlockItem);
  window.InstallDownload(3);
  ASSERT_EQ(1, blocks.count());
  EXPECT_EQ((QList<QVariant>{33, true}), blocks.takeFirst());
  window.InstallDownload(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  EXPECT_EQ(QString("安装已取消"), Title());
  window.InstallDownload(3);
  ASSERT_TRUE(test::ClickButton(&window, "pushButton_confirm"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return chooser_asked_.size() == 2; }, test::kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !blocks.isEmpty() && blocks.last() == QList<QVariant>{33, false};
      },
      test::kWaitMs));
  // Settled: nothing more was queued.
  window.StopWorker();
  EXPECT_EQ(2u, chooser_asked_.size());
}

// A damaged package: the window ends, and one box offers to delete the
// package and download the game again; yes deletes the completed download,
// and its removal starts the new download.
TEST_F(InstallerWindowTest, ADamagedPackageOffersToDownloadAgain) {
  test::ScopedTempFolder disk;
  ASSERT_NO_FATAL_FAILURE(SetFirstInstall(disk.Child("downloads") + "/"));
  folders_ << QString::fromStdString(disk.Child("games"));
  GameInstallerWidget& window = MakeWindow();
  ExtractionConfirmer confirmer;
  QString question;
  QTimer read_question;
  QObject::connect(&read_question, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->findChild<QPushButton*>("pushButton_yes"))
      return;
    question = box->findChild<QLabel*>("label_content")->text();
    test::ClickButton(box, "pushButton_yes");
  });
  read_question.start(5);
  test::ModalDeadline deadline;
  window.InstallDownload(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !question.isEmpty(); }, test::kWaitMs));
  EXPECT_EQ(QString("游戏安装失败！\n安装包已损坏或无法读取，需要删除后重新下载。\n"
                    "是否删除这个安装包并重新下载？"),
            question);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(0, confirmer.texts().size());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Contains(fakes_.roots().lines().Lines(), "delete_task 3 0"); },
      test::kWaitMs));
}

// An install that ends without the game names the way on that the game's
// my-games row offers once the game was checked again, read beside the row
// itself, with the program's own hand install records: "安装游戏" (and the
// library's "下载") for a game not installed, "更新游戏" for an installed
// game whose update is a full package (its "下载" is disabled). A row that
// waits for the game's own setup: a new extraction and the row's start
// button after a cancelled folder choice; once the archive is extracted
// again the record is gone, and the install is offered. A row that waits
// for the setup its installer opened (nothing was extracted): the
// installer again, and its folder.
TEST_F(InstallerWindowTest, TheWayOnIsWhatTheGamesRowOffers) {
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(downloads)));
  ASSERT_TRUE(test::WriteFile(downloads + "game.zip", "zip"));
  // An installer that fails.
  ASSERT_TRUE(test::WriteFile(downloads + "setup.bin", "#!/bin/sh\nexit 2\n"));
  const HandInstall extracted{5, "full", disk.Child("games/old"), "Game/setup"};
  const HandInstall by_installer{5, "full", disk.Child("downloads"), "setup.bin"};
  // The extracted game is there, so that the program's watch keeps waiting
  // for its setup however long a case takes.
  ASSERT_TRUE(test::WriteFileMakingFolders(extracted.folder + "/Game/setup", ""));
  enum class Kept { kNone, kExtracted, kByInstaller };
  using Shows = std::vector<std::pair<const char*, const char*>>;
  const Shows kInstallOffered = {{"label_dlspeed", "安装游戏"}, {"btn_start", ""}};
  const Shows kWaiting = {{"label_waiting", "等待安装程序"}, {"btn_start", ""}};
  const Shows kUpdate = {{"btn_update_game", ""}};
  const std::vector<const char*> kInstallNamed = {"“安装游戏”", "“下载”"};
  const std::vector<const char*> kUpdateNamed = {"“更新游戏”"};
  const std::vector<const char*> kNotTheWaitingRow = {"重新解压", "之前解压",
                                                      "重新运行安装程序", "开始按钮"};
  const struct {
    const char* name;
    int local_state;
    Kept kept;
    const char* package;
    ExtractResult extraction;  // kDone: no folder chosen
    // The row's controls in view, with their texts where they have one.
    Shows row_shows;
    bool download_enabled;
    std::vector<const char*> named;
    std::vector<const char*> not_named;
  } kCases[] = {
      {"not installed, cancelled", p2sp::local_not_installed, Kept::kNone, "game.zip",
       ExtractResult::kDone, kInstallOffered, true, kInstallNamed, kNotTheWaitingRow},
      {"not installed, no space", p2sp::local_not_installed, Kept::kNone, "game.zip",
       ExtractResult::kNoSpace, kInstallOffered, true, kInstallNamed, kNotTheWaitingRow},
      {"not installed, not writable", p2sp::local_not_installed, Kept::kNone, "game.zip",
       ExtractResult::kNotWritable, kInstallOffered, true, kInstallNamed,
       kNotTheWaitingRow},
      {"waiting for its own setup, cancelled",
       p2sp::local_not_installed,
       Kept::kExtracted,
       "game.zip",
       ExtractResult::kDone,
       kWaiting,
       true,
       {"“下载”重新解压", "之前解压的游戏", "开始按钮"},
       {"“安装游戏”", "安装程序仍在"}},
      // The new extraction dropped the record first.
      {"waiting for its own setup, no space", p2sp::local_not_installed, Kept::kExtracted,
       "game.zip", ExtractResult::kNoSpace, kInstallOffered, true, kInstallNamed,
       kNotTheWaitingRow},
      {"waiting for its own setup, not writable", p2sp::local_not_installed,
       Kept::kExtracted, "game.zip", ExtractResult::kNotWritable, kInstallOffered, true,
       kInstallNamed, kNotTheWaitingRow},
      {"waiting for the setup its installer opened, the installer failing",
       p2sp::local_not_installed,
       Kept::kByInstaller,
       "setup.bin",
       ExtractResult::kDone,
       kWaiting,
       true,
       {"“下载”重新运行安装程序", "开始按钮可打开安装程序所在的目录"},
       {"“安装游戏”", "解压"}},
      {"installed, a full package to update, cancelled", p2sp::local_need_upgrade,
       Kept::kNone, "game.zip", ExtractResult::kDone, kUpdate, false, kUpdateNamed,
       kInstallNamed},
      {"installed, a full package to update, no space", p2sp::local_need_upgrade,
       Kept::kNone, "game.zip", ExtractResult::kNoSpace, kUpdate, false, kUpdateNamed,
       kInstallNamed},
      {"installed, a full package to update, not writable", p2sp::local_need_upgrade,
       Kept::kNone, "game.zip", ExtractResult::kNotWritable, kUpdate, false, kUpdateNamed,
       kInstallNamed},
  };
  GameInstallerWidget& window =
      MakeWindow([&](const base::char16*, const base::char16*, IExtractNotifer*,
                     const std::atomic<bool>&) { return current_extraction_; });
  ExtractionConfirmer confirmer;
  // Ten installs, each behind its dialogs: a while on a busy machine.
  test::ModalDeadline deadline(60);
  QListWidget list;
  p2sp::did did = 30;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++did;
    ASSERT_TRUE(ProgramHandInstalls()->Forget(5));
    if (c.kept != Kept::kNone) {
      ASSERT_TRUE(ProgramHandInstalls()->Remember(
          c.kept == Kept::kExtracted ? extracted : by_installer));
    }
    current_extraction_ = c.extraction;
    if (c.extraction != ExtractResult::kDone)
      folders_ << QString::fromStdString(disk.Child("games/new"));
    SetDownload(did, 5,
                {{0, Package(5, "full", p2sp::package_full, downloads, c.package)}},
                c.local_state);
    root_->SetInstallIndex(did, 0, true);
    CustomListItem row(5, nullptr, new QListWidgetItem(&list));
    Confirm()->setEnabled(false);
    window.InstallDownload(did);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
    const QString text = Content();
    // The row as it reads beside the text, its install over.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          row.updateP2SPInfo();
          return !row.isBlocked() && !test::Animating(&row);
        },
        test::kWaitMs));
    for (const auto& shown : c.row_shows) {
      SCOPED_TRACE(shown.first);
      auto* control = row.findChild<QWidget*>(shown.first);
      ASSERT_NE(nullptr, control);
      EXPECT_TRUE(control->isVisibleTo(&row) &&
                  row.rect().contains(control->geometry().center()));
      if (auto* label = qobject_cast<QLabel*>(control))
        EXPECT_EQ(QString(shown.second), label->text());
      else
        EXPECT_TRUE(control->isEnabled());
    }
    EXPECT_EQ(c.download_enabled, GameDownloadEnabled(root_, 5));
    for (const char* named : c.named)
      EXPECT_TRUE(text.contains(QString(named))) << named << " in " << text.toStdString();
    for (const char* named : c.not_named)
      EXPECT_FALSE(text.contains(QString(named)))
          << named << " in " << text.toStdString();
    window.clickButtonClose();
    // The game's next download is the only one.
    root_->RemoveDownload(did);
  }
}

// Two downloads completed together: the first one's end (the folder it
// was extracted into and the setup to run there) stays in the window until
// the user confirms it; only then does the second install begin, and its
// end (its package downloaded again) stays in turn. Each game's row is
// given back at its own end.
TEST_F(InstallerWindowTest, QueuedInstallsShowEachEndUntilItIsConfirmed) {
  test::DesktopServicesRecorder desktop;
  test::ScopedTempFolder disk;
  const std::string downloads = disk.Child("downloads") + "/";
  ASSERT_NO_FATAL_FAILURE(SetFirstInstall(downloads));
  // Game 5's package has left the download folder: it is downloaded again.
  SetDownload(4, 5, {{0, Package(5, "full5", p2sp::package_full, downloads, "gone.zip")}},
              p2sp::local_not_installed);
  root_->SetInstallIndex(4, 0, true);
  const std::string target = disk.Child("games");
  folders_ << QString::fromStdString(target);
  GameInstallerWidget& window =
      MakeWindow([](const base::char16*, const base::char16* destination,
                    IExtractNotifer*, const std::atomic<bool>&) {
        return QDir().mkpath(QString::fromUtf16(destination))
                   ? ExtractResult::kDone
                   : ExtractResult::kNotWritable;
      });
  ExtractionConfirmer confirmer;
  test::ModalDeadline deadline;
  QSignalSpy blocks(cvgameAppDelegate::instance(),
                    &cvgameAppDelegate::sig_GameInstall_BlockItem);
  window.InstallDownload(3);
  window.InstallDownload(4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  const QString first =
      QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" + target +
                             "\n请运行其中的游戏安装程序。");
  EXPECT_EQ(first, Content());
  EXPECT_EQ(QString("解压完成"), Title());
  // The first row is given back at once.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return blocks.contains(QList<QVariant>{33, false});
      },
      test::kWaitMs));
  // Many of the worker's polls later, the end is still there and the
  // second install has not begun.
  QTest::qWait(300);
  EXPECT_EQ(first, Content());
  EXPECT_EQ(QString("解压完成"), Title());
  EXPECT_TRUE(Confirm()->isEnabled());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(0u, fakes_.roots().lines().CountPrefix("delete_task 4"));
  EXPECT_FALSE(blocks.contains(QList<QVariant>{5, false}));

  ASSERT_TRUE(test::ClickButton(&window, "pushButton_confirm"));
  EXPECT_FALSE(window.isVisible());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Title() == QString("正在重新下载") && Confirm()->isEnabled(); },
      test::kWaitMs));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            Content());
  EXPECT_TRUE(window.isVisible());
  // The completed download goes; its removal starts the new one.
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("delete_task 4"));
  EXPECT_EQ(
      (std::vector<std::string>{"请选择解压缩路径：《星海》|" + downloads + "|星海"}),
      chooser_asked_);
  test::PressKey(&window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
}

// InstallDownload queues only downloads whose game is not installed or
// needs an update.
TEST_F(InstallerWindowTest, InstallDownloadQueuesOnlyWhatNeedsInstalling) {
  test::ScopedTempFolder disk;
  GameInstallerWidget& window = MakeWindow();
  const struct {
    p2sp::did did;
    int local_state;
    bool queued;
  } kCases[] = {{1, p2sp::local_not_installed, true},
                {2, p2sp::local_need_upgrade, true},
                {3, p2sp::local_playable, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    SetDownload(c.did, 40 + c.did,
                {{0, Package(40 + c.did, "m", 3, disk.path() + "/", "none")}},
                c.local_state);
    root_->SetInstallIndex(c.did, 0, false);
    window.InstallDownload(c.did);
  }
  window.InstallDownload(99);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Confirm()->isEnabled(); }, test::kWaitMs));
  // The first two reach their outcome, each once the end before it was
  // confirmed; the third is never taken up.
  ASSERT_TRUE(test::ClickButton(&window, "pushButton_confirm"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Content().startsWith(QString("下载的更新包已不在下载目录中")); },
      test::kWaitMs));
  EXPECT_FALSE(Contains(fakes_.roots().lines().Lines(), "refresh_game 43"));
}

// Every way the program ends stops the install worker (here in a patch that
// does not end, left running) before the root is released.
TEST(InstallerShutdownTest, EveryShutdownStopsTheWorkerBeforeTheRootGoes) {
  test::ScopedTempFolder disk;
  const std::string patch = disk.Child("patch.run");
  ASSERT_TRUE(QFile::copy(FAKE_PROGRAM, QString::fromStdString(patch)));
  test::ScopedEnvironment log("FAKE_PROGRAM_LOG", disk.Child("log"));
  test::ScopedEnvironment sleep_forever("FAKE_PROGRAM_SLEEP_MS", "forever");
  enum class Path { kQuitApp, kCleanup, kDelete };
  // QuitApp last: it ends every later modal run of this process at once.
  for (Path path : {Path::kCleanup, Path::kDelete, Path::kQuitApp}) {
    SCOPED_TRACE(static_cast<int>(path));
    const size_t started = test::LoggedPids(disk.Child("log")).size();
    test::AppWithFakes fakes;
    ASSERT_TRUE(fakes.ok());
    fakes.roots().SetUpEachRoot([&](test::FakeRoot* root) {
      root->SetGame(test::GameRecord(9, p2sp::local_need_upgrade, kName));
      p2sp::download download = test::DownloadRecord(5, 9, p2sp::download_completed);
      download.packages_[0] = Package(9, "p", 3, disk.path() + "/", "patch.run");
      root->SetDownload(download);
      root->SetMatchGameTask(9, "p", true);
      root->SetInstallIndex(5, 0, false);
    });
    ASSERT_TRUE(fakes.Init());
    test::RecordedLines& lines = fakes.roots().lines();
    QObject::connect(
        fakes.app(), &cvgameAppDelegate::sig_GameInstall_BlockItem, fakes.app(),
        [&lines](p2sp::gid id, bool blocked) {
          lines.Record((blocked ? "block " : "unblock ") + std::to_string(id));
        },
        Qt::DirectConnection);
    fakes.roots().root()->PostDownloadCompleted(5);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return test::LoggedPids(disk.Child("log")).size() > started; },
        test::kWaitMs));
    switch (path) {
      case Path::kQuitApp:
        fakes.app()->QuitApp();
        break;
      case Path::kCleanup:
        fakes.app()->cleanup();
        break;
      case Path::kDelete:
        fakes.Delete();
        break;
    }
    const std::vector<std::string> root_lines = lines.Lines();
    ASSERT_TRUE(Contains(root_lines, "unblock 9"));
    ASSERT_TRUE(Contains(root_lines, "release_root"));
    EXPECT_LT(IndexOf(root_lines, "unblock 9"), IndexOf(root_lines, "release_root"));
    // The patch is left running.
    const pid_t patch_pid = test::LoggedPids(disk.Child("log")).back();
    EXPECT_EQ(0, kill(patch_pid, 0));
    kill(patch_pid, SIGKILL);
  }
  test::WaitFor([] { return platform::ReapLeftoverChildren() == 0; }, milliseconds(2000));
}

}  // namespace
