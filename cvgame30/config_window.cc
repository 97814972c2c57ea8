#include "cvgame30/config_window.h"

namespace {

constexpr int kWidth = 540;
constexpr int kHeight = 396;

}  // namespace

cvConfigWindow::cvConfigWindow(QWidget* parent, Qt::WindowFlags f) : QLBaseDialog(parent, f) {
  setObjectName("cvConfigWindow");
  setFixedSize(kWidth, kHeight);
}

cvConfigWindow::~cvConfigWindow() = default;
