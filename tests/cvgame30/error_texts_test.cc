#include "cvgame30/error_texts.h"

#include <string>

#include "cvgame30/mygame_row_state.h"
#include "gtest/gtest.h"

namespace {

// A program that did not start: the way on names only what the user can do
// where the text is read. No window of the program sets the runner (a value
// of the deployment), so no text asks the user to set it; a patch missing
// from the download folder is downloaded again, so its start is never told.
TEST(StartFailureTextTest, RunnerTextsAskOnlyForWhatTheUserCanDo) {
  const struct {
    const char* name;
    ProgramRole role;
    StartFailure failure;
    std::string text;
  } kCases[] = {
      {"a game without a runner", ProgramRole::kGame, StartFailure::kNoRunner,
       "启动游戏失败：/g/game.exe 是Windows程序，本客户端没有设置运行Windows程序的程序"
       "（如Wine）。\n请点击主窗口上方的“客服”联系客服。"},
      {"an installer without a runner", ProgramRole::kInstaller, StartFailure::kNoRunner,
       "安装程序无法启动：game.exe 是Windows程序，本客户端没有设置运行Windows程序的程序"
       "（如Wine）。\n请点击主窗口上方的“客服”联系客服。"},
      {"a patch with a runner that is gone", ProgramRole::kPatch,
       StartFailure::kRunnerUnusable,
       "更新程序无法启动：运行Windows程序的程序 /opt/wine 不存在或不能运行。\n"
       "请确认它已安装并可以运行后，在“我的游戏”中点击该游戏的“更新游戏”重新更新。"},
      {"an installer with a runner that is gone", ProgramRole::kInstaller,
       StartFailure::kRunnerUnusable,
       "安装程序无法启动：运行Windows程序的程序 /opt/wine 不存在或不能运行。\n"
       "请确认它已安装并可以运行后，在游戏库中点击该游戏的“下载”重新安装。"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartResult start;
    start.failure = c.failure;
    start.runner = "/opt/wine";
    EXPECT_EQ(c.text, StartFailureText(c.role, start, "/g/game.exe").toStdString());
  }
  // No text names the runner's value, nor a "更新" the row does not show.
  for (ProgramRole role :
       {ProgramRole::kGame, ProgramRole::kInstaller, ProgramRole::kPatch}) {
    for (StartFailure failure :
         {StartFailure::kFileMissing, StartFailure::kNoRunner,
          StartFailure::kRunnerUnusable, StartFailure::kNotPermitted,
          StartFailure::kNotAProgram, StartFailure::kNoResources,
          StartFailure::kSystemError, StartFailure::kLookProgramFailed}) {
      StartResult start;
      start.failure = failure;
      start.runner = "/opt/wine";
      const QString text = StartFailureText(role, start, "/g/game.exe");
      SCOPED_TRACE(text.toStdString());
      EXPECT_FALSE(text.contains("Runner"));
      EXPECT_FALSE(text.contains("“更新”"));
    }
  }
}

// A download that is gone: the library's "下载" for a game not installed,
// the row's "更新游戏" for an installed game's update (its "下载" is
// disabled).
TEST(P2spErrorTextTest, AGoneDownloadNamesBothWaysToDownloadAgain) {
  EXPECT_EQ(
      "这个下载任务已不存在，请在游戏库中点击该游戏的“下载”重新下载（已安装游戏的更新请在"
      "“我的游戏”中点击该游戏的“更新游戏”）。",
      P2spErrorText(p2sp::p2sp_err_no_download, true).toStdString());
}

// A new download whose add failed on its file or folder is dropped: its
// sentence says what failed and what to do, that no download was made, and
// how to download again; nothing in it speaks of a pause or of continuing.
// The sentence of the same error for a download that was stopped still says
// it was paused.
TEST(P2spErrorTextTest, AFailedAddNamesTheCauseAndTheWayToDownloadAgain) {
  const struct Case {
    p2sp::p2sp_error err;
    const char* cause;
  } cases[] = {
      {p2sp::p2sp_err_save_dir_lost, "下载目录已不存在"},
      {p2sp::p2sp_err_save_dir_not_writable, "下载目录无法写入"},
      {p2sp::p2sp_err_save_dir_io_error, "磁盘读写出错"},
      {p2sp::p2sp_err_file_in_use, "正被其他程序使用"},
      {p2sp::p2sp_err_file_too_large, "FAT32 格式的磁盘不能保存超过 4 GB 的文件"},
      {p2sp::p2sp_err_too_many_open_files, "打开的文件过多"},
      {p2sp::p2sp_err_out_of_memory, "系统内存不足"},
      {p2sp::p2sp_err_path_link_loop, "循环的符号链接"},
  };
  const std::string again =
      "在游戏库中点击该游戏的“下载”重新下载（已安装游戏的更新请在“我的游戏”中点击该游戏的"
      "“更新游戏”）。";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.err));
    const std::string text =
        P2spAddFailureText(c.err, FolderLook::kWritable).toStdString();
    EXPECT_NE(std::string::npos, text.find(c.cause)) << text;
    EXPECT_NE(std::string::npos, text.find("，下载任务没有建立。请")) << text;
    EXPECT_EQ(again, text.substr(text.size() - again.size())) << text;
    EXPECT_EQ(std::string::npos, text.find("暂停")) << text;
    EXPECT_EQ(std::string::npos, text.find("继续")) << text;
    EXPECT_NE(
        std::string::npos,
        P2spErrorText(c.err, FolderLook::kWritable).toStdString().find("下载已暂停"));
  }
  EXPECT_EQ(
      "客户端打开的文件数已达上限（或系统中打开的文件过多），"
      "无法打开下载所需的文件或连接，下载任务没有建立。"
      "请重新启动客户端（仍出现时提高每个程序可打开的文件数上限 ulimit -n "
      "或关闭一些程序）"
      "后在游戏库中点击该游戏的“下载”重新下载"
      "（已安装游戏的更新请在“我的游戏”中点击该游戏的“更新游戏”）。",
      P2spAddFailureText(p2sp::p2sp_err_too_many_open_files, FolderLook::kWritable)
          .toStdString());
  // Other errors read as they always do.
  EXPECT_EQ(P2spErrorText(p2sp::p2sp_err_seed_download, FolderLook::kWritable),
            P2spAddFailureText(p2sp::p2sp_err_seed_download, FolderLook::kWritable));
}

// No descriptor left is most often the program's own limit (EMFILE), which
// closing other programs does not raise: the texts of a stopped and of a
// dropped download, and of a start that could not connect for the
// catalogue, name first the restart that frees the program's descriptors,
// then the limit to raise, and the other programs last (a system out of
// them, ENFILE); a full disk or memory keeps its own remedy. None sends the
// user to the network.
TEST(P2spErrorTextTest, NoDescriptorLeftNamesWhatHelps) {
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"stopped", P2spErrorText(p2sp::p2sp_err_too_many_open_files, FolderLook::kWritable)
                      .toStdString()},
      {"add dropped",
       P2spAddFailureText(p2sp::p2sp_err_too_many_open_files, FolderLook::kWritable)
           .toStdString()},
      {"start", InitializeFailureText(p2sp::p2sp_err_too_many_open_files).toStdString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t restart = c.text.find("重新启动客户端");
    const size_t limit = c.text.find("ulimit -n");
    const size_t others = c.text.find("关闭一些程序");
    ASSERT_NE(std::string::npos, restart) << c.text;
    ASSERT_NE(std::string::npos, limit) << c.text;
    ASSERT_NE(std::string::npos, others) << c.text;
    EXPECT_LT(restart, limit) << c.text;
    EXPECT_LT(limit, others) << c.text;
    EXPECT_NE(std::string::npos, c.text.find("客户端打开的文件数已达上限")) << c.text;
    EXPECT_EQ(std::string::npos, c.text.find("检查网络")) << c.text;
  }
  EXPECT_EQ(
      "客户端打开的文件数已达上限（或系统中打开的文件过多），"
      "无法打开下载所需的文件或连接，下载已暂停。"
      "请重新启动客户端后在“我的游戏”中继续下载；"
      "仍出现时，请提高每个程序可打开的文件数上限（ulimit -n）或关闭一些程序。",
      cases[0].text);
}

// A download stopped because the program's own look program is missing or
// damaged: every text names that program and a new install, whatever the
// folder's look found, and none says the folder does not answer. So does
// the notice of a start that ends for want of its resource file.
TEST(P2spErrorTextTest, ALookProgramMissingIsNamedWithItsRemedyNeverTheFolder) {
  p2sp::download stopped;
  stopped.status_ = p2sp::download_stopped;
  stopped.file_error_ = p2sp::p2sp_err_look_program_missing;
  for (const FolderLook folder :
       {FolderLook::kWritable, FolderLook::kNotWritable, FolderLook::kNoLookProgram}) {
    SCOPED_TRACE(static_cast<int>(folder));
    EXPECT_EQ(LookProgramMissingText(),
              P2spErrorText(p2sp::p2sp_err_look_program_missing, folder));
    EXPECT_EQ(LookProgramMissingText(),
              P2spAddFailureText(p2sp::p2sp_err_look_program_missing, folder));
    EXPECT_EQ(RowLookProgramMissingText(), RowFileErrorText(stopped, folder));
  }
  const std::string text = LookProgramMissingText().toStdString();
  EXPECT_NE(std::string::npos, text.find("quillon_look")) << text;
  EXPECT_NE(std::string::npos, text.find("请重新安装客户端")) << text;
  EXPECT_EQ(std::string::npos, text.find("没有响应")) << text;
  const std::string limit = DescriptorLimitTooLowText(24, 64).toStdString();
  EXPECT_NE(std::string::npos, limit.find("ulimit -n）为 24")) << limit;
  EXPECT_NE(std::string::npos, limit.find("提高到 64 以上")) << limit;
  const std::string resource = ResourceFileMissingText().toStdString();
  EXPECT_NE(std::string::npos, resource.find("resource.rcc")) << resource;
  EXPECT_NE(std::string::npos, resource.find("请重新安装客户端")) << resource;
}

}  // namespace
