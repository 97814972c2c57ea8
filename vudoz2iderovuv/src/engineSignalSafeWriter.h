// The engine's crash report writes through the platform's signal-safe
// writer (platform/signal_safe_writer.h), under the engine's own names.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINESIGNALSAFEWRITER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINESIGNALSAFEWRITER_H_

#include "platform/signal_safe_writer.h"

namespace Engine {

using platform::signalSafeAppend;
using platform::signalSafeAppendHex;
using platform::signalSafeCopy;
using platform::signalSafeLength;
using platform::signalSafeWriteAll;
using platform::SignalSafeWriter;

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINESIGNALSAFEWRITER_H_
