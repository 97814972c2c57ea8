// The system's descriptions of the Windows error codes in error_codes.h, as a
// log line quotes them after a failed call.
#ifndef PLATFORM_ERROR_TEXT_H_
#define PLATFORM_ERROR_TEXT_H_

#include "platform/error_codes.h"

namespace platform {

// Returned as the last error when a code has no description.
constexpr ErrorCode kErrorMessageNotFound = 317;

// The English description of |code| without a trailing line break, or null
// when the code has none (the last error is then kErrorMessageNotFound).
const char* ErrorDescription(ErrorCode code);

}  // namespace platform

#endif  // PLATFORM_ERROR_TEXT_H_
