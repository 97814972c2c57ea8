// The desktop's notifications, where a balloon goes when the desktop has no
// tray host: an org.freedesktop.Notifications "Notify" call on the session
// bus, sent without waiting for its answer; when there is no bus or the call
// fails, the message is written to the program's log instead. GUI thread.
#ifndef CVGAME30_DESKTOP_NOTIFICATION_H_
#define CVGAME30_DESKTOP_NOTIFICATION_H_

#include <QString>

// Shows |title| and |message| for about |msecs| (a balloon's time).
void ShowDesktopNotification(const QString& title, const QString& message, int msecs);

#endif  // CVGAME30_DESKTOP_NOTIFICATION_H_
