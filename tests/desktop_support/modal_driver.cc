#include "tests/desktop_support/modal_driver.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "gtest/gtest.h"

namespace test {

void WhenModal(std::function<void(QWidget*)> action) {
  QTimer::singleShot(0, [action] { action(QApplication::activeModalWidget()); });
}

bool ClickButton(QWidget* dialog, const char* name) {
  QPushButton* button = dialog ? dialog->findChild<QPushButton*>(name) : nullptr;
  if (!button)
    return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

void PressKey(QWidget* dialog, int key) {
  if (!dialog)
    return;
  QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
  QTest::keyClick(target, static_cast<Qt::Key>(key));
}

ModalDeadline::ModalDeadline(int seconds) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(window);
      if (dialog && dialog->isVisible()) {
        ADD_FAILURE() << "a modal run was still open: "
                      << dialog->objectName().toStdString();
        dialog->done(QDialog::Rejected);
      }
    }
  });
  timer_.start(seconds * 1000);
}

ModalDeadline::~ModalDeadline() = default;

}  // namespace test
