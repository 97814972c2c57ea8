// "Start with the system" of the settings window: the desktop's autostart
// entry named after the application (QCoreApplication::applicationName),
// which runs the program file with "/silent". Ticked means the entry exists
// with exactly that command. GUI thread.
#ifndef CVGAME30_START_WITH_SYSTEM_H_
#define CVGAME30_START_WITH_SYSTEM_H_

#include <QString>

bool IsStartWithSystemTicked();
// Writes the entry when |ticked|, removes it otherwise; false on failure.
[[nodiscard]] bool SetStartWithSystem(bool ticked);
// The file of the entry.
QString StartWithSystemEntryPath();

#endif  // CVGAME30_START_WITH_SYSTEM_H_
