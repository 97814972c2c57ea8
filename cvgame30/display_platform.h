// The toolkit platform the desktop program asks for before its QApplication
// exists. In a Wayland session it asks for X11 (xcb, through XWayland): its
// frameless windows move themselves and place their pop-ups and balloons,
// which Wayland clients cannot do. A platform the user chose is kept.
#ifndef CVGAME30_DISPLAY_PLATFORM_H_
#define CVGAME30_DISPLAY_PLATFORM_H_

// Whether to ask for xcb, given the values of QT_QPA_PLATFORM,
// XDG_SESSION_TYPE and WAYLAND_DISPLAY (null or empty: unset): only when no
// platform is chosen and the session is "wayland" or WAYLAND_DISPLAY is set.
bool ShouldUseX11Platform(const char* qpa_platform,
                          const char* session_type,
                          const char* wayland_display);

// Sets QT_QPA_PLATFORM=xcb in this process's environment when
// ShouldUseX11Platform says so. Before the QApplication is made, on the main
// thread.
void PreferX11UnderWayland();

#endif  // CVGAME30_DISPLAY_PLATFORM_H_
