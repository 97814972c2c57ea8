// The fixture shared by the screenshots of the program's windows for people to
// look at (main_window_screenshots_test.cc, dialog_screenshots_test.cc), taken
// on a real X server (the CTest entries WindowScreenshotTest.UnderXvfb*) into
// docs/screenshots/ (or $QUILLON_SCREENSHOT_FOLDER): a row of a program's kRows
// for each window and the state it is shown in, with the checks that the
// state is the one meant. On the offscreen platform the rows are skipped.
#ifndef TESTS_CVGAME30_SCREENSHOTS_WINDOW_SCREENSHOTS_TEST_FIXTURE_H_
#define TESTS_CVGAME30_SCREENSHOTS_WINDOW_SCREENSHOTS_TEST_FIXTURE_H_

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>

#include "base/utf_string_conversions.h"
#include "cvgame30/about_widget.h"
#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/details_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_card.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/game_library.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/systray_menu.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_page.h"
#include "gtest/gtest.h"
#include "platform/look_program.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_card_host.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/desktop_support/shown_records.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/read_only_path.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The windows' own background colour, and where a dialog of the 500 x 206
// frame shows it.
constexpr QRgb kBackground = 0xff1c3a5c;
constexpr QPoint kFrameBackground(400, 10);

const char kResourceFile[] = QUILLON_PROGRAM_FOLDER "/resource.rcc";

// Where a row's window is drawn.
enum class Setting {
  kStyled,  // the program folder's resource file and style sheet
  kApp,     // the application object with the fakes, Init() by the row
  kBare,    // the build's resource file only
};

class WindowScreenshotTest;

struct Row {
  const char* name;
  Setting setting;
  void (*show)(WindowScreenshotTest& test);
};

class WindowScreenshotTest : public testing::TestWithParam<Row> {
 public:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    version_ = QCoreApplication::applicationVersion();
    switch (GetParam().setting) {
      case Setting::kStyled: {
        program_ = std::make_unique<test::ProgramFolderCopy>();
        ASSERT_TRUE(program_->ok());
        ASSERT_TRUE(QResource::registerResource(ResourceFilePath()));
        QFile style(":/cvgame30/Resources/qss/style.qss");
        ASSERT_TRUE(style.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
        break;
      }
      case Setting::kApp:
        fakes_ = std::make_unique<test::AppWithFakes>();
        ASSERT_TRUE(fakes_->ok());
        break;
      case Setting::kBare:
        ASSERT_TRUE(QResource::registerResource(kResourceFile));
        break;
    }
  }

  void TearDown() override {
    if (!test::CanTakeScreenshots())
      return;
    switch (GetParam().setting) {
      case Setting::kStyled:
        qApp->setStyleSheet(QString());
        QResource::unregisterResource(ResourceFilePath());
        // The boxes made the application object: the next row makes its own.
        delete cvgameAppDelegate::instance();
        break;
      case Setting::kApp:
        fakes_.reset();
        break;
      case Setting::kBare:
        QResource::unregisterResource(kResourceFile);
        break;
    }
    QCoreApplication::setApplicationVersion(version_);
  }

  test::AppWithFakes& fakes() { return *fakes_; }
  cvgameAppDelegate* app() { return fakes_->app(); }
  test::FakeRoot* root() { return fakes_->roots().root(); }

  // Saves what |window| shows as |name|; the picture (null when it could
  // not be taken, which fails the row).
  QImage Shoot(QWidget* window, const char* name) {
    const std::string path = test::SaveScreenshot(window, name);
    EXPECT_FALSE(path.empty()) << name;
    path_ = QString::fromStdString(path);
    return path.empty() ? QImage() : QImage(path_);
  }

  // Shoot(), and checks that |background| shows the windows' background.
  void ShootOnBackground(QWidget* window, const char* name, QPoint background) {
    const QImage shot = Shoot(window, name);
    EXPECT_EQ(kBackground, shot.pixel(background) | 0xff000000) << name;
  }

  // Runs |open|, which shows a modal box (at once, or once something it
  // started answers), and saves the box as |name|, a dialog of the frame on
  // its background; the box's text.
  template <typename Open>
  std::string ShootBox(const char* name, Open open) {
    std::string text;
    test::ModalDriver driver;
    driver.RunWhenModal([&](QWidget* box) {
      if (auto* content = box->findChild<QLabel*>("label_content"))
        text = content->text().toStdString();
      ShootOnBackground(box, name, kFrameBackground);
      test::PressKey(box, Qt::Key_Escape);
    });
    open();
    EXPECT_TRUE(
        QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs))
        << "no box came for " << name;
    return text;
  }

  // The file of the last Shoot().
  const QString& path() const { return path_; }

 private:
  std::unique_ptr<test::ProgramFolderCopy> program_;
  std::unique_ptr<test::AppWithFakes> fakes_;
  test::ModalDeadline deadline_{30};
  QString version_;
  QString path_;
};

// My-games rows of the given games one under another, in a plain widget of
// the windows' colour as wide as a row and its margins.
class RowColumn {
 public:
  explicit RowColumn(std::initializer_list<p2sp::gid> ids) {
    host_.setObjectName("host");
    host_.setFixedSize(224 + 2 * kMargin,
                       static_cast<int>(ids.size()) * kRowHeight + 2 * kMargin);
    QPalette palette = host_.palette();
    palette.setColor(QPalette::Window, QColor(kBackground));
    host_.setPalette(palette);
    host_.setAutoFillBackground(true);
    int top = kMargin;
    for (p2sp::gid id : ids) {
      auto* row = new CustomListItem(id, &host_, new QListWidgetItem(&list_));
      row->move(kMargin, top);
      top += kRowHeight;
      rows_.push_back(row);
    }
  }

  // Refreshes the rows; true once they stand still.
  bool Refresh() {
    QCoreApplication::processEvents();
    for (CustomListItem* row : rows_)
      row->updateP2SPInfo();
    return test::WaitUntilStill(&host_);
  }

  QWidget* host() { return &host_; }
  CustomListItem* row(size_t index) { return rows_[index]; }

 private:
  static constexpr int kRowHeight = 160;
  static constexpr int kMargin = 10;

  QWidget host_;
  QListWidget list_;
  std::vector<CustomListItem*> rows_;
};

}  // namespace

#endif  // TESTS_CVGAME30_SCREENSHOTS_WINDOW_SCREENSHOTS_TEST_FIXTURE_H_
