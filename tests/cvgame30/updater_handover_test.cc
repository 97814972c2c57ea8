// The hand-over to a new resident updater: the application object (with the
// fakes, in a private program folder copy) checks the update description on
// the scriptable HTTP server, fetches the updater into "update", installs it
// and starts it. The new updater is the fake program, which logs its argv.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "cvgame30/app_delegate.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/update_checker.h"
#include "cvgame30/updater_handover.h"
#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "platform/replace_file_contents.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

const char kUpdaterPath[] = "/update_client/cvgame_update";
const char kDescriptionPath[] = "/update_client/cvgame_update.xml";

// toHex() gives lower-case digits, the spelling in which the description check finds equal digests
// equal; Upper() makes the other spelling for the test that needs it.
std::string Md5Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes),
                                  QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

std::string Upper(const std::string& text) {
  return QString::fromStdString(text).toUpper().toStdString();
}

// One run of the application object against the server, with the fake
// program's log.
class HandOverRun {
 public:
  // The initialisers run in the order the members are declared, so logs_ exists before log_env_
  // takes a path from it. The body then sets both configuration values before Run() calls Init().
  // The text added to the fake program's bytes changes their MD5, while the result can still be
  // started.
  HandOverRun()
      : log_env_("FAKE_PROGRAM_LOG", logs_.Child("log")),
        sleep_env_("FAKE_PROGRAM_SLEEP_MS", nullptr),
        new_updater_(test::ReadFile(FAKE_PROGRAM) + "\nnewer updater\n") {
    SetUpdaterUrl(server_.Url(kUpdaterPath));
    p2sp::set_config_value(p2sp::k_config_updater_xml_url, server_.Url(kDescriptionPath));
    installed_ = ProgramFolder().toStdString() + "/cvgame_update";
    staged_ = ProgramFolder().toStdString() + "/update/cvgame_update";
    old_updater_ = test::ReadFile(installed_);
  }

  // The added text is 15 bytes long. Were the fake program unreadable, new_updater_ would hold
  // just those 15 bytes and fail the test against 20, rather than let a case go on with a file
  // that cannot run.
  bool ok() const {
    return fakes_.ok() && !old_updater_.empty() && new_updater_.size() > 20;
  }

  // updater_url_ and the configuration value have to change together, because Url() is built from
  // the first and used to ask the downloader about the download started from the second. Call it
  // before Run().
  void SetUpdaterUrl(const std::string& url) {
    updater_url_ = url;
    p2sp::set_config_value(p2sp::k_config_updater_exe_url, url);
  }
  void Describe(const std::string& md5) {
    server_.SetRoute(kDescriptionPath,
                     test::HttpResponse::Ok("<files><f md5=\"" + md5 + "\"/></files>"));
  }
  void Serve(const test::HttpResponse& response) {
    server_.SetRoute(kUpdaterPath, response);
  }

  // init(), then waits for the check's end and for the download it started.
  void Run() {
    ASSERT_TRUE(fakes_.Init());
    // Both objects are children of the application object, so these pointers are borrowed and end
    // with fakes_.
    checker_ = fakes_.app()->findChild<UpdateChecker*>();
    downloader_ = fakes_.app()->findChild<HttpDownloader*>();
    ASSERT_TRUE(checker_ && downloader_);
    // qWaitFor keeps the event loop turning, which the network replies need in order to arrive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !checker_->isChecking(); }, test::kWaitMs));
    // With a staged file or a refused update no download is pending by now, and waiting for an
    // outcome would only run into the time limit. Failed downloads have an outcome too, so the
    // error cases also end here.
    if (downloader_->isPending(Url())) {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return downloader_->lastOutcome(Url()).has_value(); }, test::kWaitMs));
    }
  }

  QUrl Url() const { return QUrl(QString::fromStdString(updater_url_)); }
  size_t UpdaterRequests() const {
    size_t count = 0;
    // Everything but the description counts, each comparison adding 0 or 1. A request for
    // "/elsewhere" or for a wrongly built updater path is therefore noticed as well.
    for (const test::HttpRequest& request : server_.requests())
      count += request.path != kDescriptionPath;
    return count;
  }
  std::string Log() const { return test::ReadFile(logs_.Child("log")); }
  // The fake program's line for the started new updater.
  bool WaitForStart() {
    // The new updater is a process of its own and writes its line some time after Run() has
    // returned, so the log has to be polled.
    return test::WaitFor(
        [&] { return Log().find(updater::kLaunchIdentifier) != std::string::npos; });
  }
  std::string StartLine() const {
    return "argv=" + installed_ + "|" + updater::kLaunchIdentifier;
  }

  // The order of these members matters: log_env_ is initialised from logs_, and destruction runs
  // backwards, so the application object goes before the server it talks to and before the log
  // folder.
  test::ScopedTempFolder logs_;
  test::ScopedEnvironment log_env_;
  test::ScopedEnvironment sleep_env_;
  test::HttpTestServer server_;
  test::AppWithFakes fakes_;
  std::string updater_url_;
  std::string installed_;
  std::string staged_;
  std::string old_updater_;
  const std::string new_updater_;
  UpdateChecker* checker_ = nullptr;
  HttpDownloader* downloader_ = nullptr;
};

// Installed with the program's mode and started with the launch identifier,
// the staged file gone.
void ExpectHandedOver(HandOverRun& run) {
  ASSERT_TRUE(run.WaitForStart()) << run.Log();
  // The newline right after the launch identifier proves that it is the last argument; a further
  // one would put a "|" there.
  EXPECT_NE(std::string::npos, run.Log().find(run.StartLine() + "\n")) << run.Log();
  EXPECT_EQ(run.new_updater_, test::ReadFile(run.installed_));
  struct stat status;
  ASSERT_EQ(0, stat(run.installed_.c_str(), &status));
  // The mask drops the file type bits of st_mode and leaves the permissions. Without the execute
  // bits the installed file could not be started the next time.
  EXPECT_EQ(0755u, status.st_mode & 0777);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(run.staged_)));
}

void ExpectNothingInstalled(HandOverRun& run) {
  EXPECT_EQ(run.old_updater_, test::ReadFile(run.installed_));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(run.staged_)));
  EXPECT_EQ("", run.Log());
}

TEST(UpdaterPathsTest, NameTheUrlsLastSegmentInTheProgramFolder) {
  SetProgramFolder("/opt/quillon");
  const std::optional<UpdaterPaths> paths =
      UpdaterPathsFor("http://127.0.0.1:8080/p2sp_file/update_client/cvgame_update");
  ASSERT_TRUE(paths);
  EXPECT_EQ(QUrl("http://127.0.0.1:8080/p2sp_file/update_client/cvgame_update"),
            paths->url);
  EXPECT_EQ("cvgame_update", paths->name);
  EXPECT_EQ("/opt/quillon/update/cvgame_update", paths->staged);
  EXPECT_EQ("/opt/quillon/cvgame_update", paths->installed);
  // The last segments here are empty, ".", "..", one with a backslash, one from an empty URL and
  // one with a control character. None may become a file name, since "..", for example, would lead
  // out of the "update" folder.
  for (const char* url :
       {"http://127.0.0.1/u/", "http://127.0.0.1/u/.", "http://127.0.0.1/u/..",
        "http://127.0.0.1/u/a\\b", "", "http://127.0.0.1/u/a\tb"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(UpdaterPathsFor(url));
  }
  // The limit for the name is 255 characters: 256 are refused and 255 still accepted.
  EXPECT_FALSE(UpdaterPathsFor(QString("http://127.0.0.1/") + QString(256, 'x')));
  EXPECT_TRUE(UpdaterPathsFor(QString("http://127.0.0.1/") + QString(255, 'x')));
  SetProgramFolder(QString());
}

// The checker and the hand-over take the updater from configuration value
// 55, by the same rule.
TEST(UpdaterPathsTest, TheConfiguredUpdaterIsThatOfValue55) {
  SetProgramFolder("/opt/quillon");
  std::string before;
  // The configuration outlives this test, so a value found here is kept and put back at the end.
  const bool had = p2sp::get_config_value(p2sp::k_config_updater_exe_url, &before);
  p2sp::set_config_value(p2sp::k_config_updater_exe_url,
                         "http://127.0.0.1/u/cvgame_update");
  std::optional<UpdaterPaths> paths = ConfiguredUpdaterPaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(QUrl("http://127.0.0.1/u/cvgame_update"), paths->url);
  EXPECT_EQ("/opt/quillon/update/cvgame_update", paths->staged);
  EXPECT_EQ("/opt/quillon/cvgame_update", paths->installed);
  p2sp::set_config_value(p2sp::k_config_updater_exe_url, "http://127.0.0.1/u/..");
  EXPECT_FALSE(ConfiguredUpdaterPaths());
  if (had)
    p2sp::set_config_value(p2sp::k_config_updater_exe_url, before);
  SetProgramFolder(QString());
}

TEST(UpdaterPathsTest, Md5MatchesAsHexadecimalInAnyCase) {
  const QByteArray bytes("a");
  EXPECT_TRUE(Md5HexMatches(bytes, "0cc175b9c0f1b6a831c399e269772661"));
  EXPECT_TRUE(Md5HexMatches(bytes, "0CC175B9C0F1B6A831C399E269772661"));
  // The digest has to be whole and bare: 31 digits, a leading space or an empty string do not
  // match.
  EXPECT_FALSE(Md5HexMatches(bytes, "0cc175b9c0f1b6a831c399e26977266"));
  EXPECT_FALSE(Md5HexMatches(bytes, " 0cc175b9c0f1b6a831c399e269772661"));
  EXPECT_FALSE(Md5HexMatches(bytes, ""));
  // Empty data has an MD5 of its own, so an empty expected value does not match even that.
  EXPECT_FALSE(Md5HexMatches(QByteArray(), ""));
}

TEST(UpdaterHandOverTest, FetchesInstallsAndStartsTheNewUpdater) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  run.Describe(Md5Hex(run.new_updater_));
  run.Serve(test::HttpResponse::Ok(run.new_updater_));
  run.Run();
  // This is the MD5 from the description, which the downloaded bytes have to match before they are
  // installed.
  EXPECT_EQ(QString::fromStdString(Md5Hex(run.new_updater_)), run.checker_->neededMd5());
  ExpectHandedOver(run);
  EXPECT_EQ(1u, run.UpdaterRequests());
}

TEST(UpdaterHandOverTest, AStagedUpdaterIsInstalledWithoutADownload) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(QDir().mkpath(ProgramFolder() + "/update"));
  ASSERT_TRUE(test::WriteFile(run.staged_, run.new_updater_));
  run.Describe(Md5Hex(run.new_updater_));
  // The server has no updater to give, so the installed bytes can only have come from the staged
  // file.
  run.Serve(test::HttpResponse::Status(404));
  run.Run();
  ExpectHandedOver(run);
  EXPECT_EQ(0u, run.UpdaterRequests());
}

TEST(UpdaterHandOverTest, AStagedFileOfAnotherMd5IsDeletedAndFetchedAgain) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(QDir().mkpath(ProgramFolder() + "/update"));
  // A leftover of another MD5 must neither be installed nor stand in the way of a new download,
  // hence the one request expected below.
  ASSERT_TRUE(test::WriteFile(run.staged_, "an interrupted download"));
  run.Describe(Md5Hex(run.new_updater_));
  run.Serve(test::HttpResponse::Ok(run.new_updater_));
  run.Run();
  ExpectHandedOver(run);
  EXPECT_EQ(1u, run.UpdaterRequests());
}

TEST(UpdaterHandOverTest, AnUpperCaseMd5ThatMatchesInstalls) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  // The description check compares exact characters and the check of the bytes ignores case. The
  // upper-case digest is thus reported as different, fetched, and then accepted as a match.
  run.Describe(Upper(Md5Hex(run.new_updater_)));
  run.Serve(test::HttpResponse::Ok(run.new_updater_));
  run.Run();
  ExpectHandedOver(run);
}

// Whatever goes wrong, the old updater stays and nothing starts.
TEST(UpdaterHandOverTest, InstallsAndStartsNothingWithoutAVerifiedWholeDownload) {
  // The order of these values is the order of the md5 array in the loop, which is indexed by them;
  // change both together.
  enum class Md5 { kLocal, kNew, kOther, kEmpty };
  struct Case {
    const char* name;
    Md5 md5;
    // The answer is made by a function because it needs the updater bytes or the server address of
    // a run that is created only inside the loop.
    std::function<test::HttpResponse(const HandOverRun&)> response;
    size_t requests;
  };
  const auto ok = [](const HandOverRun& run) {
    return test::HttpResponse::Ok(run.new_updater_);
  };
  // The requests column tells where each case stops. The local MD5 and an empty one stop before
  // any fetch, the empty one although it differs from the local file. Another MD5 lets the
  // download finish, and the bytes are refused afterwards.
  const Case cases[] = {
      {"the checker reports false", Md5::kLocal, ok, 0},
      {"another md5", Md5::kOther, ok, 1},
      {"an empty md5", Md5::kEmpty, ok, 0},
      {"302", Md5::kNew,
       [](const HandOverRun& run) {
         return test::HttpResponse::Redirect(run.server_.Url("/elsewhere"));
       },
       1},
      {"404", Md5::kNew,
       [](const HandOverRun&) { return test::HttpResponse::Status(404); }, 1},
      {"reset mid-body", Md5::kNew,
       [](const HandOverRun& run) {
         test::HttpResponse reset = test::HttpResponse::Ok(run.new_updater_);
         reset.drop_after_body_bytes = 1000;
         reset.reset_on_drop = true;
         return reset;
       },
       1},
      {"short body", Md5::kNew,
       [](const HandOverRun& run) {
         // Half of the bytes are sent under the full announced length and the connection is
         // closed, so only the length shows that something is missing.
         test::HttpResponse short_body = test::HttpResponse::Ok(
             run.new_updater_.substr(0, run.new_updater_.size() / 2));
         short_body.announced_length = static_cast<int64_t>(run.new_updater_.size());
         short_body.close_connection = true;
         return short_body;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOverRun run;
    ASSERT_TRUE(run.ok());
    // The target of the redirect holds the right updater, so following the 302 would install it
    // and fail the check below.
    run.server_.SetRoute("/elsewhere", test::HttpResponse::Ok(run.new_updater_));
    const std::string md5[] = {Md5Hex(run.old_updater_), Md5Hex(run.new_updater_),
                               Md5Hex("another updater"), ""};
    run.Describe(md5[static_cast<int>(c.md5)]);
    run.Serve(c.response(run));
    run.Run();
    EXPECT_TRUE(run.checker_->hasReported());
    ExpectNothingInstalled(run);
    // Qt's network access may send a GET once more by itself when the
    // connection ends before the answer is whole; the program never asks again.
    const size_t extra = c.requests > 0 && c.md5 == Md5::kNew ? 1 : 0;
    // For the 404 case, requests is 1 and extra is 1, so one or two requests pass. "another md5"
    // has extra 0 and must show exactly one, and the cases with 0 must show none.
    EXPECT_LE(c.requests, run.UpdaterRequests());
    EXPECT_GE(c.requests + extra, run.UpdaterRequests());
  }
}

TEST(UpdaterHandOverTest, ADownloadOfAnotherUrlStartsNothing) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  run.server_.SetRoute("/other/cvgame_update", test::HttpResponse::Ok(run.new_updater_));
  run.Run();  // the description is missing: no report
  EXPECT_FALSE(run.checker_->hasReported());
  const QUrl other(QString::fromStdString(run.server_.Url("/other/cvgame_update")));
  // The file is written to the very path from which a hand-over installs, and its content is the
  // new updater. Only its URL and the absent report set it apart, and it has to stay where it is.
  ASSERT_TRUE(run.downloader_->startDownload(other, QString::fromStdString(run.staged_)));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return run.downloader_->lastOutcome(other).has_value(); }, test::kWaitMs));
  EXPECT_EQ(run.new_updater_, test::ReadFile(run.staged_));
  EXPECT_EQ(run.old_updater_, test::ReadFile(run.installed_));
  EXPECT_EQ("", run.Log());
}

// The new updater replaces the file of a running one, which goes on running.
TEST(UpdaterHandOverTest, InstallsWhileTheOldUpdaterRuns) {
  HandOverRun run;
  ASSERT_TRUE(run.ok());
  const std::string old_updater = test::ReadFile(FAKE_PROGRAM);
  // The old updater has to be a program that really runs here, so the fake one is put in its place
  // with execute permission.
  ASSERT_EQ(platform::kErrorSuccess,
            platform::ReplaceFileContents(run.installed_, old_updater, 0755));
  std::optional<platform::ChildProcess> old = [&] {
    // The variable is set only while the old updater starts and inherits it. The new updater,
    // started later by the application object, does not get it and so does not sleep forever.
    test::ScopedEnvironment sleep("FAKE_PROGRAM_SLEEP_MS", "forever");
    return platform::Start({run.installed_, "old"}, run.logs_.path());
  }();
  ASSERT_TRUE(old);
  // The replacement must meet a program that is already running, and its log line proves that it
  // is.
  ASSERT_TRUE(
      test::WaitFor([&] { return run.Log().find("|old\n") != std::string::npos; }));

  run.Describe(Md5Hex(run.new_updater_));
  run.Serve(test::HttpResponse::Ok(run.new_updater_));
  run.Run();
  ExpectHandedOver(run);
  // Signal 0 is not delivered; the call only tells whether the process still exists after its file
  // was replaced.
  EXPECT_EQ(0, kill(old->pid(), 0));
  kill(old->pid(), SIGKILL);
  // Waiting collects the killed child, so that it does not stay behind as a zombie.
  EXPECT_EQ(platform::WaitResult::kExited,
            platform::Wait(
                *old, std::chrono::steady_clock::now() + std::chrono::seconds(10), {}));
}

// An updater URL whose last segment is no plain file name: the checker finds
// no local updater and reports, but nothing is fetched or installed.
TEST(UpdaterHandOverTest, AnUpdaterUrlWithoutAPlainFileNameFetchesNothing) {
  // Unlike the fixed addresses in UpdaterPathsTest, these names go through the whole application
  // object; the one of 300 characters is over the limit of 255.
  const std::string names[] = {"", ".", "..", "a\\b", std::string(300, 'x')};
  for (const std::string& name : names) {
    SCOPED_TRACE("\"" + name.substr(0, 20) + "\"");
    HandOverRun run;
    ASSERT_TRUE(run.ok());
    run.SetUpdaterUrl(run.server_.Url("/update_client/") + name);
    // Any path is answered with the new updater, so a fetch under a wrongly built name would
    // succeed and be counted.
    run.server_.SetDefaultRoute(test::HttpResponse::Ok(run.new_updater_));
    run.Describe(Md5Hex(run.new_updater_));
    run.Run();
    EXPECT_TRUE(run.checker_->hasReported());
    // Without a usable name no local file can be read, and the empty MD5 differs from the
    // described one. The check therefore asks for an update, and it is the hand-over that has to
    // refuse.
    EXPECT_EQ(QString(), run.checker_->localMd5());
    EXPECT_FALSE(run.downloader_->isPending(run.Url()));
    EXPECT_EQ(0u, run.UpdaterRequests());
    ExpectNothingInstalled(run);
    // Not even the folder for staged files may be created.
    EXPECT_FALSE(QFileInfo::exists(ProgramFolder() + "/update"));
  }
}

}  // namespace
