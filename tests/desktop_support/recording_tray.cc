/*
 * Presenter calls that tests care about become text lines in a RecordedLines, either the caller's
 * or one the presenter owns. With the icon window switched on, show() also makes a small widget
 * whose press emits activated() and pops up the menu set earlier. TrayMaker installs a factory
 * that lends its own recorder to the trays it makes, so their lines can still be read after a
 * parent has deleted the tray.
 */
#include "tests/desktop_support/recording_tray.h"

#include <functional>
#include <string>
#include <utility>

#include <QMouseEvent>
#include <QWidget>

namespace test {

namespace {

// The icon's window: a press opens the context menu at the press.
class IconWindow : public QWidget {
 public:
  explicit IconWindow(std::function<void(QPoint)> pressed)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
        pressed_(std::move(pressed)) {
    resize(22, 22);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override { pressed_(event->globalPos()); }

 private:
  std::function<void(QPoint)> pressed_;
};

}  // namespace

// own_lines_ is declared before lines_ and so initialized first; lines_ depends on that order when
// it takes own_lines_.get().
RecordingTrayPresenter::RecordingTrayPresenter(QObject* parent, RecordedLines* lines)
    : TrayPresenter(parent),
      own_lines_(lines ? nullptr : new RecordedLines),
      lines_(lines ? lines : own_lines_.get()) {}

RecordingTrayPresenter::~RecordingTrayPresenter() = default;

void RecordingTrayPresenter::setToolTip(const QString& tip) {
  lines_->Record("tooltip " + tip.toStdString());
}

void RecordingTrayPresenter::setContextMenu(QMenu* menu) {
  menu_ = menu;
  lines_->Record("menu");
}

void RecordingTrayPresenter::show() {
  lines_->Record("show");
  // The window is made at most once, and only if setIconWindow(true) came before this call.
  if (icon_window_ && !icon_) {
    icon_ = std::make_unique<IconWindow>([this](QPoint at) {
      lines_->Record("icon pressed");
      emit activated(QSystemTrayIcon::Context);
      // menu_ is a QPointer: a menu deleted meanwhile, even by a slot of activated(), reads as
      // null.
      if (menu_)
        menu_->popup(at);
    });
    icon_->show();
  }
}

QList<QWidget*> RecordingTrayPresenter::iconWidgets() const {
  if (!icon_)
    return {};
  return {icon_.get()};
}

void RecordingTrayPresenter::showMessage(const QString& title,
                                         const QString& message,
                                         QSystemTrayIcon::MessageIcon icon,
                                         int msecs) {
  lines_->Record("balloon " + title.toStdString() + "|" + message.toStdString() + "|" +
                 std::to_string(static_cast<int>(icon)) + "|" + std::to_string(msecs));
}

void TrayMaker::Services(AppServices* services) {
  // The flags are read when a tray is made, so setters called after Services() still count.
  services->make_tray = [this](QObject* parent) {
    tray_ = new RecordingTrayPresenter(parent, &lines_);
    tray_->setAvailable(available_);
    tray_->setIconWindow(icon_window_);
    return tray_.data();
  };
}

}  // namespace test
