// The tray icon's context menu (cvSystrayMenu) and the banner at its top
// (TrayTittleWidget) that shows how many downloads are unfinished. Every
// command of the menu is a slot of the application object; the menu itself
// only decides when "显示主窗口" is enabled: when the main window is hidden
// or minimised. The application object makes one menu, with the main window
// as its parent, before it enters its event loop. GUI thread.
#ifndef CVGAME30_SYSTRAY_MENU_H_
#define CVGAME30_SYSTRAY_MENU_H_

#include <functional>

#include <QLabel>
#include <QMenu>
#include <QString>

class QAction;

namespace p2sp {
class interface_root;
}

// The banner's text: the root's value 0 (the number of downloads not
// completed), "0" when the root does not answer.
QString UnfinishedDownloadsText(p2sp::interface_root* root);

// Whether "显示主窗口" is enabled for |main_window| (null: no window to show).
bool ShowMainWindowEnabled(const QWidget* main_window);

class TrayTittleWidget : public QLabel {
  Q_OBJECT

 public:
  explicit TrayTittleWidget(QWidget* parent);
  ~TrayTittleWidget() override;

 public slots:
  // Shows the root's count; without a root nothing changes.
  void updateP2SPInfo();

 private:
  void setupUi();

  QLabel* label_task_count;
};

class cvSystrayMenu : public QMenu {
  Q_OBJECT

 public:
  explicit cvSystrayMenu(QWidget* parent);
  ~cvSystrayMenu() override;

  // Where TrayMenuaboutToShow finds the main window; by default the
  // application object's.
  void setMainWindowSource(std::function<QWidget*()> source);

 public slots:
  void TrayMenuaboutToShow();

 private:
  TrayTittleWidget* title_widget_;
  QAction* show_main_window_;
  QAction* start_all_tasks_;
  QAction* pause_all_tasks_;
  QAction* about_;
  QAction* quit_;
  std::function<QWidget*()> main_window_source_;
};

#endif  // CVGAME30_SYSTRAY_MENU_H_
