/*
 * Checks the tray menu and the banner at its top. The banner shows how many downloads are
 * unfinished, a number read from a root interface, with 0 when there is none. The menu settles as
 * it pops up whether its main window entry can be used, from the window its source hands back. The
 * checks reach the widgets by Qt object name and by action order, so a renamed label or a moved
 * entry fails here. Two tests need the shared delegate to have no root or no window, and assert
 * that first.
 */
#include "cvgame30/systray_menu.h"

#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QWidgetAction>

#include "cvgame30/app_delegate.h"
#include "cvgame30/font_pixels.h"
#include "cvgame30/main_window.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/fake_root.h"

namespace {

p2sp::download Download(p2sp::did id, int status) {
  p2sp::download download;
  download.did_ = id;
  download.gid_ = static_cast<p2sp::gid>(id);
  download.status_ = status;
  return download;
}

TEST(TrayTitleTest, TheCountIsTheRootsValueZero) {
  test::FakeRoot none(nullptr);
  test::FakeRoot three(nullptr);
  // Of these four downloads only the completed one is left out: downloading, stopped and waiting
  // ones all count, which gives 3.
  three.SetDownload(Download(1, p2sp::download_downloading));
  three.SetDownload(Download(2, p2sp::download_stopped));
  three.SetDownload(Download(3, p2sp::download_waiting));
  three.SetDownload(Download(4, p2sp::download_completed));
  const struct {
    const char* name;
    p2sp::interface_root* root;
    const char* text;
  } kCases[] = {
      {"no root", nullptr, "0"},
      {"no unfinished download", &none, "0"},
      {"three unfinished downloads", &three, "3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, UnfinishedDownloadsText(c.root).toStdString());
  }
}

TEST(TrayTitleTest, WithoutARootAnUpdateChangesNothing) {
  ASSERT_EQ(nullptr, cvgameAppDelegate::instance()->getRootInterface());
  TrayTittleWidget title(nullptr);
  QLabel* count = title.findChild<QLabel*>("label_task_count");
  ASSERT_TRUE(count);
  EXPECT_EQ("0", count->text().toStdString());
  // A text no update would produce here. Left at "0", the label could not show whether an update
  // had written "0" over it.
  count->setText("7");
  emit cvgameAppDelegate::instance()->P2SPInfoUpdated();
  title.updateP2SPInfo();
  EXPECT_EQ("7", count->text().toStdString());
}

TEST(TrayTitleTest, TheBannerHasItsPictureSizeAndOrangeCount) {
  TrayTittleWidget title(nullptr);
  EXPECT_EQ("TrayTittleWidget", title.objectName().toStdString());
  EXPECT_EQ(QSize(227, 62), title.size());
  EXPECT_EQ(QSize(227, 62), title.minimumSize());
  EXPECT_EQ(QSize(227, 62), title.maximumSize());
  EXPECT_EQ(
      "QWidget#TrayTittleWidget\n{\nbackground-image: "
      "url(:/img/Resources/img/systrayicon_title.png);\n}",
      title.styleSheet().toStdString());
  EXPECT_TRUE(title.text().isEmpty());
  QLabel* count = title.findChild<QLabel*>("label_task_count");
  EXPECT_EQ(QRect(65, 37, 14, 16), count->geometry());
  EXPECT_EQ("color: rgb(255, 152, 0);", count->styleSheet().toStdString());
  EXPECT_EQ(Qt::AlignBottom | Qt::AlignHCenter, count->alignment());
  EXPECT_TRUE(count->wordWrap());
  EXPECT_EQ(QString("微软雅黑"), count->font().family());
  EXPECT_EQ(PixelSizeForPoints(9), count->font().pixelSize());
}

TEST(TrayMenuTest, TheEntriesComeInTheirOrderWithTheirTextsAndIcons) {
  cvSystrayMenu menu(nullptr);
  EXPECT_EQ("cvTrayMenu", menu.objectName().toStdString());
  const QList<QAction*> actions = menu.actions();
  // The banner, five entries and a separator. The check must stop the test on failure, because the
  // fixed indices below would otherwise run past the list.
  ASSERT_EQ(7, actions.size());
  auto* banner = qobject_cast<QWidgetAction*>(actions[0]);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(qobject_cast<TrayTittleWidget*>(banner->defaultWidget()));
  const struct {
    int index;
    const char* text;
    bool icon;
  } kEntries[] = {
      {1, "显示主窗口", false},  {2, "关于", false}, {3, "开始全部任务", true},
      {4, "暂停全部任务", true}, {6, "退出", true},
  };
  // Entry 1 is held against the application font, then every entry against entry 1.
  const int pixels = actions[1]->font().pixelSize();
  EXPECT_EQ(PixelSizeForPoints(QApplication::font().pointSize()), pixels);
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.text);
    QAction* action = actions[entry.index];
    EXPECT_EQ(QString(entry.text), action->text());
    EXPECT_EQ(entry.icon, !action->icon().isNull());
    EXPECT_EQ(pixels, action->font().pixelSize());
    // As their parent, the menu deletes these actions with itself.
    EXPECT_EQ(&menu, action->parent());
  }
  EXPECT_TRUE(actions[5]->isSeparator());
}

TEST(TrayMenuTest, ShowMainWindowIsEnabledExactlyWhenTheWindowIsHiddenOrMinimised) {
  cvgame30 main_window(nullptr, Qt::WindowFlags());
  const struct {
    const char* name;
    // The steps act on one window in turn, so each starts from the state the one before left, and
    // their order matters.
    std::function<void()> put;
    bool enabled;
  } kCases[] = {
      {"never shown", [] {}, true},
      {"shown", [&] { main_window.showNormal(); }, false},
      {"minimised", [&] { main_window.showMinimized(); }, true},
      {"shown again", [&] { main_window.showNormal(); }, false},
      {"hidden in the tray", [&] { main_window.hide(); }, true},
      {"hidden while minimised",
       [&] {
         main_window.showMinimized();
         main_window.hide();
       },
       true},
  };
  // Declared after the window, so it is destroyed first and its source never refers to a dead
  // window.
  cvSystrayMenu menu(nullptr);
  menu.setMainWindowSource([&]() -> QWidget* { return &main_window; });
  QAction* show_main_window = menu.actions()[1];
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.put();
    // Starts from the wrong state, so only the popup can make it right: for "shown" the entry
    // begins enabled and must be turned off.
    show_main_window->setEnabled(!c.enabled);
    // Unlike exec(), popup() returns at once, so the entry can be read while the menu is open.
    menu.popup(QPoint(10, 10));
    EXPECT_EQ(c.enabled, show_main_window->isEnabled());
    menu.hide();
    for (QAction* other : menu.actions()) {
      if (other != show_main_window) {
        EXPECT_TRUE(other->isEnabled());
      }
    }
  }
}

TEST(TrayMenuTest, WithoutAMainWindowThereIsNothingToShow) {
  // No source is set on this menu, so the delegate must have no window to offer either.
  ASSERT_EQ(nullptr, cvgameAppDelegate::instance()->getMainWindow());
  cvSystrayMenu menu(nullptr);
  menu.popup(QPoint(10, 10));
  EXPECT_FALSE(menu.actions()[1]->isEnabled());
  menu.hide();
  EXPECT_FALSE(ShowMainWindowEnabled(nullptr));
}

}  // namespace
