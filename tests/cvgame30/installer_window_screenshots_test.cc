// Screenshots of the installer window during a patch run and after a failed
// install, of the extraction dialog half-way, done and failed, and of the
// box that refuses a folder that cannot be written, on a real X server (the CTest entry
// InstallerWindowScreenshotTest.UnderXvfb), inside the application object
// with the fakes, so that the pictures are those of the resource file. On
// the offscreen platform the tests are skipped.
#include <condition_variable>
#include <mutex>

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "cvgame30/app_delegate.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/message_boxes.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/screenshot.h"

namespace {

// Opaque ARGB. The tests OR 0xff000000 into the pixel they read before comparing, so the picture's
// own alpha value cannot make the comparison fail.
constexpr QRgb kBackground = 0xff1c3a5c;

// The three packages of a run share game 16 and type 3; the md5 is what tells them apart. Size,
// path and file name stay unset, since the window is driven through its slots and no package is
// opened.
p2sp::task_downloading Patch(const std::string& md5) {
  p2sp::task_downloading package;
  package.gid_ = 16;
  package.md5_ = md5;
  package.type_ = 3;
  return package;
}

TEST(InstallerWindowScreenshotTest, DuringAPatchRun) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  test::FakeRoot* root = fakes.roots().root();
  root->SetGame(test::GameRecord(16, p2sp::local_need_upgrade, u"星海传说"));
  // Download 3 of game 16 ties the records together: the slots below get only the 3, and the
  // game's name in the text comes from the game record.
  p2sp::download download = test::DownloadRecord(3, 16, p2sp::download_completed);
  download.packages_ = {{0, Patch("a")}, {1, Patch("b")}, {2, Patch("c")}};
  root->SetDownload(download);
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  // The package index counts from zero, so index 1 of three packages reads "2/3".
  window.slot_ThreadUpdateUIForPatch(3, 1);
  // Index 0 means that the first package is finished: (0 + 1) * 100 / 3 gives 33 in whole numbers.
  // Text and bar thus show the second package running with one done.
  window.slot_UpdateProgressUI(3, 0);
  EXPECT_EQ(QString::fromUtf8("正在更新《星海传说》...2/3"),
            window.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(33, window.findChild<QProgressBar*>()->value());
  const std::string path = test::SaveScreenshot(&window, "installer_window_patching");
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(500, 206), shot.size());
  EXPECT_EQ(kBackground, shot.pixel(400, 10) | 0xff000000);
  window.StopWorker();
}

TEST(InstallerWindowScreenshotTest, ExtractionHalfWayAndDone) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  // The mutex guards finish. All three variables are declared before the dialog, whose extraction
  // function holds references to them, so they outlive it.
  std::mutex mutex;
  std::condition_variable changed;
  bool finish = false;
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [&](const base::char16*, const base::char16*, IExtractNotifer* notifier,
          const std::atomic<bool>&) {
        // 2 of 4 puts the bar at exactly 50, the value that the modal callback waits for.
        notifier->SetTotalSize(4);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        notifier->SetCompletedSize(2);
        std::unique_lock<std::mutex> lock(mutex);
        // Holds the extraction at half-way until the first picture is taken. The predicate also
        // covers a finish set before this wait begins and a spurious wake-up.
        changed.wait(lock, [&] { return finish; });
        return ExtractResult::kDone;
      },
      [] { return 31; });
  std::string half_way, done;
  test::ModalDeadline deadline(20);
  // Set up before UnZipFile, which does not return until the dialog is confirmed; everything done
  // to the open dialog has to happen in here.
  test::WhenModal([&](QWidget*) {
    auto* bar = dialog.findChild<QProgressBar*>();
    // An ASSERT in this lambda leaves only the lambda, not the test, so later steps must cope with
    // pictures that were not taken.
    ASSERT_TRUE(test::PumpUntil([&] { return bar->value() == 50; }));
    dialog.UITimerOut();
    half_way = test::SaveScreenshot(&dialog, "extraction_dialog_half_way");
    {
      // The lock is confined to this block: the extraction needs the mutex back to leave its wait,
      // so holding it during the next pump would keep the confirm button disabled.
      std::lock_guard<std::mutex> lock(mutex);
      finish = true;
      changed.notify_all();
    }
    auto* confirm = dialog.findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(test::PumpUntil([&] { return confirm->isEnabled(); }));
    done = test::SaveScreenshot(&dialog, "extraction_dialog_done");
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  EXPECT_TRUE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  {
    // Releases the extraction again in case the callback left at a failed ASSERT before setting
    // finish; otherwise it would go on waiting for a flag that nobody sets. After a normal run
    // this changes nothing.
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
    changed.notify_all();
  }
  // A path is still empty when the callback ended early or the picture was not saved, so that is
  // checked before loading.
  for (const std::string& path : {half_way, done}) {
    ASSERT_FALSE(path.empty());
    const QImage shot(QString::fromStdString(path));
    EXPECT_EQ(QSize(500, 206), shot.size());
    EXPECT_EQ(kBackground, shot.pixel(400, 10) | 0xff000000);
  }
}

// A failed extraction: failed in the title, the bar where it stopped, the
// cause; then the installer window's outcome with its cause.
TEST(InstallerWindowScreenshotTest, AFailedExtractionAndInstallSayWhy) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [](const base::char16*, const base::char16*, IExtractNotifer* notifier,
         const std::atomic<bool>&) {
        notifier->SetTotalSize(100);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        // Stops at 37 of 100, a value that neither an empty nor a full bar could match by
        // accident.
        notifier->SetCompletedSize(37);
        return ExtractResult::kNoSpace;
      },
      [] { return 31; });
  std::string failed;
  test::ModalDeadline deadline(20);
  test::WhenModal([&](QWidget*) {
    auto* confirm = dialog.findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(test::PumpUntil([&] { return confirm->isEnabled(); }));
    failed = test::SaveScreenshot(&dialog, "extraction_dialog_failed_no_space");
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  EXPECT_FALSE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  // Read after the dialog was confirmed: neither the failure nor the closing may reset the bar or
  // fill it to 100.
  EXPECT_EQ(37, dialog.findChild<QProgressBar*>()->value());
  ASSERT_FALSE(failed.empty());

  fakes.roots().root()->SetGame(
      test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  window.slot_ThreadGameInstallFinish(5, false, InstallEnd::kNotInstallable);
  EXPECT_FALSE(test::SaveScreenshot(&window, "installer_window_install_failed").empty());
  // The same window takes a second outcome without a confirm in between; a stopped install is
  // worded as a stop, not as a failure.
  window.slot_ThreadGameInstallFinish(5, false, InstallEnd::kStopped);
  EXPECT_FALSE(test::SaveScreenshot(&window, "installer_window_install_stopped").empty());
}

TEST(InstallerWindowScreenshotTest, AFolderThatCannotBeWrittenIsNamedSo) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  cvMessagebox box(nullptr, {});
  std::string shot;
  test::ModalDeadline deadline(20);
  // Closing the box ends its modal run and lets ShowMessage below return, so the picture must be
  // taken first.
  test::WhenModal([&](QWidget* modal) {
    shot = test::SaveScreenshot(modal, "message_box_folder_not_writable");
    modal->close();
  });
  box.ShowMessage(P2spErrorText(p2sp::p2sp_err_file_create, false),
                  QString::fromUtf8("提示"));
  // Also fails when no box came up, as shot is filled only in the callback.
  EXPECT_FALSE(shot.empty());
}

}  // namespace
