// test::RecordingTrayPresenter: the tray icon of the application object as a
// recorder. Lines (texts in UTF-8): "tooltip <text>", "show", "menu" (a
// context menu was set; contextMenu() answers it), "balloon <title>|<text>|
// <icon as int>|<msecs>". It stands for a tray host unless made without
// one. The test emits activated() and messageClicked() itself; a tray made
// with an icon window also draws its icon in a small window of its own, as
// the toolkit does for an X tray host, whose press opens the context menu
// (line "icon pressed"). GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_RECORDING_TRAY_H_
#define TESTS_DESKTOP_SUPPORT_RECORDING_TRAY_H_

#include <memory>

#include <QList>
#include <QMenu>
#include <QPointer>

#include "cvgame30/app_services.h"
#include "tests/desktop_support/recorded_lines.h"

namespace test {

class RecordingTrayPresenter : public TrayPresenter {
  Q_OBJECT

 public:
  // Records into |lines| (not owned) or, when null, into lines of its own.
  explicit RecordingTrayPresenter(QObject* parent, RecordedLines* lines = nullptr);
  ~RecordingTrayPresenter() override;

  RecordedLines& lines() { return *lines_; }
  void setAvailable(bool available) { available_ = available; }

  bool isAvailable() const override { return available_; }
  void setToolTip(const QString& tip) override;
  void setContextMenu(QMenu* menu) override;
  QMenu* contextMenu() const override { return menu_; }
  void show() override;
  void showMessage(const QString& title,
                   const QString& message,
                   QSystemTrayIcon::MessageIcon icon,
                   int msecs) override;
  QList<QWidget*> iconWidgets() const override;

  // Draws the icon in a window of its own from show() on.
  void setIconWindow(bool icon_window) { icon_window_ = icon_window; }
  // That window once shown, else null.
  QWidget* iconWindow() const { return icon_.get(); }

 private:
  std::unique_ptr<RecordedLines> own_lines_;
  RecordedLines* const lines_;
  QPointer<QMenu> menu_;
  bool available_ = true;
  bool icon_window_ = false;
  std::unique_ptr<QWidget> icon_;
};

// Makes RecordingTrayPresenters for AppServices::make_tray, each recording
// into lines() and owned by the parent it is given. Must outlive the services
// it filled. GUI thread.
class TrayMaker {
 public:
  // Fills services->make_tray.
  void Services(AppServices* services);
  // Whether the trays made from now on stand for a tray host (default: yes).
  void SetAvailable(bool available) { available_ = available; }
  // Whether they draw their icon in a window of their own (default: no).
  void SetIconWindow(bool icon_window) { icon_window_ = icon_window; }
  // The last tray made; null once its parent deleted it.
  RecordingTrayPresenter* tray() const { return tray_; }
  RecordedLines& lines() { return lines_; }

 private:
  RecordedLines lines_;
  QPointer<RecordingTrayPresenter> tray_;
  bool available_ = true;
  bool icon_window_ = false;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_RECORDING_TRAY_H_
