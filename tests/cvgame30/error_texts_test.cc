#include "cvgame30/error_texts.h"

#include <string>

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

}  // namespace
