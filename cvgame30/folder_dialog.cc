#include "cvgame30/folder_dialog.h"

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "cvgame30/path_look.h"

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
