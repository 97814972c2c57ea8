#include "cvgame30/extraction_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "base/utf_string_conversions.h"
#include "crash_dump/crash_dump.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"

namespace {

// An extraction the test drives: it reports what the test scripted, then
// waits at a latch until Finish() gives its result or the stop flag rises.
class ScriptedExtraction {
 public:
  ExtractFunction Function() {
    return [this](const base::char16* archive, const base::char16* destination,
                  IExtractNotifer* notifier, const std::atomic<bool>& stop) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        archive_ = base::UTF16ToUTF8(archive);
        destination_ = base::UTF16ToUTF8(destination);
      }
      notifier->SetTotalSize(total_);
      notifier->SetCurrentFile(current_.c_str());
      notifier->SetCompletedSize(completed_);
      std::unique_lock<std::mutex> lock(mutex_);
      started_ = true;
      changed_.notify_all();
      // The flag has no notification of its own: look at it every few
      // milliseconds, as the archive layer does between blocks.
      while (!finished_ && !stop)
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      ended_ = true;
      return finished_ ? result_ : ExtractResult::kStopped;
    };
  }

  void Report(uint64_t total, uint64_t completed, base::string16 current) {
    total_ = total;
    completed_ = completed;
    current_ = std::move(current);
  }
  void Finish(ExtractResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    finished_ = true;
    changed_.notify_all();
  }
  bool started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  std::string archive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return archive_;
  }
  std::string destination() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destination_;
  }

 private:
  uint64_t total_ = 3;
  uint64_t completed_ = 1;
  base::string16 current_ = u"/games/星海/data/a.pak";
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  bool ended_ = false;
  ExtractResult result_ = ExtractResult::kDone;
  std::string archive_;
  std::string destination_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

QString Content(QWidget* dialog) {
  return dialog->findChild<QLabel*>("label_content")->text();
}
QString Title(QWidget* dialog) {
  return dialog->findChild<QLabel*>("label_title")->text();
}
int Progress(QWidget* dialog) {
  return dialog->findChild<QProgressBar*>("progressBar")->value();
}
QPushButton* Confirm(QWidget* dialog) {
  return dialog->findChild<QPushButton*>("pushButton_confirm");
}

TEST(ExtractionDialogTextTest, PercentOfTheCompletedSize) {
  const struct {
    uint64_t completed;
    uint64_t total;
    int percent;
  } kCases[] = {{1, 3, 33},
                {2, 3, 66},
                {3, 3, 100},
                {5, 0, 0},
                {0, 0, 0},
                {0, 7, 0},
                {1ull << 62, ~0ull, 25}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.completed << "/" << c.total);
    EXPECT_EQ(c.percent, ExtractionPercent(c.completed, c.total));
  }
}

TEST(ExtractionDialogTextTest, DotsByTheSecond) {
  const struct {
    int second;
    const char* title;
  } kCases[] = {{0, "解压中."},
                {30, "解压中."},
                {31, "解压中.."},
                {32, "解压中..."},
                {59, "解压中..."}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(QString::fromUtf8(c.title), ExtractingTitle(c.second));
  }
}

TEST(ExtractionDialogTest, TheFormAsBuilt) {
  zipCompressWidget dialog(nullptr, {});
  EXPECT_EQ("zipCompressWidget", dialog.objectName());
  EXPECT_EQ(QSize(500, 206), dialog.size());
  EXPECT_EQ(QString::fromUtf8("解压中..."), dialog.windowTitle());
  EXPECT_EQ(QString::fromUtf8("解压中."), Title(&dialog));
  EXPECT_FALSE(Confirm(&dialog)->isEnabled());
  EXPECT_EQ(Qt::ApplicationModal, dialog.windowModality());
  EXPECT_EQ(16, dialog.findChild<QLabel*>("label_content")->font().pixelSize());
  EXPECT_EQ(15, dialog.findChild<QLabel*>("label_title")->font().pixelSize());
  EXPECT_EQ(15, dialog.findChild<QLabel*>("label")->font().pixelSize());
  EXPECT_EQ(QRect(39, 125, 421, 28), dialog.findChild<QProgressBar*>()->geometry());
  // The bar is on top of the others.
  EXPECT_EQ(dialog.findChild<QProgressBar*>(), dialog.children().last());
}

// Half-way: 1 of 3 is 33, the file being written under the text, the title
// dots by the clock; done: the outcome, the confirm button, the result; a
// failure: the outcome, and the dialog ends by itself.
TEST(ExtractionDialogTest, ShowsProgressThenTheOutcome) {
  for (ExtractResult result : {ExtractResult::kDone, ExtractResult::kNotWritable}) {
    SCOPED_TRACE(static_cast<int>(result));
    ScriptedExtraction extraction;
    zipCompressWidget dialog(nullptr, {}, extraction.Function(), [] { return 31; });
    QString half_content, done_content, half_title, done_title;
    int half_progress = -1;
    bool confirm_enabled_half = true;
    test::ModalDeadline deadline;
    test::WhenModal([&](QWidget* modal) {
      ASSERT_EQ(&dialog, modal);
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return Progress(&dialog) == 33; }, test::kWaitMs));
      dialog.UITimerOut();
      half_content = Content(&dialog);
      half_title = Title(&dialog);
      half_progress = Progress(&dialog);
      confirm_enabled_half = Confirm(&dialog)->isEnabled();
      extraction.Finish(result);
      // A failure ends the dialog at once: the installer window tells it.
      if (result != ExtractResult::kDone) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, test::kWaitMs));
        done_content = Content(&dialog);
        done_title = Title(&dialog);
        return;
      }
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return Confirm(&dialog)->isEnabled(); }, test::kWaitMs));
      done_content = Content(&dialog);
      done_title = Title(&dialog);
      test::ClickButton(&dialog, "pushButton_confirm");
    });
    EXPECT_EQ(result == ExtractResult::kDone,
              dialog.UnZipFile("/d/game.zip", "/games/星海"));
    EXPECT_EQ(result, dialog.result());
    EXPECT_EQ("/d/game.zip", extraction.archive());
    EXPECT_EQ("/games/星海", extraction.destination());
    EXPECT_EQ(33, half_progress);
    EXPECT_EQ(QString::fromUtf8("正在解压缩文件：\n/games/星海/data/a.pak\n"),
              half_content);
    EXPECT_EQ(QString::fromUtf8("解压中.."), half_title);
    EXPECT_FALSE(confirm_enabled_half);
    EXPECT_EQ(
        QString::fromUtf8(result == ExtractResult::kDone
                              ? "解压缩成功!"
                              : "解压缩失败!\n目标目录无法写入（只读或没有权限）。"),
        done_content);
    EXPECT_EQ(QString::fromUtf8(result == ExtractResult::kDone ? "解压完成" : "解压失败"),
              done_title);
    // A failed extraction keeps the bar where it stopped, and says so.
    EXPECT_EQ(33, Progress(&dialog));
    if (result != ExtractResult::kDone) {
      EXPECT_EQ(33, dialog.reached_percent());
    }
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(ExtractionDialogTest, ATotalOfZeroKeepsTheBarAtZero) {
  ScriptedExtraction extraction;
  extraction.Report(0, 5, u"/x");
  zipCompressWidget dialog(nullptr, {}, extraction.Function());
  int progress = -1;
  test::ModalDeadline deadline;
  test::WhenModal([&](QWidget*) {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Content(&dialog).contains("/x"); }, test::kWaitMs));
    progress = Progress(&dialog);
    extraction.Finish(ExtractResult::kDone);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Confirm(&dialog)->isEnabled(); }, test::kWaitMs));
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  EXPECT_TRUE(dialog.UnZipFile("/d/a.zip", "/g"));
  EXPECT_EQ(0, progress);
}

// While its extraction runs, the dialog refuses a second one; the system's
// close, its close button, Esc and quitting the program each stop the
// extraction, which ends well within a second as stopped.
TEST(ExtractionDialogTest, ClosingOrQuittingStopsTheExtraction) {
  const struct {
    const char* how;
    std::function<void(zipCompressWidget*)> close;
  } kCases[] = {
      {"system close", [](zipCompressWidget* dialog) { dialog->close(); }},
      {"close button",
       [](zipCompressWidget* dialog) { test::ClickButton(dialog, "pushButton_close"); }},
      {"Esc", [](zipCompressWidget* dialog) { test::PressKey(dialog, Qt::Key_Escape); }},
      // Last: it leaves every later event loop to end at once.
      {"quit", [](zipCompressWidget*) { QCoreApplication::quit(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    ScriptedExtraction extraction;
    zipCompressWidget dialog(nullptr, {}, extraction.Function());
    bool second = true;
    std::chrono::steady_clock::time_point closed;
    test::ModalDeadline deadline;
    test::WhenModal([&](QWidget*) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return extraction.started(); }, test::kWaitMs));
      second = dialog.UnZipFile("/d/other.zip", "/g2");
      closed = std::chrono::steady_clock::now();
      c.close(&dialog);
    });
    EXPECT_FALSE(dialog.UnZipFile("/d/a.zip", "/g"));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(1));
    EXPECT_FALSE(second);
    EXPECT_EQ("/d/a.zip", extraction.archive());
    EXPECT_TRUE(extraction.ended());
    EXPECT_EQ(ExtractResult::kStopped, dialog.result());
    EXPECT_FALSE(dialog.isVisible());
  }
  // The application's own loop clears the quit for the tests after this one.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
}

// A small tar archive, as the archive layer reads it.
std::string TarWithOneFile(const std::string& name, const std::string& data) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  auto octal = [&](size_t at, size_t width, uint64_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%0*llo", static_cast<int>(width - 1),
             static_cast<unsigned long long>(value));
    header.replace(at, width - 1, text);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, data.size());
  octal(136, 12, 1700000000);
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : header)
    sum += c;
  char check[8];
  snprintf(check, sizeof(check), "%06o", sum);
  header.replace(148, 7, std::string(check, 6) + '\0');
  std::string tar = header + data + std::string((512 - data.size() % 512) % 512, '\0');
  return tar + std::string(1024, '\0');
}

// The dialog extracts through the archive layer: the file is there and the
// dialog says so.
TEST(ExtractionDialogTest, TheDefaultExtractionIsTheArchiveLayers) {
  test::ScopedTempFolder folder;
  const std::string archive = folder.Child("game.tar");
  ASSERT_TRUE(test::WriteFile(archive, TarWithOneFile("data/a.txt", "hello")));
  const std::string destination = folder.Child("out");
  zipCompressWidget dialog(nullptr, {});
  test::ModalDeadline deadline;
  test::WhenModal([&](QWidget*) {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Confirm(&dialog)->isEnabled(); }, test::kWaitMs));
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  const bool extracted = dialog.UnZipFile(QString::fromStdString(archive),
                                          QString::fromStdString(destination));
  EXPECT_TRUE(extracted);
  EXPECT_EQ("hello", test::ReadFile(destination + "/data/a.txt"));
  EXPECT_EQ(QString::fromUtf8("解压缩成功!"), Content(&dialog));
}

// An extraction let go while its write waits in a share that stopped
// answering, whose process ends before the thread could remove the item it
// wrote (the program's quit): the thread here leaves its temporary file as
// such a thread does. Once the share answers and the thread ended, the look
// program removes that item's temporary file, and nothing else.
TEST(ExtractionDialogTest, TheItemOfAnExtractionLetGoIsRemovedOnceItsFolderAnswers) {
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string destination = share.mount_point() + "/game";
  const std::string part = "/data/.a.pak.abc123.part";
  const std::string other = "/data/.b.pak.xyz789.part";
  ASSERT_TRUE(test::WriteFileMakingFolders(destination + other, "other"));
  std::atomic<bool> opened{false};
  std::atomic<bool> blocked{false};
  std::atomic<bool> wrote{false};
  ZipThread thread(nullptr, [&](const base::char16*, const base::char16* into,
                                IExtractNotifer* notifier, const std::atomic<bool>&) {
    const std::string data = base::UTF16ToUTF8(into) + "/data";
    notifier->SetCurrentFile(base::UTF8ToUTF16(data + "/a.pak").c_str());
    const int fd =
        open((destination + part).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    opened = true;
    if (fd < 0 || !test::WaitFor([&] { return blocked.load(); }))
      return ExtractResult::kNotWritable;
    // Held until the share answers; the item is left behind.
    wrote = write(fd, "part", 4) == 4;
    close(fd);
    return ExtractResult::kStopped;
  });
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  thread.zipThreadSlot("/d/a.zip", QString::fromStdString(destination));
  ASSERT_TRUE(test::WaitFor([&] { return opened.load(); }));
  ASSERT_TRUE(share.Block());
  blocked = true;
  ASSERT_TRUE(share.WaitForHeld(1));
  thread.Stop();
  EXPECT_FALSE(thread.wait(std::chrono::milliseconds(100)));
  thread.Abandon();
  const std::string backing = folder.Child("backing") + "/game";
  EXPECT_TRUE(Exists(backing + part));
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(
      test::WaitFor([&] { return !Exists(backing + part); }, std::chrono::seconds(30)))
      << "the item's temporary file stayed";
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(Exists(backing + other));
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
}

// A fault on the extraction thread writes a dump and ends the process by
// its signal.
TEST(ExtractionThreadCrashTest, AFaultDumpsAndEndsTheProcessByItsSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::ScopedTempFolder temp;
  test::ScopedEnvironment tmpdir("TMPDIR", temp.path());
  reread_crash_dump_folder();
  EXPECT_EXIT(
      {
        test::NoCoreDumps();
        set_crash_dump_callback(test::SayWhereTheDumpWent);
        ZipThread thread(nullptr, [](const base::char16*, const base::char16*,
                                     IExtractNotifer*, const std::atomic<bool>&) {
          test::WriteToAddressZero();
          return ExtractResult::kDone;
        });
        thread.zipThreadSlot("/d/a.zip", "/g");
        thread.wait();
      },
      testing::KilledBySignal(SIGSEGV), "dump: " + temp.path() + "/.*dmp");
  reread_crash_dump_folder();
}

}  // namespace
