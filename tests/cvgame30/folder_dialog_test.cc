// The program's folder dialogs (cvgame30/folder_dialog.h) as the settings'
// 浏览 and the install's folder question ask them: Qt's own dialog, folders
// only, answering the folder chosen (empty when cancelled); each dialog's
// end lets go of its file system model, which goes once its thread has read
// what it was asked. The same beside a share that stops answering is
// tested in hung_share_folders_test.cc.
#include "cvgame30/folder_dialog.h"

#include <functional>

#include <QDir>
#include <QFileDialog>
#include <QTest>

#include "cvgame30/config_window.h"
#include "cvgame30/installer_window.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/test_support.h"

namespace {

TEST(FolderDialogTest, TheChoosersAnswerTheFolderChosenAndTheirModelsGo) {
  test::ModalDeadline deadline;
  test::ScopedTempFolder disk;
  const QString root = QString::fromStdString(disk.path());
  ASSERT_TRUE(QDir().mkpath(root + "/chosen"));
  const struct {
    const char* name;
    std::function<QString()> choose;
    QString title;
  } kCases[] = {
      {"the settings' 浏览",
       [&] {
         return DefaultConfigWindowServices().choose_folder(
             nullptr, QString("请选择保存路径"), root);
       },
       QString("请选择保存路径")},
      {"the install folder question",
       [&] {
         return ChooseInstallFolder(QString("请选择解压缩路径"), root, QString("星海"));
       },
       QString("请选择解压缩路径")},
  };
  for (const auto& c : kCases) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : ", chosen"));
      test::ModalDriver driver;
      driver.RunWhenModal([&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(c.title, dialog->windowTitle());
        EXPECT_EQ(QFileDialog::Directory, dialog->fileMode());
        EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(QDir(root), dialog->directory());
        if (cancel) {
          dialog->reject();
          return;
        }
        test::ChooseInFolderDialog(dialog, "chosen");
      });
      EXPECT_EQ(cancel ? QString() : root + "/chosen", c.choose());
      EXPECT_EQ(0u, driver.pending());
      EXPECT_TRUE(QTest::qWaitFor([] { return FolderModelsKept() == 0; }, test::kWaitMs));
    }
  }
}

}  // namespace
