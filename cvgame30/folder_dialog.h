// The program's folder dialogs (the install folder's and the settings' 浏览):
// their start, their set-up and run, and their end. Qt's dialog reads the
// folder it starts at, and the path the user types, on the GUI thread: a
// start folder on a share that does not answer would hold the window before
// it shows. So the start is looked at first (PathLook, off the GUI thread)
// and not waited for long. The dialog's file system model reads the entries
// of the folder shown on a thread of its own, and its end waits for that
// thread: a share mounted in that folder that does not answer holds the
// thread, so the dialog's end lets go of its model instead of ending it.
// What Qt still reads on the GUI thread is told in docs/features.md. GUI
// thread.
#ifndef CVGAME30_FOLDER_DIALOG_H_
#define CVGAME30_FOLDER_DIALOG_H_

#include <functional>

#include <QFileDialog>
#include <QString>

class QObject;
class QWidget;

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

// Qt's folder dialog, whose end takes its file system model out of it and
// does not wait for that model's thread. The model is kept, with the thread,
// until the thread has read everything asked of it (it reads in turn: once
// it read an empty folder of the program's, asked last), then deleted; a
// share that does not answer keeps it until the share answers, or for good:
// the process's end does not wait for it either.
class FolderDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  ~FolderDialog() override;
};

// How a folder dialog's answer is read.
enum class FolderAnswer {
  // The first of QFileDialog::selectedFiles.
  kSelectedFile,
  // The first of QFileDialog::selectedUrls, the dialog told that it offers
  // "file" URLs alone: its local path, or the URL as text when not local.
  kSelectedFileUrl,
};

// What a folder dialog shows beside its caption and start folder.
struct FolderDialogLook {
  // The dialog's object name; none when empty.
  QString object_name;
  // The label beside the folder's name; Qt's own when empty.
  QString name_label;
};

// Runs a FolderDialog on |parent| titled |caption| at |start|: Qt's own
// dialog (never the desktop's), folders only, modal. The folder chosen, read
// as |answer| says; empty when cancelled.
QString ChooseFolderInDialog(QWidget* parent,
                             const QString& caption,
                             const QString& start,
                             const FolderDialogLook& look,
                             FolderAnswer answer);

// The models of ended dialogs not deleted yet. For tests.
int FolderModelsKept();

#endif  // CVGAME30_FOLDER_DIALOG_H_
