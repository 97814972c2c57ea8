// An icon read from its file when it is first used, not when it is made. The
// program sets its application icon before the application object has
// registered the resource file that holds the image; a plain QIcon reads the
// file at once and would stay empty. GUI thread.
#ifndef CVGAME30_DEFERRED_FILE_ICON_H_
#define CVGAME30_DEFERRED_FILE_ICON_H_

#include <QIcon>
#include <QString>

// The icon of the image file |path| (a resource path may be registered
// later); each use before the file can be read finds an empty icon and tries
// again next time.
QIcon DeferredFileIcon(const QString& path);

#endif  // CVGAME30_DEFERRED_FILE_ICON_H_
