#include "cvgame30/folder_dialog.h"

#include <memory>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "cvgame30/path_look.h"

namespace {

// The models let go of and not deleted yet; held from a global that never
// ends, so that a leak check at the process's end finds them held.
std::set<QFileSystemModel*>& KeptModels() {
  static auto* kept = new std::set<QFileSystemModel*>;
  return *kept;
}

// An empty hidden folder of the program's in the temporary folder, made at
// the first call and removed at the process's end; empty when it cannot be
// made.
QString EmptyFolder() {
  static QTemporaryDir folder(QDir::tempPath() + "/.quillon-empty-XXXXXX");
  return folder.isValid() ? QDir::cleanPath(folder.path()) : QString();
}

// Has |model|'s thread read the empty folder, after whatever it was asked
// before, and deletes |model| then.
void DeleteOnceRead(QFileSystemModel* model) {
  const QString empty = EmptyFolder();
  if (empty.isEmpty())
    return;
  QObject::connect(model, &QFileSystemModel::directoryLoaded, model,
                   [model, empty](const QString& path) {
                     if (QDir::cleanPath(path) != empty)
                       return;
                     KeptModels().erase(model);
                     model->deleteLater();
                   });
  model->setRootPath(empty);
}

// Takes |model| from its parent, which ends right after, with the views
// that showed it.
void LetGoOfModel(QFileSystemModel* model) {
  model->setParent(nullptr);
  KeptModels().insert(model);
  // A change in a folder it watches would ask its thread for another read.
  model->setOption(QFileSystemModel::DontWatchForChanges, true);
  QTimer::singleShot(0, model, [model] { DeleteOnceRead(model); });
}

}  // namespace

void LookForChooserStart(QObject* context,
                         const QString& folder,
                         std::function<void(const QString& start)> then,
                         int limit_ms) {
  if (folder.isEmpty()) {
    QTimer::singleShot(0, context, [then] { then(QDir::currentPath()); });
    return;
  }
  // The look's answer or the time limit, whichever comes first.
  auto taken = std::make_shared<bool>(false);
  auto take = [taken, then, folder](bool there) {
    if (*taken)
      return;
    *taken = true;
    then(there ? folder : QDir::currentPath());
  };
  PathLookRequest request;
  request.path = QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
                     .toStdString();
  PathLook::Start(request)->WhenAnswered(context, [take](const PathLookAnswer& answer) {
    take(answer.exists && answer.is_directory);
  });
  QTimer::singleShot(limit_ms, context, [take] { take(false); });
}

FolderDialog::~FolderDialog() {
  for (QFileSystemModel* model :
       findChildren<QFileSystemModel*>(QString(), Qt::FindDirectChildrenOnly))
    LetGoOfModel(model);
}

QString ChooseFolderInDialog(QWidget* parent,
                             const QString& caption,
                             const QString& start,
                             const FolderDialogLook& look,
                             FolderAnswer answer) {
  FolderDialog dialog(parent, caption, start);
  if (!look.object_name.isEmpty())
    dialog.setObjectName(look.object_name);
  dialog.setFileMode(QFileDialog::Directory);
  // Both at once: the desktop's dialog (GTK's under a gtk3 platform theme)
  // is left before the folders-only filter is set, on Qt's own dialog.
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  if (answer == FolderAnswer::kSelectedFileUrl)
    dialog.setSupportedSchemes(QStringList(QStringLiteral("file")));
  if (!look.name_label.isEmpty())
    dialog.setLabelText(QFileDialog::FileName, look.name_label);
  if (dialog.exec() != QDialog::Accepted)
    return QString();
  if (answer == FolderAnswer::kSelectedFile)
    return dialog.selectedFiles().value(0);
  const QUrl chosen = dialog.selectedUrls().value(0);
  return chosen.isLocalFile() || chosen.isEmpty() ? chosen.toLocalFile()
                                                  : chosen.toString();
}

int FolderModelsKept() {
  return static_cast<int>(KeptModels().size());
}
