// test::NoticeAnswerer: answers every notice box (cvMessagebox) that becomes
// modal with its confirm button, noting its title and text ("title|text"),
// for as long as it lives. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_NOTICE_ANSWERER_H_
#define TESTS_DESKTOP_SUPPORT_NOTICE_ANSWERER_H_

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include "cvgame30/message_boxes.h"

namespace test {

class NoticeAnswerer {
 public:
  NoticeAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<cvMessagebox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || box == last_)
        return;
      last_ = box;
      notices_.push_back(box->windowTitle() + "|" +
                         box->findChild<QLabel*>("label_content")->text());
      QTest::mouseClick(box->findChild<QPushButton*>("pushButton_confirm"),
                        Qt::LeftButton);
    });
    timer_.start(5);
  }
  NoticeAnswerer(const NoticeAnswerer&) = delete;
  NoticeAnswerer& operator=(const NoticeAnswerer&) = delete;

  const QStringList& notices() const { return notices_; }

 private:
  QTimer timer_;
  QPointer<cvMessagebox> last_;
  QStringList notices_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_NOTICE_ANSWERER_H_
