// The game launcher inside the application object with the scripted root and
// the fake account client: the launch table, token launches that start the
// fake program (which records its argument vector and working folder
// exactly), replies nobody asked for, account errors, logouts, the failure
// boxes, hostile tokens and what reaches the debug output.
#include "cvgame30/game_launcher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "platform/code_page.h"
#include "platform/error_codes.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/fake_account_client.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_analytics.h"
#include "tests/support/test_support.h"

namespace {

const char kUser[] = "u@x.com";
const char kDefaultAgent[] = "crvn";

// One start of the fake program: its working folder and argument vector.
struct Start {
  std::string folder;
  std::vector<std::string> argv;
  bool operator==(const Start& other) const {
    return folder == other.folder && argv == other.argv;
  }
};

std::ostream& operator<<(std::ostream& out, const Start& start) {
  out << "{" << start.folder << ":";
  for (const std::string& argument : start.argv)
    out << " [" << argument.size() << " bytes: " << argument.substr(0, 80) << "]";
  return out << "}";
}

// The complete records of the fake program's argument log: the count, the
// folder and the arguments, each ended by a NUL byte. A record still being
// written is left out.
std::vector<Start> ParseStarts(const std::string& bytes) {
  std::vector<Start> starts;
  size_t pos = 0;
  auto field = [&](std::string* out) {
    const size_t end = bytes.find('\0', pos);
    if (end == std::string::npos)
      return false;
    *out = bytes.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  for (;;) {
    std::string count;
    Start start;
    if (!field(&count) || !field(&start.folder))
      return starts;
    for (int i = atoi(count.c_str()); i > 0; --i) {
      std::string argument;
      if (!field(&argument))
        return starts;
      start.argv.push_back(argument);
    }
    starts.push_back(start);
  }
}

std::string Gbk(const std::string& utf8) {
  std::string gbk;
  EXPECT_TRUE(platform::Utf8ToGbk(utf8, &gbk)) << utf8;
  return gbk;
}

std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The application object whose root knows games 1, 4, 5 and 11, each with a
// copy of the fake program as its program (game 11's beyond 260 characters).
class GameLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    programs_ = {{1, MakeProgram("corvina/corvina")},
                 {4, MakeProgram("taldrune/bin/taldrune.exe")},
                 {5, MakeProgram("brannoch/brannoch")},
                 {11, MakeProgram("veskaria/" + std::string(150, 'v') + "/" +
                                  std::string(120, 'w') + "/veskaria.exe")}};
    ASSERT_GT(programs_[11].size(), 300u);
    std::map<p2sp::gid, std::string> programs = programs_;
    // The deployment's values as the program reads them (ScopedRunner sets
    // the runner there).
    fakes_.services().deployment_values = [] { return ReadDeploymentValues(); };
    fakes_.roots().SetUpEachRoot([programs](test::FakeRoot* root) {
      for (const auto& program : programs) {
        p2sp::game game = test::GameRecord(program.first, p2sp::local_playable);
        game.exe_path_ = base::UTF8ToUTF16(program.second);
        root->SetGame(game);
      }
    });
  }

  void Init() {
    cvgameAppDelegate::instance()->setLaunchAnalytics(&analytics_);
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    launcher_ = app_->getGameLauncher();
    ASSERT_NE(nullptr, launcher_);
  }

  // A copy of the fake program at games/|relative|.
  std::string MakeProgram(const std::string& relative) {
    const std::string path = fakes_.folder().Child("games/" + relative);
    EXPECT_TRUE(QDir().mkpath(QString::fromStdString(Folder(path))));
    EXPECT_TRUE(test::WriteFile(path, test::ReadFile(FAKE_PROGRAM)));
    chmod(path.c_str(), 0700);
    return path;
  }

  UserManager* user() { return app_->getUserManager(); }
  test::FakeAccountClient* client() { return fakes_.clients().client(); }

  void LogIn(const QString& name = kUser, const QString& agent = kDefaultAgent) {
    user()->setUserName(name);
    user()->setUserNick(name);
    user()->setUID(77);
    user()->setAgentName(agent);
  }

  // The account server's token reply, delivered on the GUI thread.
  void Reply(au::ErrorCode code, int app_id, const std::string& token) {
    client()->PostToken(code, kUser, app_id, token, 6);
    ASSERT_TRUE(client()->WaitIdle());
    QCoreApplication::sendPostedEvents();
  }

  // Waits for |count| starts of the fake program (more may come), the
  // events processed meanwhile: the launcher looks at the program and
  // starts it off the GUI thread, and goes on when they answer.
  std::vector<Start> WaitForStarts(size_t count) {
    std::vector<Start> starts;
    (void)QTest::qWaitFor(
        [&] {
          starts = ParseStarts(test::ReadFile(argv_log_));
          return starts.size() >= count;
        },
        test::kWaitMs);
    return starts;
  }

  // Waits, the events processed meanwhile, until |driver| has met every box
  // it was told of.
  static bool WaitForBoxes(const test::ModalDriver& driver) {
    return QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs);
  }

  // The token start of |game| as the fake program records it.
  Start TokenStart(p2sp::gid game,
                   const std::string& token,
                   const std::string& name = kUser,
                   const std::string& agent = kDefaultAgent) {
    const std::string& path = programs_[game];
    return {Folder(path),
            {path, "user:" + name + "@sso", "pwd:" + token, "agent:" + agent}};
  }
  Start NormalStart(p2sp::gid game) {
    const std::string& path = programs_[game];
    return {Folder(path), {path}};
  }

  size_t CountDebugLines(const std::string& text) {
    const std::vector<std::string> lines = debug_.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  test::DebugOutput debug_;  // First: outlives every thread that writes to it.
  test::RecordingAnalytics analytics_;
  test::AppWithFakes fakes_;
  const std::string argv_log_ = fakes_.folder().Child("starts");
  test::ScopedEnvironment argv_log_env_{"FAKE_PROGRAM_ARGV_LOG", argv_log_};
  test::ScopedEnvironment line_log_env_{"FAKE_PROGRAM_LOG",
                                        fakes_.folder().Child("lines")};
  std::map<p2sp::gid, std::string> programs_;
  cvgameAppDelegate* app_ = nullptr;
  GameLauncher* launcher_ = nullptr;
  test::ModalDeadline modal_deadline_;
};

TEST_F(GameLauncherTest, IdsFollowTheLaunchTable) {
  Init();
  const struct {
    p2sp::gid game;
    int app_id;
  } kAppIds[] = {{4, 11}, {13, 0}, {1, 0}, {2, 9}, {11, 19}, {2801, 0}, {0, 0}, {-4, 0}};
  for (const auto& c : kAppIds) {
    SCOPED_TRACE(c.game);
    EXPECT_EQ(c.app_id, launcher_->GetAppId(c.game));
  }
  const struct {
    int app_id;
    p2sp::gid game;
  } kGames[] = {{19, 11}, {12, 0}, {0, 1}, {9, 2}, {11, 4}, {14, 7}, {-1, 0}};
  for (const auto& c : kGames) {
    SCOPED_TRACE(c.app_id);
    EXPECT_EQ(c.game, launcher_->GetGameId(c.app_id));
  }
}

// The program gets exactly three arguments in its own folder, with no
// descriptor above 2; game 11's path is longer than 260 characters.
TEST_F(GameLauncherTest, AnAskedTokenStartsTheGameWithThreeArguments) {
  Init();
  LogIn();
  const struct {
    p2sp::gid game;
    int app_id;
  } kCases[] = {{4, 11}, {11, 19}};
  size_t starts = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.game);
    EXPECT_TRUE(app_->LaunchGame(c.game));
    EXPECT_EQ(1, launcher_->PendingTokenRequests(c.app_id));
    Reply(au::au_ok, c.app_id, "TOK");
    EXPECT_EQ(0, launcher_->PendingTokenRequests(c.app_id));
    const std::vector<Start> started = WaitForStarts(++starts);
    ASSERT_EQ(starts, started.size());
    EXPECT_EQ(TokenStart(c.game, "TOK"), started.back());
  }
  const std::string lines = test::ReadFile(fakes_.folder().Child("lines"));
  EXPECT_NE(std::string::npos, lines.find(" fds=0,1,2 ")) << lines;
  EXPECT_EQ(std::string::npos, lines.find(" fds=0,1,2,")) << lines;
}

TEST_F(GameLauncherTest, RepliesNobodyAskedForStartNothing) {
  Init();
  LogIn();
  EXPECT_TRUE(app_->LaunchGame(4));
  const struct {
    const char* name;
    au::ErrorCode code;
    int app_id;
    const char* debug;
  } kCases[] = {
      {"refused, answering the request", au::au_refused, 11,
       "GameLauncher::slot_login_ontoken ErrorCode： 10"},
      {"for the answered request", au::au_ok, 11,
       "GameLauncher::slot_login_ontoken unasked aid: 11"},
      {"for no game", au::au_ok, 12,
       "GameLauncher::slot_login_ontoken Unkown game_id: 0 aid: 12"},
      {"for application id 0", au::au_ok, 0,
       "GameLauncher::slot_login_ontoken unasked aid: 0"},
      {"for a game not asked for", au::au_ok, 19,
       "GameLauncher::slot_login_ontoken unasked aid: 19"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply(c.code, c.app_id, "TOK");
    EXPECT_EQ(0, launcher_->PendingTokenRequests(11));
    EXPECT_TRUE(debug_.Holds(c.debug));
  }
  // Asked again: the first reply starts the game, a second one nothing.
  EXPECT_TRUE(app_->LaunchGame(4));
  Reply(au::au_ok, 11, "TOK");
  Reply(au::au_ok, 11, "TOK");
  EXPECT_EQ(2u, CountDebugLines("unasked aid: 11"));
  // Game 5 has no application id: it starts at once, the last start.
  EXPECT_TRUE(app_->LaunchGame(5));
  std::vector<Start> started = WaitForStarts(2);
  std::sort(started.begin(), started.end(),
            [](const Start& a, const Start& b) { return a.argv.size() < b.argv.size(); });
  EXPECT_EQ((std::vector<Start>{NormalStart(5), TokenStart(4, "TOK")}), started);
}

TEST_F(GameLauncherTest, ALogoutBeforeTheReplyGivesANormalLaunch) {
  Init();
  LogIn();
  EXPECT_TRUE(app_->LaunchGame(4));
  client()->PostLogout(au::au_ok, kUser, 0);
  ASSERT_TRUE(client()->WaitIdle());
  QCoreApplication::sendPostedEvents();
  ASSERT_FALSE(user()->isLogined());
  Reply(au::au_ok, 11, "TOK");
  EXPECT_EQ((std::vector<Start>{NormalStart(4)}), WaitForStarts(1));
}

// A close or a reconnect ends the session: the requests made before it are
// answered by nothing that starts a game.
TEST_F(GameLauncherTest, AnAccountErrorDropsTheOpenRequests) {
  Init();
  const struct {
    const char* name;
    int pkg_type;
    au::ErrorCode code;
  } kCases[] = {
      {"dropped connection, reconnect", -1, au::au_read_header_failed},
      {"failed connect, close", 0, au::au_connect_failed},
      {"failed write, close", 3, au::au_send_failed},
      {"any other", 5, au::au_unknown_message},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogIn();
    EXPECT_TRUE(app_->LaunchGame(4));
    EXPECT_TRUE(app_->LaunchGame(11));
    client()->PostError(c.pkg_type, c.code, 0);
    ASSERT_TRUE(client()->WaitIdle());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(0, launcher_->PendingTokenRequests(11));
    EXPECT_EQ(0, launcher_->PendingTokenRequests(19));
    LogIn();
    const size_t unasked = CountDebugLines("unasked aid:");
    Reply(au::au_ok, 11, "TOK");
    Reply(au::au_ok, 19, "TOK");
    EXPECT_EQ(unasked + 2, CountDebugLines("unasked aid:"));
  }
  EXPECT_TRUE(app_->LaunchGame(5));
  EXPECT_EQ((std::vector<Start>{NormalStart(5)}), WaitForStarts(1));
}

// The root does not know the game: the row's title in token mode, the
// normal-mode text otherwise.
TEST_F(GameLauncherTest, AGameTheRootDoesNotKnowShowsItsFailureBox) {
  Init();
  LogIn();
  for (p2sp::gid game : {4, 5})
    fakes_.roots().root()->RemoveGame(game);
  const struct {
    const char* name;
    bool token;
    p2sp::gid game;
    const char* text;
  } kCases[] = {
      {"token launch of 4", true, 4,
       "Taldrune游戏启动游戏失败：未找到该游戏[4]\n"
       "游戏列表中没有这个游戏，请重新启动客户端后再试。"},
      {"token launch of 5", true, 5,
       "Brannoch游戏启动游戏失败：未找到该游戏[5]\n"
       "游戏列表中没有这个游戏，请重新启动客户端后再试。"},
      {"token launch of 13, outside the table", true, 13,
       "普通模式启动游戏失败：未找到该游戏[13]\n"
       "游戏列表中没有这个游戏，请重新启动客户端后再试。"},
      {"normal launch of 4", false, 4,
       "普通模式启动游戏失败：未找到该游戏[4]\n"
       "游戏列表中没有这个游戏，请重新启动客户端后再试。"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ModalDriver driver;
    test::ShownBox shown;
    test::ReadNextBox(&driver, &shown);
    EXPECT_FALSE(c.token ? launcher_->LaunchGameWithToken(c.game, "TOK")
                         : launcher_->LaunchNormal(c.game));
    EXPECT_EQ("cvMessagebox", shown.name);
    EXPECT_EQ("提示", shown.title);
    EXPECT_EQ(c.text, shown.text);
  }
}

// A token start that cannot go ahead falls back to the normal start; the
// debug line names the token's length only.
TEST_F(GameLauncherTest, ATokenStartThatFailsFallsBackToANormalStart) {
  Init();
  LogIn();
  const struct {
    const char* name;
    std::string token;
    platform::ErrorCode error;  // the last error in the debug line
  } kCases[] = {
      {"a NUL character", std::string("SECRET\0TAIL", 11),
       platform::kErrorInvalidParameter},
      {"beyond the kernel's argument limit (E2BIG)", "SECRET" + std::string(200000, 'x'),
       platform::kErrorInvalidParameter},
  };
  size_t starts = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(app_->LaunchGame(4));
    const size_t failures = CountDebugLines("启动失败 原因：");
    Reply(au::au_ok, 11, c.token);
    // The start is refused once the look at the program answered.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return CountDebugLines("启动失败 原因：") >= failures + 1; },
        test::kWaitMs));
    EXPECT_EQ(failures + 1, CountDebugLines("启动失败 原因："));
    EXPECT_TRUE(debug_.Holds("启动失败 原因： " + std::to_string(c.error)));
    EXPECT_TRUE(debug_.Holds("token length: " + std::to_string(c.token.size())));
    const std::vector<Start> started = WaitForStarts(++starts);
    ASSERT_EQ(starts, started.size());
    EXPECT_EQ(NormalStart(4), started.back());
    // One launch of a game at a time: the program records its start before
    // the launcher hears that it started; the next case once it did.
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return !launcher_->LaunchUnderWay(4); }, test::kWaitMs));
  }
  EXPECT_FALSE(debug_.Holds("SECRET"));
}

// Whatever the token holds, the program gets it whole as the second of
// exactly three arguments.
TEST_F(GameLauncherTest, HostileTokensAlwaysGiveThreeArguments) {
  Init();
  const struct {
    const char* name;
    std::string token;     // as the server sends it (GBK)
    std::string expected;  // as the program gets it (UTF-8)
    std::string user = kUser;
    std::string agent = kDefaultAgent;
  } kCases[] = {
      {"empty", "", ""},
      {"blanks", " a b  c ", " a b  c "},
      {"other arguments", "x agent:evil user:evil@sso", "x agent:evil user:evil@sso"},
      {"quotes", "\"q\" 'r' \\\"", "\"q\" 'r' \\\""},
      {"shell syntax", "$(id);`id`|&& >out *", "$(id);`id`|&& >out *"},
      {"control bytes", "a\tb\nc\rd\x01\x1b[31m\x7f", "a\tb\nc\rd\x01\x1b[31m\x7f"},
      {"format markers", "%1 %2 %s %n", "%1 %2 %s %n"},
      {"a leading dash", "--help", "--help"},
      {"Chinese", Gbk("令牌中文"), "令牌中文"},
      {"bytes that are no GBK", "\xff\xfe", QString::fromUtf8("\xff\xfe").toStdString()},
      {"very long", std::string(100000, 'A'), std::string(100000, 'A')},
      {"blanks and quotes in the user and agent", "T", "T", "a b\"c", "x y'z"},
  };
  size_t starts = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogIn(QString::fromStdString(c.user), QString::fromStdString(c.agent));
    EXPECT_TRUE(app_->LaunchGame(4));
    Reply(au::au_ok, 11, c.token);
    const std::vector<Start> started = WaitForStarts(++starts);
    ASSERT_EQ(starts, started.size());
    EXPECT_EQ(TokenStart(4, c.expected, c.user, c.agent), started.back());
    // One launch of a game at a time: the next once this one's start answered.
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return !launcher_->LaunchUnderWay(4); }, test::kWaitMs));
  }
}

// The deployment's runner of Windows programs while it lives.
class ScopedRunner {
 public:
  explicit ScopedRunner(const char16_t* runner)
      : key_(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS) {
    EXPECT_EQ(0, key_.WriteValue(u"Runner", runner));
  }
  ~ScopedRunner() { (void)key_.DeleteValue(u"Runner"); }

 private:
  base::win::RegistryKey key_;
};

TEST_F(GameLauncherTest, AWindowsProgramStartsThroughTheRunnerWithThreeArguments) {
  ASSERT_TRUE(test::WriteFile(programs_[4], std::string("MZ\x90\0\3\0", 6)));
  ScopedRunner runner(u"" FAKE_PROGRAM);
  Init();
  LogIn();
  EXPECT_TRUE(app_->LaunchGame(4));
  Reply(au::au_ok, 11, "T K");
  Start expected = TokenStart(4, "T K");
  expected.argv.insert(expected.argv.begin(), FAKE_PROGRAM);
  EXPECT_EQ((std::vector<Start>{expected}), WaitForStarts(1));
}

// No path the launcher takes writes the token: the start, a failed start, a
// refused reply, an unasked one and a business token.
TEST_F(GameLauncherTest, TheDebugOutputNeverHoldsTheToken) {
  const std::string token = "SECRET-7f3a";
  Init();
  LogIn();
  EXPECT_TRUE(app_->LaunchGame(4));
  Reply(au::au_ok, 11, token);
  EXPECT_TRUE(app_->LaunchGame(11));
  Reply(au::au_ok, 19, token + std::string("\0", 1));
  EXPECT_TRUE(app_->LaunchGame(4));
  Reply(au::au_refused, 11, token);
  Reply(au::au_ok, 11, token);
  client()->PostBussinessToken(au::au_ok, kUser, 11, token, 0, 3, "r");
  ASSERT_TRUE(client()->WaitIdle());
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(2u, WaitForStarts(2).size());
  EXPECT_TRUE(debug_.Holds("GameLauncher::slot_login_onbussiness_token"));
  EXPECT_TRUE(debug_.Holds("token length: 11"));
  EXPECT_TRUE(debug_.Holds("token length: 12"));
  EXPECT_FALSE(debug_.Holds("SECRET"));
}

// A program that is missing or does not start: the play button's launch
// (and a token launch) shows a box that names the cause and what to do;
// nothing starts.
TEST_F(GameLauncherTest, AProgramThatIsMissingOrDoesNotStartShowsTheCause) {
  const std::string& program = programs_[5];
  // Each way on is one the program has: the library's download button (it
  // installs the game again), the customer service (no window sets the
  // runner), the runner set.
  const std::string kReinstall = "请在游戏库中点击该游戏的“下载”重新安装。";
  const std::string kDeleteAndReinstall =
      "请删除游戏目录后，在游戏库中点击该游戏的“下载”重新安装。";
  const struct {
    const char* name;
    const char* contents;  // null: no file
    const char16_t* runner;
    std::string text;
  } kCases[] = {
      {"missing", nullptr, u"",
       "启动游戏失败：找不到游戏程序 " + program + "\n" + kReinstall},
      {"a Windows program without a runner", "MZ\x90", u"",
       "启动游戏失败：" + program +
           " 是Windows程序，本客户端没有设置运行Windows程序的程序（如Wine）。\n"
           "请点击主窗口上方的“客服”联系客服。"},
      {"a Windows program with a runner that is missing", "MZ\x90", u"/nonexistent/wine",
       "启动游戏失败：运行Windows程序的程序 /nonexistent/wine "
       "不存在或不能运行。\n请确认它已安装并可以运行后再试。"},
      {"no program format of this system (ENOEXEC)", "plain text\n", u"",
       "启动游戏失败：" + program + " 不是本系统可以运行的程序，文件可能已损坏。\n" +
           kDeleteAndReinstall},
      {"an interpreter that is missing (ENOENT)", "#!/nonexistent/interpreter\n", u"",
       "启动游戏失败：" + program + " 不是本系统可以运行的程序，文件可能已损坏。\n" +
           kDeleteAndReinstall},
  };
  Init();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(program.c_str());
    if (c.contents) {
      ASSERT_TRUE(test::WriteFile(program, c.contents));
      chmod(program.c_str(), 0700);
    }
    ScopedRunner runner(c.runner);
    test::ModalDriver driver;
    test::ShownBox by_play, by_launcher;
    const size_t rechecks = fakes_.roots().lines().CountPrefix("refresh_game 5");
    // Under way: each box comes once the look at the program (and the
    // start) answers; the game's next launch after it.
    test::ReadNextBox(&driver, &by_play);
    EXPECT_TRUE(app_->LaunchGame(5));
    EXPECT_TRUE(WaitForBoxes(driver));
    test::ReadNextBox(&driver, &by_launcher);
    EXPECT_TRUE(launcher_->LaunchNormal(5));
    EXPECT_TRUE(WaitForBoxes(driver));
    // A missing program has the game looked at again (off the GUI thread,
    // the two requests perhaps folded into one recheck), so that the
    // library offers its download.
    if (!c.contents) {
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return fakes_.roots().lines().CountPrefix("refresh_game 5") > rechecks; },
          test::kWaitMs));
    }
    for (const test::ShownBox* shown : {&by_play, &by_launcher}) {
      EXPECT_EQ("cvMessagebox", shown->name);
      EXPECT_EQ("提示", shown->title);
      EXPECT_EQ(c.text, shown->text);
    }
  }
  // A token launch whose program is missing tells the same.
  LogIn();
  ASSERT_EQ(0, unlink(programs_[4].c_str()));
  test::ModalDriver driver;
  test::ShownBox shown;
  test::ReadNextBox(&driver, &shown);
  EXPECT_TRUE(app_->LaunchGame(4));
  Reply(au::au_ok, 11, "TOK");
  EXPECT_TRUE(WaitForBoxes(driver));
  EXPECT_EQ("启动游戏失败：找不到游戏程序 " + programs_[4] + "\n" + kReinstall,
            shown.text);
  EXPECT_TRUE(ParseStarts(test::ReadFile(argv_log_)).empty());
}

}  // namespace
