// Screenshots of the program's dialogs and boxes, its login pane, tray menu
// and settings window, and the windows of installs
// (window_screenshots_test_fixture.h): one row of kRows for each window and
// the state it is shown in.
#include "tests/cvgame30/screenshots/window_screenshots_test_fixture.h"

namespace {

// --- Dialogs and boxes -----------------------------------------------------

// In a host that draws the main window's background, as the main window does
// behind the pane.
void LoginPane(WindowScreenshotTest& t) {
  QWidget host;
  host.setObjectName("loginHost");
  host.setAttribute(Qt::WA_StyledBackground);
  host.setFixedSize(1000, 542);
  host.setStyleSheet(
      "QWidget#loginHost{border-image: url(:/img/Resources/img/cvgame_main_bkg.png);}");
  auto* pane = new MainLoginWidget(&host);
  pane->findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane->findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane->findChild<QCheckBox*>("checkBox_autologin")->setChecked(true);
  t.Shoot(&host, "login_pane");
}

// The main window hidden in the tray: every entry enabled.
void TrayMenu(WindowScreenshotTest& t) {
  QWidget hidden_main_window;
  cvSystrayMenu menu(nullptr);
  menu.setMainWindowSource([&] { return &hidden_main_window; });
  menu.popup(QPoint(200, 200));
  t.Shoot(&menu, "tray_menu");
  menu.hide();
}

void InitialisationDialog(WindowScreenshotTest& t) {
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags(), [] { return 2; });
  dialog.setProgress(p2sp::p2sp_err_ok, 3, 7);
  dialog.CheckInitialize();
  t.ShootOnBackground(&dialog, "initialize_dialog", QPoint(450, 10));
}

// The demo's site address, and one too long for its line (elided in the
// middle).
void AboutBox(WindowScreenshotTest& t) {
  QCoreApplication::setApplicationVersion("3.0.1.7");
  const struct {
    const char* shot;
    std::string site;
  } kShots[] = {
      {"about_box", "http://127.0.0.1:57545/pages/event.html"},
      {"about_box_long_link",
       "http://127.0.0.1:57545/publisher/downloads/desktop/latest/index.html"},
  };
  for (const auto& shot : kShots) {
    SetDeploymentValuesSource([site = shot.site] {
      DeploymentValues values = DefaultDeploymentValues();
      values.about_site = site;
      return values;
    });
    AboutWidget box(nullptr, Qt::WindowFlags());
    t.ShootOnBackground(&box, shot.shot, kFrameBackground);
  }
  SetDeploymentValuesSource(nullptr);
}

void NoticeBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_notice", [&] {
    box.ShowMessage("您的文件下载目录不可用，请重新选择保存路径", "提示");
  });
}

void YesNoBox(WindowScreenshotTest& t) {
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_yes_no",
             [&] { box.ShowMessage("确定要删除该任务？", "提示"); });
}

void DiskFullBox(WindowScreenshotTest& t) {
  cvMessageBoxDiskFull box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_disk_full", [&] { box.ShowMessage(); });
}

void LoginEmptyNameBox(WindowScreenshotTest& t) {
  MainLoginWidget pane(nullptr);
  t.ShootBox("login_empty_name_box",
             [&] { pane.findChild<QPushButton*>("pushButton_login")->click(); });
}

void LoginFailureBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("login_failure_box", [&] {
    box.ShowMessage("对不起，您输入的用户名或密码有误，请重新输入。", "登陆失败");
  });
}

// The box of a folder the engine cannot create files in.
void FolderNotWritableBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  cvMessagebox box(nullptr, {});
  t.ShootBox("message_box_folder_not_writable", [&] {
    box.ShowMessage(P2spErrorText(p2sp::p2sp_err_file_create, false), "提示");
  });
}

// The boxes of a start that ends because the catalogue did not come, because
// the program had no descriptor left to fetch it, and because the engine
// library is missing.
void StartFailureBoxes(WindowScreenshotTest& t) {
  const struct {
    const char* shot;
    p2sp::p2sp_error error;
  } kShots[] = {
      {"message_box_start_server_away", p2sp::p2sp_err_config_xml},
      {"message_box_start_too_many_open_files", p2sp::p2sp_err_too_many_open_files},
      {"message_box_start_engine_missing", p2sp::p2sp_err_engine_missing},
  };
  for (const auto& shot : kShots) {
    cvMessagebox box(nullptr, {});
    t.ShootBox(shot.shot, [&] {
      box.ShowMessage(InitializeFailureText(shot.error), QString("Corvina下载器"));
    });
  }
}

// The box of a token launch for a game the root does not know.
void GameLauncherFailureBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  GameLauncher* launcher = t.app()->getGameLauncher();
  ASSERT_NE(nullptr, launcher);
  const std::string text = t.ShootBox("game_launcher_failure_box", [&] {
    EXPECT_FALSE(launcher->LaunchGameWithToken(4, "TOK"));
  });
  EXPECT_EQ(
      "Taldrune游戏启动游戏失败：未找到该游戏[4]\n"
      "游戏列表中没有这个游戏，请重新启动客户端后再试。",
      text);
}

// The box of a game whose program is not where the list says.
void GameLauncherProgramMissingBox(WindowScreenshotTest& t) {
  const std::string kProgram = "/home/user/games/Astrevon/astrevon";
  t.fakes().roots().SetUpEachRoot([&](test::FakeRoot* root) {
    p2sp::game game = test::GameRecord(2801, p2sp::local_playable);
    game.exe_path_ = base::UTF8ToUTF16(kProgram);
    root->SetGame(game);
  });
  ASSERT_TRUE(t.fakes().Init());
  const std::string text = t.ShootBox("game_launcher_program_missing_box",
                                      [&] { EXPECT_TRUE(t.app()->LaunchGame(2801)); });
  EXPECT_EQ("启动游戏失败：找不到游戏程序 " + kProgram +
                "\n请在游戏库中点击该游戏的“下载”重新安装。",
            text);
}

// The boxes of a launch and of the settings' Apply, the installer window's
// end and the row of a download stopped for its file, with the look program
// removed from the program folder: each names it (the row in its tip) and a
// new install of the client.
void LookProgramMissing(WindowScreenshotTest& t) {
  const std::string kProgram = "/home/user/games/Astrevon/astrevon";
  t.fakes().roots().SetUpEachRoot([&](test::FakeRoot* root) {
    p2sp::game game = test::GameRecord(2801, p2sp::local_playable);
    game.exe_path_ = base::UTF8ToUTF16(kProgram);
    root->SetGame(game);
  });
  ASSERT_TRUE(t.fakes().Init());
  const std::string look =
      ProgramFolder().toStdString() + "/" + platform::kLookProgramName;
  ASSERT_EQ(0, unlink(look.c_str()));
  test::ScopedLookProgram missing(look);
  const std::string cause = LookProgramMissingText().toStdString();
  EXPECT_EQ("启动游戏失败：" + cause,
            t.ShootBox("game_launcher_look_program_missing_box",
                       [&] { EXPECT_TRUE(t.app()->LaunchGame(2801)); }));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  EXPECT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  EXPECT_EQ(cause, t.ShootBox("config_window_look_program_missing_box", [&] {
    window.clickApplyButton();
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  }));
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget installer(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoLookProgram;
  installer.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("游戏安装失败！\n") + LookProgramMissingText(),
            installer.findChild<QLabel*>("label_content")->text());
  t.ShootOnBackground(&installer, "installer_window_look_program_missing",
                      kFrameBackground);
  installer.StopWorker();
  // A download stopped for its file: its row cannot tell a full disk.
  test::ScopedTempFolder downloads;
  t.root()->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  p2sp::download full = test::ShownDownload(2, 4, p2sp::download_stopped);
  full.speed_.download_speed_ = 0;
  full.progress_.verified_ = full.size_ / 3;
  full.file_error_ = p2sp::p2sp_err_file_create;
  p2sp::task_downloading package;
  package.save_path_ = base::UTF8ToUTF16(downloads.path() + "/");
  full.packages_[0] = package;
  t.root()->SetDownload(full);
  RowColumn column({4});
  EXPECT_TRUE(column.Refresh());
  QLabel* full_text = column.row(0)->findChild<QLabel*>("label_dlspeed");
  EXPECT_TRUE(QTest::qWaitFor(
      [full_text] { return full_text->text() == QString("客户端辅助程序缺失…"); },
      test::kWaitMs))
      << full_text->text().toStdString();
  EXPECT_EQ(LookProgramMissingText(), full_text->toolTip());
  EXPECT_TRUE(column.Refresh());
  t.Shoot(column.host(), "mygame_row_look_program_missing");
}

// The notice of a login that could not reach the account server.
void LoginServerUnreachableNotice(WindowScreenshotTest& t) {
  MainLoginWidget pane(nullptr);
  pane.findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane.findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane.findChild<QPushButton*>("pushButton_login")->click();
  test::ModalDriver driver;
  std::string text;
  driver.RunWhenModal([&](QWidget* box) {
    if (auto* content = box->findChild<QLabel*>("label_content"))
      text = content->text().toStdString();
    t.ShootOnBackground(box, "login_server_unreachable_box", kFrameBackground);
    test::PressKey(box, Qt::Key_Escape);
  });
  emit cvgameAppDelegate::instance()->sig_login_onerror(0, au::au_connect_failed, 0);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(0u, driver.pending());
  EXPECT_EQ(0u, text.rfind("无法连接账号服务器", 0)) << text;
}

// With limits and the disk space line.
void ConfigWindow(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  ASSERT_TRUE(test::WriteFile(SettingsFilePath().toStdString(),
                              "[settings]\nmax_download=512\nmax_upload=0\npath=" +
                                  t.fakes().download_root() + "CRVN/\n"));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  ASSERT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  const QString disk_space = window.findChild<QLabel*>("label_disk_space")->text();
  EXPECT_TRUE(disk_space.startsWith("当前磁盘剩余空间：")) << disk_space.toStdString();
  EXPECT_TRUE(window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->isChecked());
  EXPECT_EQ(512, window.findChild<QSpinBox*>("spinBox_maxdownloadspeed")->value());
  t.ShootOnBackground(&window, "config_window", QPoint(300, 10));
}

// While the look at the stored folder is out (on a share that does not
// answer): the disk-space line says it is being read.
void ConfigWindowReadingDiskSpace(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.backing() + "/downloads/.keep", ""));
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kPath,
                             QString::fromStdString(share.mount_point() + "/downloads")));
  ASSERT_TRUE(share.Block());
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  t.ShootOnBackground(&window, "config_window_reading_disk_space", QPoint(300, 10));
  EXPECT_EQ(QString("正在读取当前磁盘剩余空间…"),
            window.findChild<QLabel*>("label_disk_space")->text());
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
}

// The box of a folder typed in the field that cannot be made for want of
// rights: the wrong-folder text and the cause below it.
void ConfigWindowFolderNotWritableBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  const std::string text = t.ShootBox("config_window_folder_not_writable_box", [&] {
    window.findChild<QLineEdit*>("lineEdit_savepath")
        ->setText(QStringLiteral("/sys/kernel/quillon_downloads"));
    window.lineedit_savepath_change_editingFinished();
    // The box comes once the look at the folder answered.
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  });
  EXPECT_EQ(
      "您输入的地址有误，请重新输入！\n"
      "所选目录没有写入权限（只读或属于其他用户），请选择其他目录！",
      text);
}

// The box of an Apply whose settings file refuses the values: the file is
// named, and the window stays open.
void ConfigWindowSettingsNotSavedBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  ASSERT_TRUE(
      test::WriteFile(SettingsFilePath().toStdString(), "[settings]\nmax_download=0\n"));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  test::ReadOnlyPath read_only(SettingsFilePath().toStdString());
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->setChecked(true);
  const std::string text = t.ShootBox("config_window_settings_not_saved_box", [&] {
    window.clickApplyButton();
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  });
  EXPECT_EQ(SettingsNotSavedText(QStringList{SettingsFilePath()}).toStdString(), text);
}

// --- Installing ---------------------------------------------------------------

p2sp::task_downloading Patch(const std::string& md5) {
  p2sp::task_downloading package;
  package.gid_ = 16;
  package.md5_ = md5;
  package.type_ = 3;
  return package;
}

// The second of three patches.
void InstallerWindowPatching(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(16, p2sp::local_need_upgrade, u"星海传说"));
  p2sp::download download = test::DownloadRecord(3, 16, p2sp::download_completed);
  download.packages_ = {{0, Patch("a")}, {1, Patch("b")}, {2, Patch("c")}};
  t.root()->SetDownload(download);
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  window.slot_ThreadUpdateUIForPatch(3, 1);
  window.slot_UpdateProgressUI(3, 0);
  EXPECT_EQ(QString("正在更新《星海传说》...2/3"),
            window.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(33, window.findChild<QProgressBar*>()->value());
  t.ShootOnBackground(&window, "installer_window_patching", kFrameBackground);
  window.StopWorker();
}

// An extraction held half-way, then let end.
void ExtractionHalfWayAndDone(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  std::mutex mutex;
  std::condition_variable changed;
  bool finish = false;
  const auto let_finish = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
    changed.notify_all();
  };
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [&](const base::char16*, const base::char16*, IExtractNotifer* notifier,
          const std::atomic<bool>&) {
        notifier->SetTotalSize(4);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        notifier->SetCompletedSize(2);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finish; });
        return ExtractResult::kDone;
      },
      [] { return 31; });
  test::WhenModal([&](QWidget*) {
    auto* bar = dialog.findChild<QProgressBar*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == 50; }, test::kWaitMs));
    dialog.UITimerOut();
    t.ShootOnBackground(&dialog, "extraction_dialog_half_way", kFrameBackground);
    let_finish();
    auto* confirm = dialog.findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, test::kWaitMs));
    t.ShootOnBackground(&dialog, "extraction_dialog_done", kFrameBackground);
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  EXPECT_TRUE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  let_finish();
}

// A failed extraction: failed in the title, the bar where it stopped, the
// cause; then the installer window's outcomes with their causes.
void ExtractionAndInstallFailed(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [](const base::char16*, const base::char16*, IExtractNotifer* notifier,
         const std::atomic<bool>&) {
        notifier->SetTotalSize(100);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        notifier->SetCompletedSize(37);
        return ExtractResult::kNoSpace;
      },
      [] { return 31; });
  // The failed extraction ends its dialog by itself: the installer window
  // is the one box that tells it.
  test::ModalDeadline deadline;
  EXPECT_FALSE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(37, dialog.findChild<QProgressBar*>()->value());

  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoSpace;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_no_space");
  outcome.end = InstallEnd::kNotInstallable;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_install_failed");
  outcome.end = InstallEnd::kStopped;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_install_stopped");
  outcome.end = InstallEnd::kCancelled;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("安装已取消"), window.findChild<QLabel*>("label_title")->text());
  t.Shoot(&window, "installer_window_install_cancelled");
}

// The one box after an install that found its package damaged.
void DamagedPackageBox(WindowScreenshotTest& t) {
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_damaged_package",
             [&] { box.ShowMessage(DamagedPackageQuestion(), "安装失败"); });
}

// The folder dialog of an install: Qt's own, in Chinese, naming the game.
void InstallFolderDialog(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::ScopedTempFolder disk;
  for (const char* folder : {"CRVN", "游戏", "games"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(disk.Child(folder))));
  QString title, look_in, file_name, choose;
  test::WhenModal([&](QWidget* dialog) {
    title = dialog->windowTitle();
    look_in = dialog->findChild<QLabel*>("lookInLabel")->text();
    file_name = dialog->findChild<QLabel*>("fileNameLabel")->text();
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      choose += button->text() + "|";
    t.Shoot(dialog, "install_folder_dialog");
    test::PressKey(dialog, Qt::Key_Escape);
  });
  EXPECT_EQ(QString(),
            ChooseInstallFolder(SavePathCaption("星海传说"),
                                QString::fromStdString(disk.path()), "星海传说"));
  EXPECT_EQ(QString("请选择解压缩路径：《星海传说》"), title);
  EXPECT_EQ(QString("查找范围："), look_in);
  EXPECT_EQ(QString("将《星海传说》安装到："), file_name);
  EXPECT_TRUE(choose.contains("取消")) << choose.toStdString();
}

// An install whose extraction stopped for want of space: the installer
// window's bar where the extraction stopped, the cause and the way on.
void InstallFailedPartWay(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  InstallerWindowSettings settings = DefaultInstallerWindowSettings();
  settings.extract = [](const base::char16*, const base::char16*,
                        IExtractNotifer* notifier, const std::atomic<bool>&) {
    notifier->SetTotalSize(100);
    notifier->SetCompletedSize(37);
    return ExtractResult::kNoSpace;
  };
  settings.second_clock = [] { return 31; };
  GameInstallerWidget window(nullptr, Qt::WindowFlags(), settings);
  window.show();
  test::WhenModal([&](QWidget* dialog) {
    auto* confirm = dialog->findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, test::kWaitMs));
    test::ClickButton(dialog, "pushButton_confirm");
  });
  window.slot_WantUnZipFile("/home/user/CRVN/g5_full_1.0.0.zip",
                            "/home/user/games/星海传说");
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoSpace;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(37, window.findChild<QProgressBar*>()->value());
  t.ShootOnBackground(&window, "installer_window_failed_part_way", kFrameBackground);
  window.StopWorker();
}

// A Windows installer with no runner set: the sentence that says so, and
// the customer service (no window of the program sets the runner).
void InstallerWithoutRunner(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNotStarted;
  outcome.program = "/home/user/CRVN/g5_setup_1.0.0.exe";
  outcome.start.failure = StartFailure::kNoRunner;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("游戏安装失败！\n安装程序无法启动：g5_setup_1.0.0.exe "
                    "是Windows程序，本客户端没有设置运行Windows程序的程序（如Wine）。\n"
                    "请点击主窗口上方的“客服”联系客服。"),
            window.findChild<QLabel*>("label_content")->text());
  t.ShootOnBackground(&window, "installer_window_no_runner", kFrameBackground);
  window.StopWorker();
}

// An install left to the game's own setup (an extracted archive's, the
// one an installer opened before it exited 0, or the one the patcher of an
// archive without a setup left), and one whose patcher failed without the
// game: what to do, and where; what went wrong, and how it ended.
void InstallerHandInstallAndNotInstalled(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"剑影江湖"));
  t.root()->SetGame(test::GameRecord(2801, p2sp::local_not_installed, u"Astrevon"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.folder = "/home/user/games/剑影江湖";
  outcome.setup = "JianYing/setup.exe";
  outcome.extracted = true;
  window.findChild<QProgressBar*>()->setValue(100);
  window.slot_ThreadGameInstallFinish(5, true, outcome);
  EXPECT_EQ(
      QString("游戏解压完成，请手动安装游戏！\n游戏已解压到：/home/user/games/剑影江湖\n"
              "请运行其中的安装程序：JianYing/setup.exe"),
      window.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(QString("解压完成"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_hand_install", kFrameBackground);
  // An installer that exited 0 and left the install to the setup it opened.
  outcome = InstallOutcome();
  outcome.folder = "/home/user/下载";
  outcome.setup = "g5_full_1.0.exe";
  outcome.installer_ended = true;
  window.slot_ThreadGameInstallFinish(5, true, outcome);
  EXPECT_EQ(QString("安装未完成"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_installer_ended", kFrameBackground);
  // The patcher of an archive with no setup of its own exited 0.
  outcome.folder = "/home/user/games/Astrevon";
  outcome.setup = "AstrevonOL/patcher/patcher.exe";
  outcome.extracted = true;
  window.slot_ThreadGameInstallFinish(2801, true, outcome);
  t.ShootOnBackground(&window, "installer_window_patcher_ended", kFrameBackground);
  outcome = InstallOutcome();
  outcome.end = InstallEnd::kNotInstalled;
  outcome.program = "/home/user/games/Astrevon/AstrevonOL/patcher/patcher.exe";
  outcome.wait_status = 2 << 8;
  window.findChild<QProgressBar*>()->setValue(0);
  window.slot_ThreadGameInstallFinish(2801, false, outcome);
  t.ShootOnBackground(&window, "installer_window_not_installed", kFrameBackground);
  window.StopWorker();
}

// The row of a game extracted for its own setup: waiting for the setup, its
// start button (which opens the folder) enabled.
void MygameRowAwaitingInstaller(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::ShownGame(5, p2sp::local_not_installed, "剑影江湖"));
  p2sp::download completed = test::ShownDownload(6, 5, p2sp::download_completed);
  completed.progress_.verified_ = completed.size_;
  completed.speed_.download_speed_ = 0;
  completed.packages_[0].md5_ = "full";
  completed.packages_[0].filename_ = u"g5_full_1.0.zip";
  root->SetDownload(completed);
  // The record's folder is there: the app's watch drops a record whose
  // folder is gone, which a slow machine's watch may do before the refresh.
  test::ScopedTempFolder games;
  const std::string folder = games.Child("剑影江湖");
  ASSERT_TRUE(test::WriteFileMakingFolders(folder + "/JianYing/setup.exe", ""));
  ASSERT_TRUE(ProgramHandInstalls()->Remember({5, "full", folder, "JianYing/setup.exe"}));
  RowColumn column({5});
  EXPECT_TRUE(column.Refresh());
  EXPECT_EQ(QString("等待安装程序"),
            column.row(0)->findChild<QLabel*>("label_waiting")->text());
  EXPECT_TRUE(column.row(0)->findChild<QPushButton*>("btn_start")->isEnabled());
  t.Shoot(column.host(), "mygame_row_awaiting_installer");
}

// The way on of an install that ended without the game, as the game's row
// offers it: "更新游戏" for an installed game whose update is a full package,
// a new extraction (and the earlier folder) for a row waiting for the game's
// own setup whose folder question was cancelled, the installer again (and
// its folder) for a row waiting for the setup its installer opened.
void InstallerWayOnByTheRow(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::GameRecord(5, p2sp::local_need_upgrade, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  // The end shows at once; its way on follows the game's recheck.
  const auto content = [&window](const QString& wanted) {
    (void)QTest::qWaitFor(
        [&] {
          return window.findChild<QLabel*>("label_content")->text().contains(wanted);
        },
        test::kWaitMs);
    return window.findChild<QLabel*>("label_content")->text();
  };
  InstallOutcome outcome;
  outcome.end = InstallEnd::kCancelled;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  const QString update_again(
      "没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“更新游戏”重新安装。");
  EXPECT_EQ(update_again, content(update_again));
  t.ShootOnBackground(&window, "installer_window_update_cancelled", kFrameBackground);

  root->SetGame(test::GameRecord(6, p2sp::local_not_installed, u"剑影江湖"));
  p2sp::download completed = test::ShownDownload(7, 6, p2sp::download_completed);
  completed.packages_[0].md5_ = "full";
  completed.packages_[0].filename_ = u"g6_full_1.0.zip";
  root->SetDownload(completed);
  // The record's folder is there (see MygameRowAwaitingInstaller).
  test::ScopedTempFolder games;
  const std::string folder = games.Child("剑影江湖");
  ASSERT_TRUE(test::WriteFileMakingFolders(folder + "/JianYing/setup.exe", ""));
  ASSERT_TRUE(ProgramHandInstalls()->Remember({6, "full", folder, "JianYing/setup.exe"}));
  window.slot_ThreadGameInstallFinish(6, false, outcome);
  const QString extract_again(
      "没有选择安装目录，安装已取消。可在游戏库中点击该游戏的“下载”重新解压。"
      "之前解压的游戏仍在原目录中，在“我的游戏”中点击该游戏的开始按钮即可打开。");
  EXPECT_EQ(extract_again, content(extract_again));
  t.ShootOnBackground(&window, "installer_window_extract_again_cancelled",
                      kFrameBackground);

  root->SetGame(test::GameRecord(8, p2sp::local_not_installed, u"风云天下"));
  completed = test::ShownDownload(9, 8, p2sp::download_completed);
  completed.packages_[0].md5_ = "setup";
  completed.packages_[0].filename_ = u"g8_setup_1.0.exe";
  root->SetDownload(completed);
  const std::string downloads = games.Child("下载");
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/g8_setup_1.0.exe", ""));
  ASSERT_TRUE(
      ProgramHandInstalls()->Remember({8, "setup", downloads, "g8_setup_1.0.exe"}));
  outcome.end = InstallEnd::kNotInstalled;
  outcome.program = QString::fromStdString(downloads + "/g8_setup_1.0.exe");
  outcome.wait_status = 2 << 8;
  window.slot_ThreadGameInstallFinish(8, false, outcome);
  const QString installer_again("在游戏库中点击该游戏的“下载”重新运行安装程序。");
  EXPECT_TRUE(content(installer_again).contains(installer_again));
  t.ShootOnBackground(&window, "installer_window_installer_again", kFrameBackground);
  window.StopWorker();
}

// A package or a patch that left the download folder is downloaded again;
// one still missing after that names what the game's row offers: for an
// installed game, a restart and its "更新游戏".
void InstallerPackageMissing(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  root->SetAddTaskAnswer(5, 41, p2sp::p2sp_err_ok);
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kPackageMissing;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("正在重新下载"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_downloading_again", kFrameBackground);
  // A patch whose download again came back without it: the application
  // object does not download it once more.
  window.findChild<QLabel*>("label_content")
      ->setText(PatchFinishText(false) + '\n' + PackageStillMissingText(true));
  window.findChild<QLabel*>("label_title")->setText(PatchEndTitle(false));
  t.ShootOnBackground(&window, "installer_window_update_still_missing", kFrameBackground);
  window.StopWorker();
}

// The notice of a chosen folder without room: what the install needs and
// what the disk has.
void LowSpaceBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_low_space", [&] {
    box.ShowMessage(
        LowSpaceText("当前磁盘空间不足，请选择其他磁盘分区", 3ull << 30, 1288490188),
        "提示");
  });
}

const Row kRows[] = {
    {"InitialisationDialog", Setting::kStyled, InitialisationDialog},
    {"NoticeBox", Setting::kStyled, NoticeBox},
    {"YesNoBox", Setting::kStyled, YesNoBox},
    {"DamagedPackageBox", Setting::kStyled, DamagedPackageBox},
    {"DiskFullBox", Setting::kStyled, DiskFullBox},
    {"AboutBox", Setting::kStyled, AboutBox},
    {"LoginPane", Setting::kStyled, LoginPane},
    {"LoginEmptyNameBox", Setting::kStyled, LoginEmptyNameBox},
    {"LoginFailureBox", Setting::kStyled, LoginFailureBox},
    {"LoginServerUnreachableNotice", Setting::kStyled, LoginServerUnreachableNotice},
    {"TrayMenu", Setting::kStyled, TrayMenu},
    {"ConfigWindow", Setting::kApp, ConfigWindow},
    {"ConfigWindowReadingDiskSpace", Setting::kApp, ConfigWindowReadingDiskSpace},
    {"ConfigWindowFolderNotWritableBox", Setting::kApp, ConfigWindowFolderNotWritableBox},
    {"ConfigWindowSettingsNotSavedBox", Setting::kApp, ConfigWindowSettingsNotSavedBox},
    {"GameLauncherFailureBox", Setting::kApp, GameLauncherFailureBox},
    {"GameLauncherProgramMissingBox", Setting::kApp, GameLauncherProgramMissingBox},
    {"FolderNotWritableBox", Setting::kApp, FolderNotWritableBox},
    {"StartFailureBoxes", Setting::kStyled, StartFailureBoxes},
    {"LookProgramMissing", Setting::kApp, LookProgramMissing},
    {"InstallerWindowPatching", Setting::kApp, InstallerWindowPatching},
    {"ExtractionHalfWayAndDone", Setting::kApp, ExtractionHalfWayAndDone},
    {"ExtractionAndInstallFailed", Setting::kApp, ExtractionAndInstallFailed},
    {"InstallFolderDialog", Setting::kApp, InstallFolderDialog},
    {"InstallFailedPartWay", Setting::kApp, InstallFailedPartWay},
    {"InstallerWithoutRunner", Setting::kApp, InstallerWithoutRunner},
    {"InstallerHandInstallAndNotInstalled", Setting::kApp,
     InstallerHandInstallAndNotInstalled},
    {"MygameRowAwaitingInstaller", Setting::kApp, MygameRowAwaitingInstaller},
    {"InstallerWayOnByTheRow", Setting::kApp, InstallerWayOnByTheRow},
    {"InstallerPackageMissing", Setting::kApp, InstallerPackageMissing},
    {"LowSpaceBox", Setting::kStyled, LowSpaceBox},
};

TEST_P(WindowScreenshotTest, Shows) {
  GetParam().show(*this);
}

INSTANTIATE_TEST_SUITE_P(Windows,
                         WindowScreenshotTest,
                         testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
