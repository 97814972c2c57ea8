/*
 * Builds the tray menu and its banner and ties both to the application object. The constructors
 * make the connections, so that object must already exist when the menu is built; without it the
 * commands stay listed but do nothing. After that two signals drive the display: P2SPInfoUpdated
 * makes the banner query the root again, and aboutToShow makes the menu look at the main window's
 * state.
 */
#include "cvgame30/systray_menu.h"

#include <string>

#include <QAction>
#include <QIcon>
#include <QWidgetAction>

#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "cvgame30/main_window.h"

namespace {

constexpr int kBannerWidth = 227;
constexpr int kBannerHeight = 62;
// The root's value key of the number of downloads not completed.
constexpr int kUnfinishedDownloadsKey = 0;

}  // namespace

// The count is reset after a failed query because the call may have left something in the string.
// A null root skips the query and keeps the initial "0".
QString UnfinishedDownloadsText(p2sp::interface_root* root) {
  std::string count = "0";
  if (root && !root->query_value(kUnfinishedDownloadsKey, &count))
    count = "0";
  return QString::fromStdString(count);
}

// Both tests are needed: Qt still counts a minimised window as visible, so isVisible() alone would
// leave the command disabled for it.
bool ShowMainWindowEnabled(const QWidget* main_window) {
  if (!main_window)
    return false;
  return main_window->isMinimized() || !main_window->isVisible();
}

// --- TrayTittleWidget -------------------------------------------------------

TrayTittleWidget::TrayTittleWidget(QWidget* parent) : QLabel(parent, Qt::WindowFlags()) {
  // Must come first: it creates label_task_count, which the next line dereferences.
  setupUi();
  label_task_count->setFont(ScaledFont(label_task_count->font()));
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    connect(app, &cvgameAppDelegate::P2SPInfoUpdated, this,
            &TrayTittleWidget::updateP2SPInfo);
}

TrayTittleWidget::~TrayTittleWidget() = default;

void TrayTittleWidget::setupUi() {
  setObjectName("TrayTittleWidget");
  resize(kBannerWidth, kBannerHeight);
  // Equal minimum and maximum sizes keep the menu's layout from stretching the banner away from
  // its 227 x 62 pixels.
  setMinimumSize(kBannerWidth, kBannerHeight);
  setMaximumSize(kBannerWidth, kBannerHeight);
  setWindowIcon(QIcon(kWindowIconPath));
  setWindowTitle(QString());
  // The selector matches by object name, so it must agree with the setObjectName call above. It
  // also keeps the image off the child label.
  setStyleSheet(QString("QWidget#TrayTittleWidget\n{\nbackground-image: url(%1);\n}")
                    .arg(ImagePath("systrayicon_title.png")));
  setText(QString());

  label_task_count = MakeChild<QLabel>(this, "label_task_count", QRect(65, 37, 14, 16),
                                       "color: rgb(255, 152, 0);");
  label_task_count->setFont(FormFont(kDefaultFontPoints));
  label_task_count->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
  label_task_count->setWordWrap(true);
  label_task_count->setScaledContents(false);
  // Shown until the first P2SPInfoUpdated that finds a root.
  label_task_count->setText("0");
}

void TrayTittleWidget::updateP2SPInfo() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  p2sp::interface_root* root = app ? app->getRootInterface() : nullptr;
  if (!root)
    return;
  label_task_count->setText(UnfinishedDownloadsText(root));
}

// --- cvSystrayMenu ----------------------------------------------------------

cvSystrayMenu::cvSystrayMenu(QWidget* parent)
    : QMenu(parent),
      title_widget_(new TrayTittleWidget(nullptr)),
      show_main_window_(new QAction(tr("显示主窗口"), this)),
      start_all_tasks_(new QAction(tr("开始全部任务"), this)),
      pause_all_tasks_(new QAction(tr("暂停全部任务"), this)),
      about_(new QAction(tr("关于"), this)),
      quit_(new QAction(tr("退出"), this)),
      main_window_source_([]() -> QWidget* {
        // Looked up on every call instead of captured, so a main window that is created or
        // replaced after the menu is still found.
        cvgameAppDelegate* app = cvgameAppDelegate::instance();
        return app ? app->getMainWindow() : nullptr;
      }) {
  setObjectName("cvTrayMenu");
  const QFont font = ScaledFont(show_main_window_->font());
  for (QAction* action :
       {show_main_window_, start_all_tasks_, pause_all_tasks_, about_, quit_})
    action->setFont(font);

  auto* title_action = new QWidgetAction(this);
  // The action takes ownership of the banner, which is why it was created without a parent and the
  // destructor has nothing to delete.
  title_action->setDefaultWidget(title_widget_);

  connect(this, &QMenu::aboutToShow, this, &cvSystrayMenu::TrayMenuaboutToShow);
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance()) {
    connect(show_main_window_, &QAction::triggered, app,
            &cvgameAppDelegate::showMainWidget);
    connect(start_all_tasks_, &QAction::triggered, app, &cvgameAppDelegate::StartAllTask);
    connect(pause_all_tasks_, &QAction::triggered, app, &cvgameAppDelegate::StopAllTask);
    connect(about_, &QAction::triggered, app, &cvgameAppDelegate::AboutQLDownloader);
    connect(quit_, &QAction::triggered, app, &cvgameAppDelegate::QuitApp);
  }

  start_all_tasks_->setIcon(QIcon(ImagePath("systrayicon_start_all_task.png")));
  pause_all_tasks_->setIcon(QIcon(ImagePath("systrayicon_stop_all_task.png")));
  quit_->setIcon(QIcon(ImagePath("systrayicon_quit.png")));

  // The order of these calls is the order on screen.
  addAction(title_action);
  addAction(show_main_window_);
  addAction(about_);
  addAction(start_all_tasks_);
  addAction(pause_all_tasks_);
  addSeparator();
  addAction(quit_);
}

cvSystrayMenu::~cvSystrayMenu() = default;

void cvSystrayMenu::setMainWindowSource(std::function<QWidget*()> source) {
  // The source may return null but must be callable: TrayMenuaboutToShow calls it without a test,
  // and an empty std::function throws.
  main_window_source_ = std::move(source);
}

void cvSystrayMenu::TrayMenuaboutToShow() {
  show_main_window_->setEnabled(ShowMainWindowEnabled(main_window_source_()));
}
