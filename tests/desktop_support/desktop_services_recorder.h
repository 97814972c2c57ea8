// Records what the program hands to QDesktopServices: installed as the URL
// handler of http, https and file, it notes each URL as "open <url>".
// GUI thread; uninstalls itself when destroyed.
#ifndef TESTS_DESKTOP_SUPPORT_DESKTOP_SERVICES_RECORDER_H_
#define TESTS_DESKTOP_SUPPORT_DESKTOP_SERVICES_RECORDER_H_

#include <QObject>
#include <QUrl>

#include "tests/support/line_recorder.h"

namespace test {

class DesktopServicesRecorder : public QObject, public LineRecorder {
  Q_OBJECT

 public:
  DesktopServicesRecorder();
  ~DesktopServicesRecorder() override;

 public slots:
  void openUrl(const QUrl& url);
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_DESKTOP_SERVICES_RECORDER_H_
