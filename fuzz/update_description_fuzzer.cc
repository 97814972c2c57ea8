// The update description check over arbitrary documents: the first byte
// picks the local MD5 (none, or one in lower case), the rest is the
// description. Each document gives exactly one verdict, the same when asked
// again; a verdict of "update needed" carries an "md5" that differs from the
// local one, any other verdict none.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <QByteArray>
#include <QString>

#include "cvgame30/update_description.h"

namespace {

void Check(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const QString local =
      (data[0] & 1) ? QString("0cc175b9c0f1b6a831c399e269772661") : QString();
  const QByteArray body(reinterpret_cast<const char*>(data + 1),
                        static_cast<int>(size - 1));
  const UpdateDescriptionCheck check = CheckUpdateDescription(body, local);
  const UpdateDescriptionCheck again = CheckUpdateDescription(body, local);
  Check(check.result == again.result && check.md5 == again.md5);
  if (check.need_update())
    Check(check.md5 != local);
  else
    Check(check.md5.isEmpty());
  return 0;
}
