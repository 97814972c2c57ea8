// The start of the program's folder dialogs (the install folder's and the
// settings' 浏览). Qt's dialog reads the folder it starts at, and the path
// the user types, on the GUI thread: a start folder on a share that does
// not answer would hold the window before it shows. So the start is looked
// at first (PathLook, off the GUI thread) and not waited for long. What Qt
// still reads on the GUI thread is told in docs/features.md. GUI thread.
#ifndef CVGAME30_FOLDER_DIALOG_H_
#define CVGAME30_FOLDER_DIALOG_H_

#include <functional>

#include <QString>

class QObject;

// How long a folder dialog waits for the look at its start folder.
constexpr int kFolderChooserStartLookMs = 1000;

// Looks at |folder| and calls |then| once on |context|'s thread, unless
// |context| is gone: with |folder| when the look found a folder there
// within |limit_ms|, else with the process's folder (also for
// an empty |folder|).
void LookForChooserStart(QObject* context,
                         const QString& folder,
                         std::function<void(const QString& start)> then,
                         int limit_ms = kFolderChooserStartLookMs);

#endif  // CVGAME30_FOLDER_DIALOG_H_
