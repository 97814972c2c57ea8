/*
 * Diverts URLs opened through QDesktopServices into recorded lines.
 */
#include "tests/desktop_support/desktop_services_recorder.h"

#include <QDesktopServices>

namespace test {

namespace {
const char* const kSchemes[] = {"http", "https", "file"};
}  // namespace

DesktopServicesRecorder::DesktopServicesRecorder() {
  // Qt looks the slot up by this string at run time, so renaming openUrl() means changing it here
  // too.
  for (const char* scheme : kSchemes)
    QDesktopServices::setUrlHandler(scheme, this, "openUrl");
}

DesktopServicesRecorder::~DesktopServicesRecorder() {
  for (const char* scheme : kSchemes)
    QDesktopServices::unsetUrlHandler(scheme);
}

void DesktopServicesRecorder::openUrl(const QUrl& url) {
  Record("open " + url.toString().toStdString());
}

}  // namespace test
