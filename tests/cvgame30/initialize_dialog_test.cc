/*
 * Drives the start-up dialog with progress reports, Escape and close() and checks how it ends,
 * which error it keeps and what its labels and bar show. Where the dialog runs modally, the action
 * is handed to test::WhenModal before exec(), because exec() blocks until the dialog ends; the
 * action then works from inside that loop and must end the dialog, and the outcome is checked
 * afterwards. Reports arrive through the application object's signal, through the slot or through
 * setProgress(). The application object and the p2sp configuration are shared by the whole
 * process, while each test builds its own dialogs.
 */
#include "cvgame30/initialize_dialog.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// Counts the calls of reject() that reach the dialog.
class CountingDialog : public cvGameInitializeDialog {
 public:
  CountingDialog() : cvGameInitializeDialog(nullptr, Qt::WindowFlags()) {}
  void reject() override {
    // Counts calls, not endings: two error reports give 2 although exec() returns once. The base
    // call is still needed, since it is what ends the dialog.
    ++rejects;
    cvGameInitializeDialog::reject();
  }
  int rejects = 0;
};

// The lookup goes by object name, so the form must keep the name progressBar; findChild gives null
// when no child matches.
QProgressBar* Bar(QWidget* dialog) {
  return dialog->findChild<QProgressBar*>("progressBar");
}

// Holds the arguments of one progress signal in their order: 3 and 7 with p2sp_err_ok mean step 3
// of 7, and 1 and 1 with p2sp_err_ok end the dialog as accepted.
struct Report {
  p2sp::p2sp_error err;
  size_t cur;
  size_t total;
};

class InitializeDialogTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this object spans one whole test body, with every
  // exec() in it.
  test::ModalDeadline deadline_;
};

TEST_F(InitializeDialogTest, TheFinalReportAcceptsAndAnErrorRejects) {
  const struct {
    const char* name;
    std::vector<Report> reports;
    // What exec() returns: 1 is QDialog::Accepted, 0 is QDialog::Rejected.
    int result;
    // The cause the dialog keeps.
    p2sp::p2sp_error error;
  } kCases[] = {
      {"steps then the end",
       {{p2sp::p2sp_err_ok, 3, 7}, {p2sp::p2sp_err_ok, 1, 1}},
       1,
       p2sp::p2sp_err_ok},
      {"only the end", {{p2sp::p2sp_err_ok, 1, 1}}, 1, p2sp::p2sp_err_ok},
      {"an error midway",
       {{p2sp::p2sp_err_ok, 3, 7}, {p2sp::p2sp_err_http_get, 4, 7}},
       0,
       p2sp::p2sp_err_http_get},
      {"an error as the end",
       {{p2sp::p2sp_err_config_xml, 1, 1}},
       0,
       p2sp::p2sp_err_config_xml},
      {"an error without figures",
       {{p2sp::p2sp_err_cancelled, 0, 0}},
       0,
       p2sp::p2sp_err_cancelled},
      {"two errors: the first is the cause",
       {{p2sp::p2sp_err_index_download, 0, 0}, {p2sp::p2sp_err_http_get, 0, 0}},
       0,
       p2sp::p2sp_err_index_download},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new dialog for each case; its destruction also drops its connection to the shared
    // application object, so no earlier dialog receives the next case's reports.
    CountingDialog dialog;
    // The application object's signal is what feeds the dialog.
    QObject::connect(cvgameAppDelegate::instance(),
                     &cvgameAppDelegate::RootInterfaceInitProgress, &dialog,
                     &cvGameInitializeDialog::SlotRootInterfaceInitProgress);
    test::WhenModal([&](QWidget* modal) {
      // A failed ASSERT here leaves only the lambda, not the test.
      ASSERT_EQ(&dialog, modal);
      // All reports of a case go out in one callback, so a second error reaches a dialog that the
      // first has already rejected. That is how the last case gets two calls of reject() while the
      // first error stays the cause.
      for (const Report& report : c.reports) {
        emit cvgameAppDelegate::instance()->RootInterfaceInitProgress(
            report.err, report.cur, report.total);
      }
    });
    EXPECT_EQ(c.result, dialog.exec());
    // The bar follows the last report even when it is an error: the error midway leaves 4 of 7,
    // and an error without figures leaves 0 and 0.
    EXPECT_EQ(static_cast<int>(c.reports.back().total), Bar(&dialog)->maximum());
    EXPECT_EQ(static_cast<int>(c.reports.back().cur), Bar(&dialog)->value());
    // Each error rejects.
    EXPECT_EQ(std::count_if(c.reports.begin(), c.reports.end(),
                            [](const Report& r) { return r.err != p2sp::p2sp_err_ok; }),
              dialog.rejects);
    EXPECT_EQ(c.error, dialog.error());
  }
}

TEST_F(InitializeDialogTest, AStepShowsItsPlaceAndLeavesTheDialogOpen) {
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags());
  bool open_after_step = false;
  test::WhenModal([&](QWidget* modal) {
    dialog.SlotRootInterfaceInitProgress(p2sp::p2sp_err_ok, 3, 7);
    EXPECT_EQ(7, Bar(&dialog)->maximum());
    EXPECT_EQ(3, Bar(&dialog)->value());
    // Taken inside the callback, because the dialog is no longer open once exec() has returned.
    open_after_step = dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
    // Without this final report the modal loop would go on and exec() would not return.
    dialog.SlotRootInterfaceInitProgress(p2sp::p2sp_err_ok, 1, 1);
  });
  EXPECT_EQ(QDialog::Accepted, dialog.exec());
  EXPECT_TRUE(open_after_step);
}

// Escape rejects; while the catalogue server's documents are awaited, the
// one that did not come is the cause, so that the start ends with the notice
// of a server that did not answer, as at the end of the server's time.
TEST_F(InitializeDialogTest, EscapeRejectsWithTheAwaitedDocumentAsTheCause) {
  // The latest step decides what is still awaited: no report means the configuration, 1 of 100 the
  // game list, 3 of 7 an index. At 6 of 7 nothing is outstanding, so the dialog is rejected and
  // yet keeps p2sp_err_ok.
  const struct {
    const char* name;
    std::vector<Report> reports;
    p2sp::p2sp_error error;
  } kCases[] = {
      {"the configuration", {}, p2sp::p2sp_err_config_xml},
      {"the game list", {{p2sp::p2sp_err_ok, 1, 100}}, p2sp::p2sp_err_http_get},
      {"an index",
       {{p2sp::p2sp_err_ok, 1, 100},
        {p2sp::p2sp_err_ok, 2, 7},
        {p2sp::p2sp_err_ok, 3, 7}},
       p2sp::p2sp_err_index_download},
      {"the documents in", {{p2sp::p2sp_err_ok, 6, 7}}, p2sp::p2sp_err_ok},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingDialog dialog;
    // These reports may come before exec() because none of them is an error or the final one, so
    // the dialog has not ended yet.
    for (const Report& report : c.reports)
      dialog.setProgress(report.err, report.cur, report.total);
    test::WhenModal([&](QWidget* modal) { test::PressKey(modal, Qt::Key_Escape); });
    EXPECT_EQ(QDialog::Rejected, dialog.exec());
    EXPECT_EQ(1, dialog.rejects);
    EXPECT_EQ(c.error, dialog.error());
    // The free function, given only the last figures (0 and 0 when there was no report), must name
    // the same cause as the dialog.
    EXPECT_EQ(c.error,
              InitializeWaitError(c.reports.empty() ? 0 : c.reports.back().cur,
                                  c.reports.empty() ? 0 : c.reports.back().total));
  }
}

// The line above the bar says what the start waits for, and since when.
TEST_F(InitializeDialogTest, TheWaitIsNamed) {
  // The figures shown are not the raw step: with 7 in all, step 2 reads 0/4 and step 5 reads 3/4,
  // so the two steps before the first index are taken off. The 12 is the number of seconds waited,
  // passed in by the test.
  const struct {
    size_t step, total;
    const char* server;
    const char* text;
  } kCases[] = {
      {0, 0, "127.0.0.1:8080",
       "正在连接游戏服务器 127.0.0.1:8080，等待它的回应（12 秒）"},
      {0, 0, "", "正在连接游戏服务器，等待它的回应（12 秒）"},
      {1, 100, "h", "正在下载游戏列表，等待服务器的回应（12 秒）"},
      {2, 7, "h", "正在下载游戏信息 0/4，等待服务器的回应（12 秒）"},
      {5, 7, "h", "正在下载游戏信息 3/4，等待服务器的回应（12 秒）"},
      {6, 7, "h", "正在检查已安装的游戏并启动下载引擎（12 秒）"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QString(c.text), InitializeWaitText(c.step, c.total, c.server, 12));
  }
  // The dialog shows it from the start, with the configuration's server.
  std::string kept_url;
  // The setting is process-wide, so it is kept here and put back at the end. The checks in between
  // are EXPECTs, which carry on after a failure, so the restoring line is still reached.
  p2sp::get_config_value(p2sp::k_config_p2sp_xml_url, &kept_url);
  // Must be set before the dialog is built, whose first text already names the server: the URL's
  // host and port, without scheme and path.
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, "http://127.0.0.1:9/p2sp.xml");
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags());
  QLabel* waiting = dialog.findChild<QLabel*>("label_waiting");
  EXPECT_EQ(QString("正在连接游戏服务器 127.0.0.1:9，等待它的回应（0 秒）"),
            waiting->text());
  dialog.setProgress(p2sp::p2sp_err_ok, 1, 100);
  EXPECT_EQ(QString("正在下载游戏列表，等待服务器的回应（0 秒）"), waiting->text());
  // Measured in the label's own font with a five-digit port and two-digit seconds, so a change of
  // font or width that would cut such a text off fails here.
  EXPECT_GE(waiting->width(),
            waiting->fontMetrics().horizontalAdvance(
                "正在连接游戏服务器 127.0.0.1:65535，等待它的回应（60 秒）"));
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, kept_url);
}

TEST_F(InitializeDialogTest, ClosingEndsAsEscapeDoes) {
  CountingDialog dialog;
  dialog.setProgress(p2sp::p2sp_err_ok, 1, 100);
  test::WhenModal([&](QWidget*) { dialog.close(); });
  EXPECT_EQ(QDialog::Rejected, dialog.exec());
  // Step 1 of 100 awaits the game list, so closing keeps the same cause as Escape at that step.
  EXPECT_EQ(p2sp::p2sp_err_http_get, dialog.error());
}

// QDialog's own close handling calls reject() on a visible dialog. A count of 0 together with a
// Rejected result pins down that this dialog ends a close by another way, whereas Escape does go
// through reject().
TEST_F(InitializeDialogTest, ClosingRejectsWithoutCallingReject) {
  CountingDialog dialog;
  bool closed = false;
  test::WhenModal([&](QWidget* modal) {
    ASSERT_EQ(&dialog, modal);
    // close() returns false when the close event is ignored, so this also records that the dialog
    // let itself be closed.
    closed = dialog.close();
  });
  EXPECT_EQ(QDialog::Rejected, dialog.exec());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(0, dialog.rejects);
}

TEST_F(InitializeDialogTest, TheDotsFollowTheClocksSecond) {
  int second = 0;
  // The third argument is the clock. It captures the variable by reference, so assigning to second
  // moves the time without any waiting.
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags(), [&] { return second; });
  QLabel* content = dialog.findChild<QLabel*>("label_content");
  // The number of dots is the second modulo 3, plus one: 3 gives one dot, 58 gives two (58 % 3 =
  // 1) and 59 gives three.
  const struct {
    int second;
    const char* text;
  } kCases[] = {
      {0, "正在更新游戏数据."},   {1, "正在更新游戏数据.."},   {2, "正在更新游戏数据..."},
      {3, "正在更新游戏数据."},   {4, "正在更新游戏数据.."},   {5, "正在更新游戏数据..."},
      {58, "正在更新游戏数据.."}, {59, "正在更新游戏数据..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.second);
    second = c.second;
    // Called directly, in place of waiting for the timer to fire.
    dialog.CheckInitialize();
    EXPECT_EQ(QString(c.text), content->text());
    EXPECT_EQ(QString(c.text), InitializingText(c.second));
  }
  // Progress leaves the text alone.
  dialog.setProgress(p2sp::p2sp_err_ok, 2, 9);
  EXPECT_EQ(QString("正在更新游戏数据..."), content->text());
  // The timer that drives it.
  auto* timer = dialog.findChild<QTimer*>();
  ASSERT_TRUE(timer);
  // In milliseconds: two ticks a second, so that the text keeps up with dots that change every
  // second.
  EXPECT_EQ(500, timer->interval());
  EXPECT_TRUE(timer->isActive());
  // The default clock's range is 0 to 59, a multiple of three values, so the dots run on evenly
  // over the minute: 59 shows three and 0 shows one.
  EXPECT_GE(CurrentWallClockSecond(), 0);
  EXPECT_LE(CurrentWallClockSecond(), 59);
}

TEST_F(InitializeDialogTest, InitialisationRunsOnAPoolThreadOnlyWhenStarted) {
  // initialize() blocks until released: the future waits with it, and the
  // caller is not held.
  test::FakeRoot root(nullptr);
  // Has to come before the start; otherwise initialize() could be over before the future is looked
  // at.
  root.BlockInitialize();
  QFuture<void> running = cvGameInitializeDialog::StartInitialization(&root);
  // Waits until initialize() has been entered, so the next check sees a running call and not
  // merely a queued one.
  ASSERT_TRUE(root.WaitUntilInitializing());
  EXPECT_FALSE(running.isFinished());
  // Must precede waitForFinished(), which would otherwise wait for a call that is still held.
  root.ReleaseInitialize();
  running.waitForFinished();
  EXPECT_EQ(1u, root.lines().CountPrefix("initialize done"));

  // The application object has no root in these tests: nothing runs, and
  // making the dialog starts nothing either.
  ASSERT_EQ(nullptr, cvgameAppDelegate::instance()->getRootInterface());
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags());
  // The form without an argument uses the application object's root; with none there, it gives
  // back a future that is already finished, as the static form does for null.
  QFuture<void> nothing = dialog.StartInitialization();
  EXPECT_TRUE(nothing.isFinished());
  EXPECT_TRUE(cvGameInitializeDialog::StartInitialization(nullptr).isFinished());
}

TEST_F(InitializeDialogTest, TheFormHasItsGeometryFontsAndStack) {
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags());
  EXPECT_EQ("cvGameInitializeDialog", dialog.objectName().toStdString());
  EXPECT_EQ(QSize(541, 135), dialog.size());
  EXPECT_EQ("QDialog#cvGameInitializeDialog\n{\n\tbackground-color: #1c3a5c;\n}\n",
            dialog.styleSheet().toStdString());
  EXPECT_EQ(QString("Corvina下载器"), dialog.windowTitle());
  const struct {
    const char* name;
    QRect geometry;
    int pixels;
    bool bold;
  } kControls[] = {
      {"label", {0, 30, 541, 105}, 15, true},
      {"label_content", {20, 74, 141, 20}, 13, false},
      {"label_waiting", {20, 40, 501, 22}, 12, false},
      {"label_title", {10, 4, 351, 22}, 15, true},
      {"progressBar", {140, 70, 366, 28}, 12, false},
  };
  // Qt paints child widgets in the order of children(), later ones on top. The first label covers
  // the area from y = 30 down to the bottom (30 + 105 = 135), so it has to stay first or it would
  // cover the texts and the bar. Children that are not widgets, such as the timer, are skipped.
  std::vector<std::string> stack;
  for (QObject* child : dialog.children())
    if (child->isWidgetType())
      stack.push_back(child->objectName().toStdString());
  EXPECT_EQ((std::vector<std::string>{"label", "label_content", "label_waiting",
                                      "label_title", "progressBar"}),
            stack);
  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    auto* control = dialog.findChild<QWidget*>(c.name);
    ASSERT_TRUE(control);
    EXPECT_EQ(c.geometry, control->geometry());
    // pixelSize() is -1 for a font set in points, so this also holds the form to pixel sizes.
    EXPECT_EQ(c.pixels, control->font().pixelSize());
    EXPECT_EQ(c.bold, control->font().bold());
    EXPECT_EQ(QString("微软雅黑"), control->font().family());
  }
  EXPECT_EQ(QString("Corvina下载器"), dialog.findChild<QLabel*>("label_title")->text());
  // The form's own text, with three dots, stands until the first CheckInitialize(); no event loop
  // has run here, so the timer has not fired.
  EXPECT_EQ(QString("正在更新游戏数据..."),
            dialog.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(0, Bar(&dialog)->value());
  const QString bar_style = Bar(&dialog)->styleSheet();
  // Looks for single rules rather than the whole sheet, so other parts of the style may change
  // without failing the test.
  for (const char* rule :
       {"border: 1px solid #162840;", "margin:10px 40px 10px 0px;",
        "stop:0.836158 rgba(222, 222, 222, 255)", "QProgressBar::chunk",
        "stop:0.384181 rgba(255, 203, 2, 255)"}) {
    EXPECT_TRUE(bar_style.contains(rule)) << rule;
  }
}

}  // namespace
