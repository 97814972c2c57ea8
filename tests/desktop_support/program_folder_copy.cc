/*
 * Copies the plain files of the build's folder, without subfolders, then makes the copy the
 * program folder until destruction.
 */
#include "tests/desktop_support/program_folder_copy.h"

#include <QDir>
#include <QFile>

#include "cvgame30/program_folder.h"

namespace test {

ProgramFolderCopy::ProgramFolderCopy() {
  const QDir built(QUILLON_PROGRAM_FOLDER);
  const QString copy = QString::fromStdString(path());
  ok_ = built.exists() && QDir().mkpath(copy);
  // After one failed copy the remaining files are skipped.
  for (const QString& name : built.entryList(QDir::Files))
    ok_ = ok_ && QFile::copy(built.filePath(name), copy + "/" + name);
  if (ok_)
    SetProgramFolder(copy);
}

ProgramFolderCopy::~ProgramFolderCopy() {
  SetProgramFolder(QString());
}

}  // namespace test
