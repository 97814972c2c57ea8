/*
 * Runs three modal message boxes and checks their results, their look and the folder that the
 * disk-full box opens. A BoxKind table lets one loop build and run boxes whose ShowMessage
 * signatures differ. ShowMessage returns only once its box has closed, so a test first queues a
 * callback with WhenModal, then calls ShowMessage, and the callback clicks or presses a key to end
 * the run. The application object's dialog-showing flag is shared by the tests, so the fixture
 * clears it around each one. DiskFullOpenTest adds a temporary program folder and records what is
 * handed to the desktop.
 */
#include "cvgame30/message_boxes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "cvgame30/app_delegate.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/support/test_support.h"

namespace {

cvgameAppDelegate* App() {
  return cvgameAppDelegate::instance();
}

// One of the three boxes, made and run the way callers do.
struct BoxKind {
  // Doubles as the expected object name and as the id in the box's style sheet, so it must match
  // both exactly.
  const char* name;
  std::function<std::unique_ptr<QDialog>()> make;
  // Must get a box from the same kind's make: the casts inside are unchecked static_casts, so a
  // box of another kind would be undefined behaviour.
  std::function<int(QDialog*)> show;
};

const BoxKind kYesNo = {
    "cvgameMessageBoxYesNo",
    [] { return std::make_unique<cvgameMessageBoxYesNo>(nullptr, Qt::WindowFlags()); },
    [](QDialog* box) {
      return static_cast<cvgameMessageBoxYesNo*>(box)->ShowMessage(
          QString("确定要删除该任务？"), QString("提示"));
    }};
const BoxKind kNotice = {
    "cvMessagebox",
    [] { return std::make_unique<cvMessagebox>(nullptr, Qt::WindowFlags()); },
    [](QDialog* box) {
      return static_cast<cvMessagebox*>(box)->ShowMessage(QString("安装完成"),
                                                          QString("安装"));
    }};
const BoxKind kDiskFull = {
    "cvMessageBoxDiskFull",
    [] { return std::make_unique<cvMessageBoxDiskFull>(nullptr, Qt::WindowFlags()); },
    [](QDialog* box) { return static_cast<cvMessageBoxDiskFull*>(box)->ShowMessage(); }};
const BoxKind* const kBoxes[] = {&kYesNo, &kNotice, &kDiskFull};

// Searches the whole child tree by object name and gives null when no label matches, so a renamed
// child shows up as a null pointer in the tests.
QLabel* Label(QWidget* box, const char* name) {
  return box->findChild<QLabel*>(name);
}

QPushButton* Button(QWidget* box, const char* name) {
  return box->findChild<QPushButton*>(name);
}

class MessageBoxesTest : public testing::Test {
 protected:
  // The flag outlives a test, as it sits in the application object; clearing it on both sides
  // keeps a failed test from affecting the next.
  void SetUp() override { App()->setDialogShowing(false); }
  void TearDown() override { App()->setDialogShowing(false); }

  test::ModalDeadline deadline_;
};

// Each row closes a fresh box in one way. Only yes and confirm, or Return and Enter on the notice,
// give 1; no, cancel, close and Escape give 0.
TEST_F(MessageBoxesTest, EachWayOutGivesItsResult) {
  const struct {
    const BoxKind* box;
    const char* button;  // null: |key| instead
    int key;
    int result;
  } kCases[] = {
      {&kYesNo, "pushButton_yes", 0, 1},      {&kYesNo, "pushButton_no", 0, 0},
      {&kYesNo, "pushButton_close", 0, 0},    {&kYesNo, nullptr, Qt::Key_Escape, 0},
      {&kNotice, "pushButton_confirm", 0, 1}, {&kNotice, "pushButton_close", 0, 0},
      {&kNotice, nullptr, Qt::Key_Return, 1}, {&kNotice, nullptr, Qt::Key_Enter, 1},
      {&kNotice, nullptr, Qt::Key_Escape, 0}, {&kDiskFull, "pushButton_cancel", 0, 0},
      {&kDiskFull, "pushButton_close", 0, 0}, {&kDiskFull, nullptr, Qt::Key_Escape, 0},
  };
  for (const auto& c : kCases) {
    // The fallback word also keeps a null button out of the string concatenation, which would be
    // undefined.
    SCOPED_TRACE(std::string(c.box->name) + " " + (c.button ? c.button : "key"));
    const std::unique_ptr<QDialog> box = c.box->make();
    // Starts false so that a callback that never ran fails the check below.
    bool during_run = false;
    test::WhenModal([&](QWidget* modal) {
      // A failed ASSERT here returns from the callback only, not from the test, so the box is then
      // left without its click or key.
      ASSERT_EQ(box.get(), modal);
      during_run = App()->isDialogShowing();
      if (c.button)
        EXPECT_TRUE(test::ClickButton(modal, c.button));
      else
        test::PressKey(modal, c.key);
    });
    EXPECT_EQ(c.result, c.box->show(box.get()));
    EXPECT_TRUE(during_run);
    EXPECT_FALSE(App()->isDialogShowing());
    EXPECT_FALSE(box->isVisible());
  }
}

TEST_F(MessageBoxesTest, ShowMessageSetsTitleTextAndWindowTitle) {
  cvMessagebox notice(nullptr, Qt::WindowFlags());
  cvgameMessageBoxYesNo question(nullptr, Qt::WindowFlags());
  // The two boxes are reached through QDialog, which has no ShowMessage, so the call below picks
  // the object by comparing addresses.
  for (QDialog* box : std::vector<QDialog*>{&notice, &question}) {
    SCOPED_TRACE(box->objectName().toStdString());
    test::WhenModal([&](QWidget* modal) {
      EXPECT_EQ(QString("安装"), Label(modal, "label_title")->text());
      EXPECT_EQ(QString("安装完成"), Label(modal, "label_content")->text());
      EXPECT_EQ(QString("安装"), modal->windowTitle());
      test::PressKey(modal, Qt::Key_Escape);
    });
    // The text comes first and the title second: the second argument is expected in both
    // label_title and the window title.
    if (box == &notice)
      notice.ShowMessage(QString("安装完成"), QString("安装"));
    else
      question.ShowMessage(QString("安装完成"), QString("安装"));
  }
}

// The flag is a plain on/off state, not a count of open boxes: closing the inner box clears it
// while the outer one is still running.
TEST_F(MessageBoxesTest, ASecondBoxOverTheFirstClearsTheFlagWhenItCloses) {
  // The application object's first cut has no main window to bring up yet:
  // only the flag is checked here.
  cvMessagebox first(nullptr, Qt::WindowFlags());
  cvgameMessageBoxYesNo second(nullptr, Qt::WindowFlags());
  // These four start at the opposite of what is expected, or at an impossible result, so a
  // callback that is skipped cannot pass.
  int second_result = -1;
  bool flag_in_second = false;
  bool flag_after_second = true;
  bool first_open_after_second = false;
  // Runs inside the first box's modal loop. It queues the inner callback before opening the second
  // box, because that ShowMessage blocks here until the inner click.
  test::WhenModal([&](QWidget* modal) {
    ASSERT_EQ(&first, modal);
    test::WhenModal([&](QWidget* inner) {
      ASSERT_EQ(&second, inner);
      flag_in_second = App()->isDialogShowing();
      EXPECT_TRUE(first.isVisible());
      test::ClickButton(inner, "pushButton_yes");
    });
    second_result = second.ShowMessage(QString("第二个"), QString("提示"));
    flag_after_second = App()->isDialogShowing();
    first_open_after_second = first.isVisible();
    // Without this click the outer ShowMessage below would not return; it also shows that the
    // first box takes input again.
    test::ClickButton(&first, "pushButton_confirm");
  });
  EXPECT_EQ(1, first.ShowMessage(QString("第一个"), QString("提示")));
  EXPECT_EQ(1, second_result);
  EXPECT_TRUE(flag_in_second);
  EXPECT_FALSE(flag_after_second);
  EXPECT_TRUE(first_open_after_second);
  EXPECT_FALSE(App()->isDialogShowing());
}

TEST_F(MessageBoxesTest, TheFormsHaveTheirSizeFontsAndTexts) {
  for (const BoxKind* kind : kBoxes) {
    SCOPED_TRACE(kind->name);
    const std::unique_ptr<QDialog> box = kind->make();
    EXPECT_EQ(kind->name, box->objectName().toStdString());
    EXPECT_EQ(QSize(500, 206), box->size());
    // Minimum and maximum equal to the size make the box impossible to resize.
    EXPECT_EQ(QSize(500, 206), box->minimumSize());
    EXPECT_EQ(QSize(500, 206), box->maximumSize());
    // For cvMessagebox the selector becomes QDialog#cvMessagebox, which matches by object name; a
    // changed name would silently lose the background colour.
    EXPECT_EQ(QString("QDialog#%1\n{\n\tbackground-color: #1c3a5c;\n}").arg(kind->name),
              box->styleSheet());
    EXPECT_EQ(QString("提示"), box->windowTitle());
    // Masking out the window type bits leaves only the hints, so this demands the frameless hint
    // and no other.
    EXPECT_EQ(Qt::FramelessWindowHint, box->windowFlags() & ~Qt::WindowType_Mask);

    QLabel* title = Label(box.get(), "label_title");
    QLabel* background = Label(box.get(), "label");
    QLabel* content = Label(box.get(), "label_content");
    ASSERT_TRUE(title && background && content);
    EXPECT_EQ(QString("提示"), title->text());
    EXPECT_EQ(QRect(10, 0, 351, 22), title->geometry());
    // The background starts under the 22-pixel title strip and fills the rest: 22 + 184 = 206. The
    // content ends at 40 + 91 = 131, above the buttons at 140.
    EXPECT_EQ(QRect(0, 22, 500, 184), background->geometry());
    EXPECT_EQ(QRect(100, 40, 320, 91), content->geometry());
    EXPECT_EQ(15, title->font().pixelSize());
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(15, background->font().pixelSize());
    EXPECT_EQ(16, content->font().pixelSize());
    EXPECT_FALSE(content->font().bold());
    EXPECT_EQ(QString("微软雅黑"), content->font().family());
    EXPECT_EQ(Qt::AlignCenter, content->alignment());
    EXPECT_TRUE(content->wordWrap());
    EXPECT_EQ("background-image: url(:/img/Resources/img/message_bkg.png);",
              background->styleSheet().toStdString());

    QPushButton* close = Button(box.get(), "pushButton_close");
    ASSERT_TRUE(close);
    EXPECT_EQ(QRect(477, 0, 22, 22), close->geometry());
    EXPECT_TRUE(close->text().isEmpty());
  }
  // The temporary box lives until the end of the full expression, so its label is still valid
  // while the text is read.
  EXPECT_EQ(QString("该帐号已在其他地点登陆，是否强制登录？"),
            Label(kYesNo.make().get(), "label_content")->text());
  EXPECT_EQ(QString(), Label(kNotice.make().get(), "label_content")->text());
  EXPECT_EQ(QString("下载目录空间不足，下载未开启，\n请将磁盘空间清理后再次点击下载。"),
            Label(kDiskFull.make().get(), "label_content")->text());
}

// Every button is 61 by 29 at y 140. The notice's single confirm at x 220 is centred, 220 + 30 =
// 250 of 500, while the other boxes' pairs sit at 164 and 282.
TEST_F(MessageBoxesTest, ButtonsSitOnTheirLineWithTheirPictures) {
  const struct {
    const BoxKind* box;
    const char* button;
    int x;
    const char* picture;  // the normal state's
    // Only the yes button has no disabled style.
    bool disabled_styled;
  } kCases[] = {
      {&kYesNo, "pushButton_yes", 164, "messagebox_button_confirm_n.png", false},
      {&kYesNo, "pushButton_no", 282, "messagebox_button_cancel_n.png", true},
      {&kNotice, "pushButton_confirm", 220, "messagebox_button_confirm_n.png", true},
      {&kNotice, "pushButton_cancel", 282, "messagebox_button_close_n.png", true},
      {&kDiskFull, "pushButton_open", 164, "config_button_open_n.png", true},
      {&kDiskFull, "pushButton_cancel", 282, "messagebox_button_close_n.png", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.box->name) + " " + c.button);
    const std::unique_ptr<QDialog> box = c.box->make();
    QPushButton* button = Button(box.get(), c.button);
    ASSERT_TRUE(button);
    EXPECT_EQ(QRect(c.x, 140, 61, 29), button->geometry());
    EXPECT_TRUE(button->text().isEmpty());
    const QString style = button->styleSheet();
    // Matches the start of the plain QPushButton rule, so the picture is tied to the normal state;
    // the other states are only checked to exist.
    EXPECT_TRUE(style.contains(
        QString("QPushButton\n{\n\tborder-image: url(:/img/Resources/img/%1);")
            .arg(c.picture)))
        << style.toStdString();
    EXPECT_TRUE(style.contains(":hover"));
    EXPECT_TRUE(style.contains(":pressed"));
    EXPECT_EQ(c.disabled_styled, style.contains(":disabled"));
  }
}

TEST_F(MessageBoxesTest, TheNoticesConfirmIsTheDefaultAndItsCancelIsHidden) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  QPushButton* confirm = Button(&box, "pushButton_confirm");
  QPushButton* cancel = Button(&box, "pushButton_cancel");
  EXPECT_TRUE(confirm->isDefault());
  EXPECT_EQ(Qt::WheelFocus, confirm->focusPolicy());
  EXPECT_EQ(Qt::NoFocus, box.focusPolicy());
  EXPECT_EQ(Qt::NoFocus, Button(&box, "pushButton_close")->focusPolicy());
  EXPECT_FALSE(cancel->isEnabled());
  // The box is never shown here, so isVisible would be false for every child; isHidden tells that
  // cancel itself was hidden.
  EXPECT_TRUE(cancel->isHidden());
  EXPECT_EQ(Qt::NoFocus, cancel->focusPolicy());
  // Confirm lies on top of everything: nothing covers it.
  EXPECT_EQ(confirm, box.childAt(confirm->geometry().center()));
}

TEST_F(MessageBoxesTest, ALongTextWrapsInsideTheContentAreaCentred) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  QLabel* content = Label(&box, "label_content");
  const QString text =
      QString("您的文件下载目录不可用，请重新选择保存路径。").repeated(3);
  test::WhenModal([&](QWidget* modal) {
    EXPECT_EQ(QRect(100, 40, 320, 91), content->geometry());
    const QFontMetrics metrics(content->font());
    // On one line the text would be wider than the label, so it has to wrap; the next checks want
    // more than two lines' height, yet no more than the label's 91 pixels.
    EXPECT_GT(metrics.horizontalAdvance(text), 320);
    const int height = content->heightForWidth(320);
    EXPECT_GT(height, metrics.height() * 2);
    EXPECT_LE(height, 91);
    EXPECT_EQ(Qt::AlignCenter, content->alignment());
    test::PressKey(modal, Qt::Key_Escape);
  });
  box.ShowMessage(text, QString("提示"));
}

// The temporary folder is a member, so it exists before SetUp points the program folder at it and
// is destroyed only after TearDown has reset that.
class DiskFullOpenTest : public MessageBoxesTest {
 protected:
  void SetUp() override {
    MessageBoxesTest::SetUp();
    SetProgramFolder(QString::fromStdString(folder_.path()));
  }
  void TearDown() override {
    SetProgramFolder(QString());
    MessageBoxesTest::TearDown();
  }

  // Runs the box, clicks open, checks that the box stays, cancels; the URLs
  // handed to the desktop.
  std::vector<std::string> OpenFolder() {
    // A new recorder for each call, so the returned lines belong to this run alone.
    test::DesktopServicesRecorder recorder;
    cvMessageBoxDiskFull box(nullptr, Qt::WindowFlags());
    bool open_after_click = false;
    test::WhenModal([&](QWidget* modal) {
      EXPECT_EQ(Button(modal, "pushButton_open"), modal->focusWidget());
      test::ClickButton(modal, "pushButton_open");
      // Being visible is not enough: the box must still be the active modal one, which shows that
      // open did not end its run.
      open_after_click = modal->isVisible() && QApplication::activeModalWidget() == modal;
      test::ClickButton(modal, "pushButton_cancel");
    });
    // The 0 comes from cancel, the only click that ends this run.
    EXPECT_EQ(0, box.ShowMessage());
    EXPECT_TRUE(open_after_click);
    return recorder.Lines();
  }

  test::ScopedTempFolder folder_;
};

TEST_F(DiskFullOpenTest, TheDownloadFolderIsHandedOverAsOneFileUrl) {
  // The characters are ones that could break a URL or split a list: a space, non-ASCII letters, a
  // comma, a semicolon and a hash, which would start a fragment if left unescaped.
  const QString folders[] = {QString("/srv/游戏 下载/CRVN/"), "/data/a,b;c/#x"};
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    SettingsFile settings(SettingsFilePath());
    ASSERT_TRUE(settings.WriteText(SettingsKey::kPath, folder));
    const std::vector<std::string> lines = OpenFolder();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("open " + QUrl::fromLocalFile(folder).toString().toStdString(), lines[0]);
    // Drops the five characters of "open " and turns the URL back into a path, which must equal
    // the folder exactly, trailing slash included.
    EXPECT_EQ(folder, QUrl(QString::fromStdString(lines[0].substr(5))).toLocalFile());
  }
}

// The three cases run in this order because each write adds to the same settings file: the first
// needs it absent, the second needs it without the path key.
TEST_F(DiskFullOpenTest, WithoutAFolderTheHomeFolderIsShown) {
  const std::string home =
      "open " + QUrl::fromLocalFile(QDir::homePath()).toString().toStdString();
  // No settings file at all.
  EXPECT_EQ(std::vector<std::string>{home}, OpenFolder());
  // A file without the key.
  SettingsFile settings(SettingsFilePath());
  // Writing an unrelated key creates the file while the path stays unset.
  ASSERT_TRUE(settings.WriteInt(SettingsKey::kMaxDownload, 10));
  EXPECT_EQ(std::vector<std::string>{home}, OpenFolder());
  // An empty value.
  ASSERT_TRUE(settings.WriteText(SettingsKey::kPath, QString()));
  EXPECT_EQ(std::vector<std::string>{home}, OpenFolder());
}

}  // namespace
