/*
 * Builds the autostart entry anew on each call, so a changed application name reaches the next
 * call; the application object must exist first, because ProgramFile asks it for the program's
 * path.
 */
#include "cvgame30/start_with_system.h"

#include <QCoreApplication>

#include "platform/autostart_entry.h"
#include "platform/folders.h"

namespace {

platform::AutostartEntry Entry() {
  return platform::AutostartEntry(platform::ConfigHome(),
                                  QCoreApplication::applicationName().toStdString());
}

std::string ProgramFile() {
  return QCoreApplication::applicationFilePath().toStdString();
}

}  // namespace

bool IsStartWithSystemTicked() {
  return Entry().IsCurrent(ProgramFile());
}

bool SetStartWithSystem(bool ticked) {
  return ticked ? Entry().Write(ProgramFile()) : Entry().Remove();
}

QString StartWithSystemEntryPath() {
  return QString::fromStdString(Entry().path());
}
