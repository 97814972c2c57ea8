// The update checker and the file downloader against the scriptable HTTP
// server on 127.0.0.1, with a private program folder holding the updater.
#include "cvgame30/update_checker.h"

#include <set>
#include <string>

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>

#include "cvgame30/program_folder.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/closed_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The last segment is also the name of the file that the fixture writes into the program folder;
// the local MD5 is taken from that file.
const char kUpdaterPath[] = "/update_client/cvgame_update";
const char kDescriptionPath[] = "/update_client/cvgame_update.xml";
const char kLocalUpdater[] = "the updater beside the program";

std::string Md5Hex(const std::string& bytes) {
  // toHex() gives lower-case digits, which matters because the checker's comparison is
  // case-sensitive.
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes),
                                  QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

std::string Description(const std::string& elements) {
  return "<files>" + elements + "</files>";
}

std::string Element(const std::string& md5) {
  return "<f md5=\"" + md5 + "\"/>";
}

// Points the process-wide program folder at a temporary folder for one test and resets it
// afterwards, so that no later test sees a folder that is gone. GoogleTest makes a new fixture for
// each test, so files and the server's request count start afresh.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramFolder(QString::fromStdString(folder_.path())); }
  void TearDown() override { SetProgramFolder(QString()); }

  QString Path(const std::string& name) const {
    return QString::fromStdString(folder_.Child(name));
  }

  test::ScopedTempFolder folder_;
  test::HttpTestServer server_;
};

class UpdateCheckerTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base's has to be called by hand, or the
    // checker would look for the updater in another folder.
    ProgramFolderTest::SetUp();
    ASSERT_TRUE(test::WriteFile(folder_.Child("cvgame_update"), kLocalUpdater));
    // Both addresses must be in place before a checker is made, as its constructor reads them and
    // starts the check.
    p2sp::set_config_value(p2sp::k_config_updater_exe_url, server_.Url(kUpdaterPath));
    p2sp::set_config_value(p2sp::k_config_updater_xml_url, server_.Url(kDescriptionPath));
  }

  // Runs a checker against |description| to its end; the signal's values.
  QList<QList<QVariant>> Check(const test::HttpResponse& description) {
    // The route comes first because constructing the checker already starts the request.
    server_.SetRoute(kDescriptionPath, description);
    UpdateChecker checker(nullptr);
    // Attaching the spy after construction loses no report: the reply is handled only when the
    // wait below runs the event loop.
    QSignalSpy reports(&checker, &UpdateChecker::SingalNeedForUpdate);
    // Waits for the end of the check and not for the signal, since some checks rightly end without
    // a report.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !checker.isChecking(); }, test::kWaitMs));
    // Kept in the fixture because the checker is destroyed when this function returns.
    needed_md5_ = checker.neededMd5().toStdString();
    return reports;
  }

  const std::string local_md5_ = Md5Hex(kLocalUpdater);
  std::string needed_md5_;
};

TEST_F(UpdateCheckerTest, ComputesTheLocalMd5OfTheUpdaterNamedByTheUrl) {
  // The constructor starts a check as well, and this test needs only the MD5, so the request gets
  // a quick answer that reports nothing.
  server_.SetDefaultRoute(test::HttpResponse::Status(404));
  UpdateChecker checker(nullptr);
  EXPECT_EQ(QString::fromStdString(local_md5_), checker.localMd5());
  ASSERT_TRUE(QFile::remove(Path("cvgame_update")));
  // The MD5 is worked out once and kept, so the removal shows only after this call, which then
  // leaves it empty.
  checker.CalcLocalMD5();
  EXPECT_EQ(QString(), checker.localMd5());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !checker.isChecking(); }, test::kWaitMs));
}

TEST_F(UpdateCheckerTest, ReportsOnceWhetherTheDescriptionNamesAnotherUpdater) {
  const std::string upper = QString::fromStdString(local_md5_).toUpper().toStdString();
  const std::string other = Md5Hex("a newer updater");
  struct Case {
    const char* name;
    test::HttpResponse description;
    bool need;
    std::string md5;
  };
  // The upper-case row needs an update although the digits are equal, and the MD5 is handed on as
  // written. In the third row the matching first element is passed over and the second decides. A
  // wrong root or a missing end tag still gives a report, saying that no update is needed, even
  // though a differing element stands in the text.
  const Case cases[] = {
      {"same", test::HttpResponse::Ok(Description(Element(local_md5_))), false, ""},
      {"upper case", test::HttpResponse::Ok(Description(Element(upper))), true, upper},
      {"second differs",
       test::HttpResponse::Ok(Description(Element(local_md5_) + Element(other))), true,
       other},
      {"another root", test::HttpResponse::Ok("<list>" + Element(other) + "</list>"),
       false, ""},
      {"malformed", test::HttpResponse::Ok("<files>" + Element(other)), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<QList<QVariant>> reports = Check(c.description);
    // A whole reply gives one report whatever the answer, so a listener also learns that no update
    // is needed.
    ASSERT_EQ(1, reports.size());
    EXPECT_EQ(c.need, reports[0][0].toBool());
    EXPECT_EQ(c.md5, needed_md5_);
  }
}

TEST_F(UpdateCheckerTest, ReportsAtMostOnce) {
  const std::string other = Md5Hex("a newer updater");
  server_.SetRoute(kDescriptionPath, test::HttpResponse::Ok(Description(Element(other))));
  UpdateChecker checker(nullptr);
  QSignalSpy reports(&checker, &UpdateChecker::SingalNeedForUpdate);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !checker.isChecking(); }, test::kWaitMs));
  ASSERT_EQ(1, reports.size());
  EXPECT_TRUE(checker.hasReported());
  // Parsing again still returns true, but the report already made holds back a second signal, and
  // the request count below shows that nothing is fetched anew.
  EXPECT_TRUE(checker.ParseUpdateXML());
  EXPECT_EQ(1, reports.size());
  EXPECT_EQ(QString::fromStdString(other), checker.neededMd5());
  EXPECT_EQ(1u, server_.request_count());
}

TEST_F(UpdateCheckerTest, ReportsNothingWithoutAWholeDescription) {
  // The MD5 "x" differs from the local one, so a checker that parsed this body or the broken ones
  // below would report an update and fail the test.
  server_.SetRoute("/elsewhere.xml", test::HttpResponse::Ok(Description(Element("x"))));
  test::HttpResponse short_body = test::HttpResponse::Ok(Description(Element("x")));
  // The body is 27 bytes long, so the connection closes with 973 of the announced bytes still
  // owed.
  short_body.announced_length = 1000;
  short_body.close_connection = true;
  test::HttpResponse reset = test::HttpResponse::Ok(Description(Element("x")));
  reset.drop_after_body_bytes = 5;
  reset.reset_on_drop = true;
  struct Case {
    const char* name;
    test::HttpResponse description;
  };
  // The last body is the limit in spaces plus 15 bytes for the two tags, so it is 15 bytes too
  // long. A failed status counts as no description even when its body is well formed.
  const Case cases[] = {
      {"404", test::HttpResponse::Status(404, Description(Element("x")))},
      {"500", test::HttpResponse::Status(500, Description(Element("x")))},
      {"redirect not followed",
       test::HttpResponse::Redirect(server_.Url("/elsewhere.xml"))},
      {"short body", short_body},
      {"reset", reset},
      {"too long",
       test::HttpResponse::Ok(Description(std::string(kMaxUpdateDescriptionBytes, ' ')))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Check(c.description).size());
  }
  EXPECT_EQ(6u, server_.request_count());  // none for the redirect's target
}

// A description trickled a byte at a time never lets the transfer time-out
// run out; the check still gives up at its deadline and reports nothing.
TEST_F(UpdateCheckerTest, ATricklingDescriptionIsGivenUpAtTheDeadline) {
  test::HttpResponse trickle =
      test::HttpResponse::Ok(Description(Element(Md5Hex("a newer updater"))));
  // The description is 58 bytes, so at 100 ms a byte it would take nearly six seconds, far beyond
  // the 500 ms deadline given to the checker below.
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = std::chrono::milliseconds(100);
  server_.SetRoute(kDescriptionPath, trickle);
  UpdateChecker checker(nullptr, std::chrono::milliseconds(500));
  QSignalSpy reports(&checker, &UpdateChecker::SingalNeedForUpdate);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !checker.isChecking(); }, test::kWaitMs));
  EXPECT_EQ(0, reports.size());
  EXPECT_FALSE(checker.hasReported());
}

TEST_F(UpdateCheckerTest, WithoutAValidDescriptionUrlSendsNothing) {
  p2sp::set_config_value(p2sp::k_config_updater_xml_url, "");
  UpdateChecker checker(nullptr);
  EXPECT_FALSE(checker.isChecking());
  EXPECT_EQ(0u, server_.request_count());
}

// Without an updater name (value 55 empty) the local MD5 is empty: any
// element with a non-empty "md5" differs, one without none.
TEST_F(UpdateCheckerTest, WithTheUpdaterUrlEmptyAnyMd5Differs) {
  p2sp::set_config_value(p2sp::k_config_updater_exe_url, "");
  // This very element gives "no update" when the local MD5 is known; here it counts as different.
  QList<QList<QVariant>> reports =
      Check(test::HttpResponse::Ok(Description(Element(local_md5_))));
  ASSERT_EQ(1, reports.size());
  EXPECT_TRUE(reports[0][0].toBool());
  EXPECT_EQ(local_md5_, needed_md5_);
  // Check() makes a new checker each time, so the limit of one report for each checker does not
  // silence this second run.
  reports = Check(test::HttpResponse::Ok(Description("<f/>")));
  ASSERT_EQ(1, reports.size());
  EXPECT_FALSE(reports[0][0].toBool());
}

// Runs one downloader for the whole test, so the pending URLs and last outcomes it keeps carry
// over from one download to the next. It is destroyed before the server and the folder, which
// belong to the base class.
class HttpDownloaderTest : public ProgramFolderTest {
 protected:
  QUrl Url(const std::string& path) const {
    return QUrl(QString::fromStdString(server_.Url(path)));
  }

  // Waits until the last reply for |url| has ended.
  HttpDownloader::ReplyOutcome Finish(const QUrl& url) {
    // The outcome is what marks the end, because a failed URL stays pending for good. The tests
    // call this once for each URL, so an earlier outcome cannot end the wait too soon.
    EXPECT_TRUE(QTest::qWaitFor([&] { return downloader_.lastOutcome(url).has_value(); },
                                test::kWaitMs));
    // After a time-out there is no outcome; the default one lets the test go on to report its
    // failure instead of reading an empty optional.
    return downloader_.lastOutcome(url).value_or(HttpDownloader::ReplyOutcome{});
  }

  HttpDownloader downloader_{nullptr};
};

TEST_F(HttpDownloaderTest, APendingUrlIsRefusedUntilItsFileIsWritten) {
  server_.SetRoute("/f", test::HttpResponse::Ok("first"));
  QSignalSpy finished(&downloader_, &HttpDownloader::SignalDownloadFinished);
  const QUrl url = Url("/f");
  const QString target = Path("f");
  ASSERT_TRUE(downloader_.startDownload(url, target));
  EXPECT_TRUE(downloader_.isPending(url));
  // The URL alone decides the refusal: another target does not help. The last check of the test
  // shows that "g" was never written.
  EXPECT_FALSE(downloader_.startDownload(url, Path("g")));
  // By the time this signal has come the file is written and the URL is free again, which the
  // checks below rely on.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, test::kWaitMs));
  EXPECT_EQ(url, finished[0][0].toUrl());
  EXPECT_EQ(target, finished[0][1].toString());
  EXPECT_EQ("first", test::ReadFile(target.toStdString()));
  EXPECT_FALSE(downloader_.isPending(url));
  EXPECT_EQ(1u, server_.request_count());

  // Again after the finish, over the file it wrote.
  server_.SetRoute("/f", test::HttpResponse::Ok("second"));
  ASSERT_TRUE(downloader_.startDownload(url, target));
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, test::kWaitMs));
  EXPECT_EQ("second", test::ReadFile(target.toStdString()));
  EXPECT_EQ(2u, server_.request_count());
  EXPECT_FALSE(QFile::exists(Path("g")));
}

TEST_F(HttpDownloaderTest, CreatesAMissingFolderAndNamesFilesInAFolderByTheUrl) {
  server_.SetRoute("/dir/cvgame_update", test::HttpResponse::Ok("bytes"));
  QSignalSpy finished(&downloader_, &HttpDownloader::SignalDownloadFinished);
  // Makes "update" and "update/deep" on the way. The second download needs "update" to exist as a
  // folder, so the order of the two matters.
  ASSERT_TRUE(
      downloader_.startDownload(Url("/dir/cvgame_update"), Path("update/deep/new")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, test::kWaitMs));
  EXPECT_EQ("bytes", test::ReadFile(folder_.Child("update/deep/new")));

  // A save path that is a folder gets the URL's last segment inside it.
  ASSERT_TRUE(downloader_.startDownload(Url("/dir/cvgame_update"), Path("update")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, test::kWaitMs));
  // The signal carries the path of the file really written, not the folder that was passed in.
  EXPECT_EQ(Path("update/cvgame_update"), finished[1][1].toString());
  EXPECT_EQ("bytes", test::ReadFile(folder_.Child("update/cvgame_update")));
}

TEST_F(HttpDownloaderTest, AFailedReplyWritesNothingAndItsUrlStaysPending) {
  server_.SetRoute("/elsewhere", test::HttpResponse::Ok("elsewhere"));
  test::HttpResponse short_body = test::HttpResponse::Ok("short");
  short_body.announced_length = 1000;
  short_body.close_connection = true;
  // The connection is reset after 1000 of 100000 bytes, so a good status and a partial body have
  // already come in.
  test::HttpResponse reset = test::HttpResponse::Ok(std::string(100000, 'r'));
  reset.drop_after_body_bytes = 1000;
  reset.reset_on_drop = true;
  struct Case {
    const char* name;
    test::HttpResponse response;
    int status;
  };
  const Case cases[] = {
      {"302", test::HttpResponse::Redirect(server_.Url("/elsewhere")), 302},
      {"404", test::HttpResponse::Status(404, "missing"), 404},
      {"short body", short_body, 200},
      {"reset mid-body", reset, 200},
  };
  QSignalSpy errors(&downloader_, &HttpDownloader::SignalNetworkError);
  QSignalSpy finished(&downloader_, &HttpDownloader::SignalDownloadFinished);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a path of its own: a failed URL stays pending, and the downloader would
    // refuse it for the next row.
    const std::string path = "/f" + std::to_string(row++);
    server_.SetRoute(path, c.response);
    const int errors_before = errors.size();
    ASSERT_TRUE(downloader_.startDownload(Url(path), Path("out")));
    const HttpDownloader::ReplyOutcome outcome = Finish(Url(path));
    // Only the replies that arrive whole have their status compared; for the two broken ones, ok()
    // being false is what counts.
    if (c.status == 302 || c.status == 404) {
      EXPECT_EQ(c.status, outcome.http_status);
    }
    EXPECT_FALSE(outcome.ok());
    // Asks for at least one more error, not exactly one, as a single failure may signal more than
    // once.
    EXPECT_LT(errors_before, errors.size());
    EXPECT_TRUE(downloader_.isPending(Url(path)));
    EXPECT_FALSE(downloader_.startDownload(Url(path), Path("out")));
  }
  EXPECT_EQ(0, finished.size());
  EXPECT_FALSE(QFile::exists(Path("out")));
  // The redirect was not followed, and each case was asked for. Qt sends a
  // request again when the kept connection it went on closes first, so a
  // path may be asked for twice.
  std::set<std::string> asked;
  for (const test::HttpRequest& request : server_.requests())
    asked.insert(request.path);
  EXPECT_EQ((std::set<std::string>{"/f0", "/f1", "/f2", "/f3"}), asked);
}

TEST_F(HttpDownloaderTest, AnUnreachableServerLeavesTheUrlPending) {
  // Nothing listens on this loopback port, so the connection fails before there is any HTTP reply.
  const uint16_t port = test::ClosedLoopbackPort();
  ASSERT_NE(0, port);
  const QUrl url(QString("http://127.0.0.1:%1/f").arg(port));
  QSignalSpy errors(&downloader_, &HttpDownloader::SignalNetworkError);
  ASSERT_TRUE(downloader_.startDownload(url, Path("out")));
  Finish(url);
  EXPECT_EQ(1, errors.size());
  EXPECT_TRUE(downloader_.isPending(url));
  EXPECT_FALSE(QFile::exists(Path("out")));
}

TEST_F(HttpDownloaderTest, AStalledOrOverlongReplyIsAborted) {
  test::HttpResponse silent = test::HttpResponse::Ok("never");
  silent.never_answer = true;
  server_.SetRoute("/silent", silent);
  server_.SetRoute("/long", test::HttpResponse::Ok(std::string(1000, 'l')));
  server_.SetRoute("/fits", test::HttpResponse::Ok(std::string(100, 'f')));
  // A transfer time-out of 200 ms and a cap of 100 bytes. "/silent" runs into the first and
  // "/long", with 1000 bytes, into the second, while "/fits" has exactly 100 and shows that the
  // cap itself is still allowed.
  downloader_.setLimits(std::chrono::milliseconds(200), 100);
  for (const char* path : {"/silent", "/long"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(downloader_.startDownload(Url(path), Path("out")));
    EXPECT_FALSE(Finish(Url(path)).complete);
    EXPECT_TRUE(downloader_.isPending(Url(path)));
  }
  EXPECT_FALSE(QFile::exists(Path("out")));
  // The same downloader must still work after two aborts, and may use the save path they left
  // unwritten.
  ASSERT_TRUE(downloader_.startDownload(Url("/fits"), Path("out")));
  EXPECT_TRUE(Finish(Url("/fits")).complete);
  EXPECT_EQ(std::string(100, 'f'), test::ReadFile(folder_.Child("out")));
}

// A file trickled a byte at a time within the transfer time-out is aborted
// at the download's deadline; nothing is written and the URL stays pending.
TEST_F(HttpDownloaderTest, ATricklingReplyIsAbortedAtTheDeadline) {
  // At 20 ms a byte, 2000 bytes would take about 40 seconds.
  test::HttpResponse trickle = test::HttpResponse::Ok(std::string(2000, 't'));
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = std::chrono::milliseconds(20);
  server_.SetRoute("/trickle", trickle);
  QSignalSpy finished(&downloader_, &HttpDownloader::SignalDownloadFinished);
  QSignalSpy errors(&downloader_, &HttpDownloader::SignalNetworkError);
  // Only the last limit can end this download: bytes arrive far more often than every 5000 ms, and
  // 2000 bytes stay under the cap of 100000. At 500 ms roughly 25 bytes have come.
  downloader_.setLimits(std::chrono::milliseconds(5000), 100000,
                        std::chrono::milliseconds(500));
  ASSERT_TRUE(downloader_.startDownload(Url("/trickle"), Path("out")));
  EXPECT_FALSE(Finish(Url("/trickle")).complete);
  EXPECT_EQ(1, errors.size());
  EXPECT_EQ(0, finished.size());
  EXPECT_TRUE(downloader_.isPending(Url("/trickle")));
  EXPECT_FALSE(QFile::exists(Path("out")));
}

TEST_F(HttpDownloaderTest, AnInvalidUrlStartsNothing) {
  // True does not prove that a request was started: an invalid URL is accepted but never becomes
  // pending, so the second call below is not refused either.
  EXPECT_TRUE(downloader_.startDownload(QUrl(), Path("out")));
  EXPECT_FALSE(downloader_.isPending(QUrl()));
  EXPECT_TRUE(downloader_.startDownload(QUrl(), Path("out")));
}

}  // namespace
