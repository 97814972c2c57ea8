#include "cvgame30/main_window.h"

#include <QCloseEvent>
#include <QIcon>

#include "cvgame30/app_delegate.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 660;

}  // namespace

cvgame30::cvgame30(QWidget* parent, Qt::WindowFlags f) : QLBaseWindow(parent, f) {
  setObjectName("cvgame30");
  resize(kWidth, kHeight);
  setWindowIcon(QIcon(":/ico/Resources/img/ico/applogo128.ico"));
  setWindowTitle(QString::fromUtf8("Corvina下载器"));
}

cvgame30::~cvgame30() = default;

QPoint cvgame30::mygameButtonGlobalPos() const {
  return mapToGlobal(QPoint(0, 0));
}

void cvgame30::gotoAllgameView() {}

void cvgame30::delegateDateUpdated() {}

void cvgame30::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->clickCloseButton();
}
