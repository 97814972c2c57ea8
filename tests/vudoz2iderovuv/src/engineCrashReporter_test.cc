/*
 * Exercises the upload side of crash reporting without a crash: the name of the copy, the
 * multipart request that carries it, and the helper that reads a request from a descriptor and
 * answers with one byte. The fixture writes a small dump into a temporary folder and runs a local
 * server, so a test can check both what arrived and which files remain. The dump has to outlive
 * the upload, while the copy goes away whether or not the server accepted it.
 */
#include "engineCrashReporter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

using std::chrono::milliseconds;

// The copy lands beside the dump, and its part name serves both as form field and as file name. A
// name that is empty or holds a slash, a quote or a control character therefore yields an empty
// path.
TEST(CrashReporterTest, UploadCopyPathNeedsFormFieldPartName) {
  struct Case {
    const char* part_name;
    const char* expected;
  } cases[] = {
      {"dump_5591107123", "/tmp/q/dump_5591107123-d41d.dmp"},
      {"minidump_file", "/tmp/q/minidump_file-d41d.dmp"},
      {"", ""},
      {"../x", ""},
      {"a/b", ""},
      {"say\"hi", ""},
      {"tab\there", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected,
              CrashReporter::uploadCopyPath("/tmp/q/CVD0001.tmp", c.part_name, "d41d"))
        << c.part_name;
  }
}

class CrashReporterUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    dump_path_ = temp_.Child("CVD00000001.tmp");
    // The length is explicit because the text contains a zero byte: 20 characters up to the line
    // feed, the zero, six letters and the literal's own terminator make 28.
    dump_ = std::string("Engine crash dump 1\n\0binary", 28);
    ASSERT_TRUE(test::WriteFile(dump_path_, dump_));
  }

  std::string CopyPath(const std::string& part_name) const {
    return temp_.Child(part_name + "-" + base::MD5HexDigest(dump_) + ".dmp");
  }

  test::ScopedTempFolder temp_;
  test::HttpTestServer server_;
  std::string dump_path_;
  std::string dump_;
};

TEST_F(CrashReporterUploadTest, PostsCopyNamedWithDigestAndDeletesIt) {
  server_.SetRoute("/up", test::HttpResponse::Ok("done"));
  EXPECT_TRUE(
      CrashReporter::uploadMiniDump(dump_path_, server_.Url("/up"), "dump_77", 2000));
  ASSERT_EQ(1u, server_.request_count());
  const test::HttpRequest request = server_.requests()[0];
  std::vector<test::MultipartPart> parts;
  ASSERT_TRUE(test::ParseMultipart(
      test::MultipartBoundary(request.Header("Content-Type")), request.body, &parts));
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ("dump_77", parts[0].name);
  EXPECT_EQ(CopyPath("dump_77"), parts[0].filename);
  EXPECT_EQ(dump_, parts[0].content);
  EXPECT_NE(0, access(CopyPath("dump_77").c_str(), F_OK));
  EXPECT_EQ(dump_, test::ReadFile(dump_path_));
}

TEST_F(CrashReporterUploadTest, FailedUploadStillDeletesCopy) {
  server_.SetRoute("/up", test::HttpResponse::Status(500));
  EXPECT_FALSE(
      CrashReporter::uploadMiniDump(dump_path_, server_.Url("/up"), "dump", 2000));
  EXPECT_EQ(1u, server_.request_count());
  EXPECT_NE(0, access(CopyPath("dump").c_str(), F_OK));
}

TEST_F(CrashReporterUploadTest, InvalidPartNameNamesNoFileAndSendsNothing) {
  // A part name that gives no copy path must stop the upload before any request goes out.
  EXPECT_FALSE(
      CrashReporter::uploadMiniDump(dump_path_, server_.Url("/up"), "../../evil", 2000));
  EXPECT_FALSE(CrashReporter::uploadMiniDump(dump_path_, server_.Url("/up"), "", 2000));
  EXPECT_EQ(0u, server_.request_count());
}

TEST_F(CrashReporterUploadTest, MissingDumpSendsNothing) {
  EXPECT_FALSE(CrashReporter::uploadMiniDump(temp_.Child("missing.tmp"),
                                             server_.Url("/up"), "dump", 2000));
  EXPECT_EQ(0u, server_.request_count());
}

TEST_F(CrashReporterUploadTest, HelperAnswersAfterUpload) {
  server_.SetRoute("/up", test::HttpResponse::Ok("done"));
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const std::string url = server_.Url("/up");
  // Four fields, each ended by a zero byte: dump path, URL, part name and time-out. The time-out
  // is in hexadecimal, so 7D0 is 2000.
  std::string request = dump_path_ + '\0' + url + '\0' + "dump" + '\0' + "7D0" + '\0';
  ASSERT_EQ(static_cast<ssize_t>(request.size()),
            write(fds[0], request.data(), request.size()));
  // The helper can run on this same thread because its request already waits in the socket buffer
  // and its answer of one byte fits there too.
  EXPECT_EQ(0, CrashReporter::runUploaderHelper(fds[1], fds[1]));
  char answer = 0;
  ASSERT_EQ(1, read(fds[0], &answer, 1));
  EXPECT_EQ('1', answer);
  EXPECT_EQ(1u, server_.request_count());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(CrashReporterUploadTest, HelperLeavesQuietlyWithoutRequest) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(3, write(fds[0], "abc", 3));
  // Ends the input after three bytes with no terminator, which makes the request incomplete. With
  // the socket left open, the helper would wait for more.
  shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(0, CrashReporter::runUploaderHelper(fds[1], fds[1]));
  // Lets the read below return 0 for end of input; otherwise it would block, as no answer was
  // written.
  shutdown(fds[1], SHUT_WR);
  char answer;
  EXPECT_EQ(0, read(fds[0], &answer, 1));
  EXPECT_EQ(0u, server_.request_count());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace Engine
