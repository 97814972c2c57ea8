/*
 * Turns the session's environment variables into a platform choice that QApplication later reads
 * back from the environment.
 */
#include "cvgame30/display_platform.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool IsSet(const char* value) {
  return value != nullptr && value[0] != '\0';
}

}  // namespace

bool ShouldUseX11Platform(const char* qpa_platform,
                          const char* session_type,
                          const char* wayland_display) {
  if (IsSet(qpa_platform))
    return false;
  // IsSet first keeps a null out of strcmp.
  return (IsSet(session_type) && strcmp(session_type, "wayland") == 0) ||
         IsSet(wayland_display);
}

void PreferX11UnderWayland() {
  if (ShouldUseX11Platform(getenv("QT_QPA_PLATFORM"), getenv("XDG_SESSION_TYPE"),
                           getenv("WAYLAND_DISPLAY"))) {
    // Overwrite must be 1: a present but empty variable counts as unset, and 0 would leave it
    // empty.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
}
