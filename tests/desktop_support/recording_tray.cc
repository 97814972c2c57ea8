#include "tests/desktop_support/recording_tray.h"

#include <string>

namespace test {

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
}

void RecordingTrayPresenter::showMessage(const QString& title,
                                         const QString& message,
                                         QSystemTrayIcon::MessageIcon icon,
                                         int msecs) {
  lines_->Record("balloon " + title.toStdString() + "|" + message.toStdString() + "|" +
                 std::to_string(static_cast<int>(icon)) + "|" + std::to_string(msecs));
}

void TrayMaker::Services(AppServices* services) {
  services->make_tray = [this](QObject* parent) {
    tray_ = new RecordingTrayPresenter(parent, &lines_);
    tray_->setAvailable(available_);
    return tray_.data();
  };
}

}  // namespace test
