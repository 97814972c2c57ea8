// The program folder: where Quillon, quillon_look, libzarnith3.so,
// quillon_crash_handoff, cvgame_update and resource.rcc lie, and where the settings file,
// the staged and installed updater are kept. One value for the whole program, by default
// QCoreApplication::applicationDirPath(); tests point it at a temporary copy.
// GUI thread (set once before anything reads it).
#ifndef CVGAME30_PROGRAM_FOLDER_H_
#define CVGAME30_PROGRAM_FOLDER_H_

#include <QString>

// The folder, without a trailing '/'.
QString ProgramFolder();
// Replaces the folder; an empty path goes back to the default.
void SetProgramFolder(const QString& folder);

// Paths inside it.
QString SettingsFilePath();                        // config/cvgame.ini
QString ResourceFilePath();                        // resource.rcc
QString InstalledUpdaterPath();                    // cvgame_update
QString StagedFilePath(const QString& file_name);  // update/<file name>

#endif  // CVGAME30_PROGRAM_FOLDER_H_
