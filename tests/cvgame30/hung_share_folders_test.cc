// Folders of the user's on a share that stops answering (test::HungShare, a
// real FUSE mount whose requests are held in the kernel): the settings
// window and the download error boxes look at them off the GUI thread, and
// the folder dialogs end without waiting for a share beside the folder
// chosen. The window answers while a look is out (a timer of the GUI thread
// fires) and goes on with what the share says once it answers. A GUI thread
// that waits for the share is let go by a watchdog that releases it, so
// that such a test fails instead of hanging.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "base/win/registry.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/folder_dialog.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/start_with_system.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/hung_share.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How soon the window answers (a window is made within it as well);
// generous beside a machine loaded several times over (a window took 2.6 s
// there), far below what a wait for the share takes (the watchdog's).
constexpr milliseconds kAnswer(test::kUnderSanitizer ? 6000 : 4000);
// After this, a GUI thread still waiting for the share is let go.
constexpr milliseconds kWatchdog(12000);

// Runs |act|, then waits for a timer of the GUI thread to fire: how long
// that took. Fails the test when the share had to be let go for it.
milliseconds Answer(test::HungShare* share, const std::function<void()>& act) {
  const steady_clock::time_point start = steady_clock::now();
  test::ShareWatchdog watchdog(share, kWatchdog);
  act();
  bool fired = false;
  QTimer::singleShot(0, [&fired] { fired = true; });
  EXPECT_TRUE(QTest::qWaitFor([&fired] { return fired; }, test::kWaitMs));
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// --- The settings window ----------------------------------------------------------

class HungShareSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = std::make_unique<test::HungShare>(fakes_.folder().Child("backing"),
                                               fakes_.folder().Child("share"));
    if (!share_->Mount())
      GTEST_SKIP() << share_->why();
    ASSERT_TRUE(fakes_.ok());
    {
      base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
      ASSERT_TRUE(key.Valid());
      static_cast<void>(key.DeleteValue(u"Net-Type"));
    }
    ASSERT_TRUE(SetStartWithSystem(false));
    ASSERT_TRUE(fakes_.Init());
    services_.choose_folder = [this](QWidget*, const QString&, const QString& start) {
      chooser_starts_.push_back(start);
      return chosen_;
    };
  }
  // The share is released and unmounted before its folder goes, also after
  // a failure.
  void TearDown() override {
    window_.reset();
    share_.reset();
    fakes_.app()->setDialogShowing(false);
  }

  QString OnShare(const std::string& relative) const {
    return QString::fromStdString(share_->mount_point() + "/" + relative);
  }
  std::string InBacking(const std::string& relative) const {
    return share_->backing() + "/" + relative;
  }
  cvConfigWindow* Open() {
    window_ = std::make_unique<cvConfigWindow>(nullptr, Qt::WindowFlags(), services_);
    return window_.get();
  }
  bool Settled() {
    return QTest::qWaitFor([this] { return !window_->lookingAtFolder(); }, test::kWaitMs);
  }
  template <typename T>
  T* Child(const char* name) {
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  QString DiskSpace() { return Child<QLabel>("label_disk_space")->text(); }
  QString Field() { return Child<QLineEdit>("lineEdit_savepath")->text(); }
  std::vector<std::string> RootLines() { return fakes_.roots().lines().Lines(); }

  test::ModalDeadline deadline_{60};
  test::AppWithFakes fakes_;
  std::unique_ptr<test::HungShare> share_;
  ConfigWindowServices services_;
  std::vector<QString> chooser_starts_;
  QString chosen_;
  std::unique_ptr<cvConfigWindow> window_;
};

// A window opened on a stored folder on the share: it shows at once, reads
// the disk space once the share answers.
TEST_F(HungShareSettingsTest, AWindowOnAStoredFolderThereOpensAtOnce) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/.keep"), ""));
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kPath, OnShare("downloads")));
  ASSERT_TRUE(share_->Block());
  EXPECT_LT(Answer(share_.get(), [this] { Open()->show(); }), kAnswer);
  EXPECT_EQ(OnShare("downloads"), Field());
  EXPECT_EQ(QString("正在读取当前磁盘剩余空间…"), DiskSpace());
  EXPECT_TRUE(window_->lookingAtFolder());
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(DiskSpace().startsWith(QString("当前磁盘剩余空间：")))
      << DiskSpace().toStdString();
}

// Apply of a folder on the share waits for its look without holding the
// window, and the limits wait for no look: they are stored and handed to the
// root at the click, the folder once the share answers. Close still ends
// the window; once the share answers, the folder is stored and handed to the
// root, and the window closes.
TEST_F(HungShareSettingsTest, ApplyWaitsForTheShareWithoutHoldingTheWindow) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/.keep"), ""));
  cvConfigWindow* window = Open();
  ASSERT_TRUE(Settled());
  window->show();
  const QString stored_folder =
      SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath);
  Child<QLineEdit>("lineEdit_savepath")->setText(OnShare("downloads"));
  Child<QCheckBox>("checkBox_maxdownloadspeed")->setChecked(true);
  Child<QSpinBox>("spinBox_maxdownloadspeed")->setValue(100);
  const size_t lines = RootLines().size();
  ASSERT_TRUE(share_->Block());
  EXPECT_LT(
      Answer(share_.get(), [this] { Child<QPushButton>("pushButton_apply")->click(); }),
      kAnswer);
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_TRUE(window->isVisible()) << "waits for the share";
  EXPECT_TRUE(window->lookingAtFolder());
  // The limits are in force and stored; the folder is neither.
  EXPECT_EQ(100, SettingsFile(SettingsFilePath()).ReadInt(SettingsKey::kMaxDownload));
  EXPECT_EQ(0, SettingsFile(SettingsFilePath()).ReadInt(SettingsKey::kMaxUpload));
  EXPECT_EQ(stored_folder, SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath));
  const std::vector<std::string> at_the_click = RootLines();
  ASSERT_LE(lines, at_the_click.size());
  EXPECT_EQ((std::vector<std::string>{"set_max_download_speed 102400",
                                      "set_max_upload_speed 0"}),
            std::vector<std::string>(at_the_click.begin() + lines, at_the_click.end()));
  // Other controls work meanwhile.
  EXPECT_LT(Answer(share_.get(),
                   [this] { Child<QCheckBox>("checkBox_maxupdatespeed")->click(); }),
            kAnswer);
  EXPECT_TRUE(Child<QSpinBox>("spinBox_maxuploadspeed")->isEnabled());

  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(QDialog::Accepted, window->result());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(OnShare("downloads"),
            SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath));
  EXPECT_EQ(100, SettingsFile(SettingsFilePath()).ReadInt(SettingsKey::kMaxDownload));
  const std::vector<std::string> handed = RootLines();
  ASSERT_EQ(lines + 3, handed.size());
  EXPECT_EQ("set_max_download_speed 102400", handed[lines]);
  EXPECT_EQ("set_default_save_path " + OnShare("downloads").toStdString(), handed.back());

  // Close ends a window whose Apply waits: the folder is not stored (the
  // limits were, at the click).
  Open()->show();
  ASSERT_TRUE(Settled());
  Child<QLineEdit>("lineEdit_savepath")->setText(OnShare("downloads/other"));
  Child<QSpinBox>("spinBox_maxdownloadspeed")->setValue(50);
  const size_t before_close = RootLines().size();
  ASSERT_TRUE(share_->Block());
  EXPECT_LT(
      Answer(share_.get(), [this] { Child<QPushButton>("pushButton_apply")->click(); }),
      kAnswer);
  EXPECT_LT(
      Answer(share_.get(), [this] { Child<QPushButton>("pushButton_close")->click(); }),
      kAnswer);
  EXPECT_EQ(QDialog::Rejected, window_->result());
  EXPECT_FALSE(window_->lookingAtFolder());
  ASSERT_TRUE(share_->Release());
  EXPECT_EQ(OnShare("downloads"),
            SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath));
  EXPECT_EQ(50, SettingsFile(SettingsFilePath()).ReadInt(SettingsKey::kMaxDownload));
  const std::vector<std::string> at_close = RootLines();
  ASSERT_EQ(before_close + 2, at_close.size());
  EXPECT_EQ("set_max_download_speed 51200", at_close[before_close]);
}

// The end of editing, the folder chooser and the folder opener with folders
// on the share: each answers at once and goes on once the share answers.
TEST_F(HungShareSettingsTest, EditingChoosingAndOpeningAFolderThereAnswerAtOnce) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("chosen/.keep"), ""));
  test::DesktopServicesRecorder recorder;
  const struct {
    const char* name;
    std::function<void()> act;
    // What holds once the share answered.
    std::function<void()> then;
  } kCases[] = {
      {"the end of editing a folder to be made",
       [this] {
         Child<QLineEdit>("lineEdit_savepath")->setText(OnShare("made"));
         window_->lineedit_savepath_change_editingFinished();
       },
       [this] {
         EXPECT_TRUE(QDir(QString::fromStdString(InBacking("made"))).exists());
         EXPECT_EQ(OnShare("made"), Field());
         EXPECT_TRUE(DiskSpace().startsWith(QString("当前磁盘剩余空间：")));
       }},
      {"the chooser's choice",
       [this] {
         chosen_ = OnShare("chosen");
         Child<QPushButton>("pushButton_selectpath")->click();
       },
       [this] {
         EXPECT_EQ(OnShare("chosen"), Field());
         EXPECT_TRUE(DiskSpace().startsWith(QString("当前磁盘剩余空间：")));
       }},
      {"the opener of a folder to be made",
       [this] {
         Child<QLineEdit>("lineEdit_savepath")->setText(OnShare("opened"));
         Child<QPushButton>("pushButton_openfolder")->click();
       },
       [this, &recorder] {
         EXPECT_TRUE(QDir(QString::fromStdString(InBacking("opened"))).exists());
         EXPECT_EQ((std::vector<std::string>{
                       "open " +
                       QUrl::fromLocalFile(OnShare("opened")).toString().toStdString()}),
                   recorder.Lines());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open()->show();
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(share_->Block());
    EXPECT_LT(Answer(share_.get(), c.act), kAnswer);
    // The looks reach the share (the chooser's, after one at the field's
    // folder).
    ASSERT_TRUE(QTest::qWaitFor([this] { return share_->held() > 0; }, test::kWaitMs));
    EXPECT_TRUE(window_->lookingAtFolder());
    EXPECT_TRUE(recorder.Lines().empty());
    ASSERT_TRUE(share_->Release());
    ASSERT_TRUE(Settled());
    c.then();
  }
}

// The chooser of a window whose folder is on the share does not wait for
// it: the dialog starts at the process's folder while the share hangs.
TEST_F(HungShareSettingsTest, TheChooserOfAFolderThereStartsElsewhere) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/.keep"), ""));
  Open()->show();
  ASSERT_TRUE(Settled());
  Child<QLineEdit>("lineEdit_savepath")->setText(OnShare("downloads"));
  ASSERT_TRUE(share_->Block());
  EXPECT_LT(Answer(share_.get(),
                   [this] { Child<QPushButton>("pushButton_selectpath")->click(); }),
            kAnswer);
  {
    test::ShareWatchdog watchdog(share_.get(), kWatchdog);
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return !chooser_starts_.empty(); }, test::kWaitMs));
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  }
  ASSERT_EQ(1u, chooser_starts_.size());
  EXPECT_EQ(QDir::currentPath(), chooser_starts_[0]);
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(OnShare("downloads"), Field()) << "cancelled: kept";
}

// --- The installer window's folder question ----------------------------------------

// The install's folder question starts at the download folder once a look
// found it there; a download folder on the share that hangs is not waited
// for: the window answers meanwhile, and the dialog starts at the process's
// folder within the look's limit. Where the share answers, the look is
// given as long as a busy machine takes to make it.
TEST_F(HungShareSettingsTest, TheInstallFolderQuestionOfADownloadThereStartsElsewhere) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/.keep"), ""));
  std::vector<QString> starts;
  const struct {
    const char* name;
    bool hung;
    int look_ms;
    QString start;
  } kCases[] = {
      {"the share answers", false, test::kWaitMs, OnShare("downloads")},
      {"the share hangs", true, kFolderChooserStartLookMs, QDir::currentPath()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InstallerWindowSettings settings = DefaultInstallerWindowSettings();
    settings.choose_folder = [&starts](const QString&, const QString& start,
                                       const QString&) {
      starts.push_back(start);
      return QString();
    };
    settings.chooser_start_look_ms = c.look_ms;
    GameInstallerWidget window(nullptr, Qt::WindowFlags(), settings);
    starts.clear();
    if (c.hung) {
      ASSERT_TRUE(share_->Block());
    }
    EXPECT_LT(Answer(share_.get(),
                     [&] {
                       window.slot_WantSavePath(QString("请选择解压缩路径"),
                                                OnShare("downloads"), QString("星海"));
                     }),
              kAnswer);
    {
      test::ShareWatchdog watchdog(share_.get(), kWatchdog);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !starts.empty(); }, test::kWaitMs));
      EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    }
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(c.start, starts[0]);
    if (c.hung) {
      EXPECT_GT(share_->held(), 0);
      ASSERT_TRUE(share_->Release());
    }
    window.StopWorker();
  }
}

// --- The folder dialogs beside the share -------------------------------------------

// A folder chosen in a dialog whose read of the folder around it waits on
// the share there (the dialog's model reads a folder's entries on a thread
// of its own): the dialog closes with the choice and the window's thread
// answers at once, while the share still holds that thread. Once the share
// answers, the dialog's model goes.
TEST_F(HungShareSettingsTest, TheChoosersEndWithoutWaitingForTheShareBesideTheChoice) {
  const QString disk = QString::fromStdString(fakes_.folder().path());
  const QString chosen = disk + "/chosen";
  ASSERT_TRUE(QDir().mkpath(chosen));
  // The watchdog of the case under way.
  test::ShareWatchdog* watchdog = nullptr;
  // The dialog's thread waits on the share; then the user types the folder's
  // name and chooses it.
  auto choose_when_held = [this, &watchdog](test::ModalDriver* driver) {
    driver->RunWhenModal([this, &watchdog](QWidget* widget) {
      ASSERT_TRUE(share_->WaitForHeld(1));
      watchdog->Moved();
      test::ChooseInFolderDialog(widget, "chosen");
    });
  };
  QString installer_answer;
  const struct {
    const char* name;
    // Has the chooser asked; returns once its dialog ended.
    std::function<void(test::ModalDriver*)> act;
    // What holds once the share answered.
    std::function<void()> then;
  } kCases[] = {
      {"the settings' 浏览",
       [&](test::ModalDriver* driver) {
         services_ = DefaultConfigWindowServices();
         Open()->show();
         ASSERT_TRUE(Settled());
         Child<QLineEdit>("lineEdit_savepath")->setText(disk);
         choose_when_held(driver);
         Child<QPushButton>("pushButton_selectpath")->click();
         ASSERT_TRUE(
             QTest::qWaitFor([driver] { return driver->pending() == 0; }, test::kWaitMs));
       },
       [&] {
         ASSERT_TRUE(Settled());
         EXPECT_EQ(chosen, Field());
       }},
      {"the install folder question",
       [&](test::ModalDriver* driver) {
         choose_when_held(driver);
         installer_answer =
             ChooseInstallFolder(QString("请选择解压缩路径"), disk, QString("星海"));
       },
       [&] { EXPECT_EQ(chosen, installer_answer); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(share_->Block());
    test::ModalDriver driver;
    {
      test::ShareWatchdog watching(share_.get(), kWatchdog);
      watchdog = &watching;
      c.act(&driver);
      // The window's thread answers while the share still holds the model's.
      int held_then = -1;
      QTimer::singleShot(0, [&] { held_then = share_->held(); });
      EXPECT_TRUE(QTest::qWaitFor([&] { return held_then >= 0; }, test::kWaitMs));
      EXPECT_FALSE(watching.fired()) << "the share had to be let go: " << watching.why();
      EXPECT_GT(held_then, 0);
      EXPECT_EQ(1, FolderModelsKept());
      watchdog = nullptr;
    }
    ASSERT_TRUE(share_->Release());
    c.then();
    if (window_) {
      Child<QPushButton>("pushButton_close")->click();
      window_.reset();
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return FolderModelsKept() == 0; }, test::kWaitMs));
  }
}

// --- A download's disk error over the real root ----------------------------------

// Game 1 of the sample catalogue, downloaded into a folder on the share
// where its package file cannot be made (a folder holds its name): the
// root reports the failed add with the file's error, and the program's box
// says whether the disk is full once a look at the download's folder
// answers.
class HungShareDownloadErrorTest : public test::RealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    return test::SampleCatalogue(base_url);
  }
  void SetUp() override {
    RealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    share_ = std::make_unique<test::HungShare>(folder_.Child("backing"),
                                               folder_.Child("share"));
    if (!share_->Mount())
      GTEST_SKIP() << share_->why();
    const std::string name = test::PackageName(catalogue_.games[0], 0);
    for (const std::string& taken : {name, name + ".ql"}) {
      ASSERT_TRUE(test::WriteFileMakingFolders(
          share_->backing() + "/downloads/" + taken + "/kept", "x"));
    }
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath())
            .WriteText(SettingsKey::kPath,
                       QString::fromStdString(share_->mount_point() + "/downloads/")));
  }
  void TearDown() override {
    // The application object goes before the share, which goes before its
    // folder.
    RealRootTest::TearDown();
    share_.reset();
  }

  std::unique_ptr<test::HungShare> share_;
  test::ModalDeadline deadline_{60};
};

TEST_F(HungShareDownloadErrorTest, TheDiskFullBoxComesOnceTheShareAnswers) {
  ASSERT_TRUE(StartApp());
  // Told on the root's thread, before the GUI thread hears of it.
  std::mutex mutex;
  std::condition_variable told;
  int errors = 0;
  QObject::connect(
      app_, &cvgameAppDelegate::sig_p2sp_download_error, app_,
      [&](p2sp::did, p2sp::p2sp_error err) {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(p2sp::p2sp_err_file_create, err);
        ++errors;
        told.notify_all();
      },
      Qt::DirectConnection);
  p2sp::interface_root* root = app_->getRootInterface();
  ASSERT_TRUE(app_->DownloadGame(1));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(
        told.wait_for(hold, std::chrono::seconds(20), [&] { return errors > 0; }));
  }
  // The root drops the download, and then touches the share no more.
  ASSERT_TRUE(test::WaitFor(
      [root] {
        p2sp::did id = p2sp::k_no_did;
        return !root->get_did(1, false, &id) || id == p2sp::k_no_did;
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(share_->Block());
  // The GUI thread hears of the error and looks at the folder: the window
  // answers while the look waits for the share, and shows no box yet.
  EXPECT_LT(Answer(share_.get(), [] { QCoreApplication::sendPostedEvents(); }), kAnswer);
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_LT(Answer(share_.get(), [] {}), kAnswer);
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());

  test::ModalDriver driver;
  test::ShownBox box;
  test::ReadNextBox(&driver, &box);
  ASSERT_TRUE(share_->Release());
  EXPECT_TRUE(
      QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs));
  EXPECT_EQ("cvMessageBoxDiskFull", box.name);
  // One box for the one error.
  EXPECT_LT(Answer(share_.get(), [] {}), kAnswer);
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  EXPECT_EQ(1, errors);
}

}  // namespace
