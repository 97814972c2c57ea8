// The web page panel's link filter over arbitrary address texts, parsed as a
// page's link, strictly, and as user input: what it lets out to the desktop
// is always a valid http or https address with a host.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <QString>
#include <QUrl>

#include "cvgame30/web_page.h"

namespace {

void Check(bool condition) {
  if (!condition)
    abort();
}

void CheckFilter(const QUrl& url) {
  if (!IsExternalWebLink(url))
    return;
  const QString scheme = url.scheme();
  Check(scheme == "http" || scheme == "https");
  Check(url.isValid());
  Check(!url.host().isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  CheckFilter(QUrl(text, QUrl::TolerantMode));
  CheckFilter(QUrl(text, QUrl::StrictMode));
  CheckFilter(QUrl::fromUserInput(text));
  CheckFilter(QUrl::fromEncoded(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))));
  return 0;
}
