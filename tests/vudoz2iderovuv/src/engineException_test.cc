/*
 * Checks how engine exceptions build, cache, copy and log their text, and how the download error
 * category behaves. The same full description is expected from getFullDescription(), from what()
 * and in the error line logged when the exception is built. The fixture collects those lines, so
 * tests can count them. The category test needs no fixture because it expects no log output.
 */
#include "engineException.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace Engine {
namespace {

std::vector<std::string>* g_lines = nullptr;

bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  // Only error lines are kept, so lines of other severities cannot disturb the counts; they are
  // still swallowed by the return value.
  if (g_lines && severity == logging::LOG_ERROR)
    g_lines->push_back(text.substr(message_start));
  return true;
}

// Keeps the exceptions' log lines out of the log file and hands them to the test.
class EngineExceptionTest : public testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    previous_ = logging::GetLogLineHandler();
    logging::SetLogLineHandler(&CaptureLine);
  }
  void TearDown() override {
    logging::SetLogLineHandler(previous_);
    g_lines = nullptr;
  }

  std::vector<std::string> lines_;
  logging::LogLineHandlerFunction previous_ = nullptr;
};

TEST_F(EngineExceptionTest, FullDescriptions) {
  const struct {
    int number;
    const char* description;
    const char* source;
    const char* type;
    const char* file;
    int line;
    const char* expected;
  } kCases[] = {
      {7, "Could not load dynamic library icmp.  System Error: gone", "DynLib::load",
       "InternalErrorException", "src/engineDynLib", 51,
       "QLENG EXCEPTION(7:InternalErrorException): Could not load dynamic library icmp.  "
       "System Error: gone in DynLib::load at src/engineDynLib (line 51)"},
      {3, "bad", "Op::run", "OtherException", "f", 0,
       "QLENG EXCEPTION(3:OtherException): bad in Op::run"},
      {-1, "", "", "", "f", -5, "QLENG EXCEPTION(-1:):  in "},
  };
  for (const auto& c : kCases) {
    Exception e(c.number, c.description, c.source, c.type, c.file, c.line);
    EXPECT_EQ(c.expected, e.getFullDescription());
    EXPECT_STREQ(c.expected, e.what());
    EXPECT_EQ(c.number, e.getNumber());
    EXPECT_EQ(c.description, e.getDescription());
    EXPECT_EQ(c.source, e.getSource());
    EXPECT_EQ(c.file, e.getFile());
    EXPECT_EQ(c.line, e.getLine());
  }
}

TEST_F(EngineExceptionTest, LoggedOnceWhenBuilt) {
  InternalErrorException e("boom", "Test::run", "src/test", 9);
  // ASSERT, because lines_[0] is read next. The logged line ends with the newline that logging
  // appends.
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(
      "QLENG EXCEPTION(7:InternalErrorException): boom in Test::run at src/test (line "
      "9)\n",
      lines_[0]);
  // Neither a copy nor a later read of the description may log again, so the count stays at one.
  InternalErrorException copy(e);
  e.getFullDescription();
  EXPECT_EQ(1u, lines_.size());
}

TEST_F(EngineExceptionTest, CachedDescriptionAndCopies) {
  InternalErrorException e("boom", "Test::run", "src/test", 9);
  const std::string& first = e.getFullDescription();
  // Equal addresses show that the text is built once and returned by reference, and that what()
  // points into the same string.
  EXPECT_EQ(&first, &e.getFullDescription());
  EXPECT_EQ(first.c_str(), e.what());

  InternalErrorException copy(e);
  EXPECT_EQ(e.getFullDescription(), copy.getFullDescription());
  // A copy owns its own string, so it stays usable after the original is gone.
  EXPECT_NE(&e.getFullDescription(), &copy.getFullDescription());

  Exception assigned(1, "other", "Other::run", "X", "f", 2);
  // Assigning to the base type keeps only the Exception part, yet number and text must both
  // follow: 1 becomes 7.
  assigned = e;
  EXPECT_EQ(e.getFullDescription(), assigned.getFullDescription());
  EXPECT_EQ(7, assigned.getNumber());
}

TEST_F(EngineExceptionTest, InternalErrorsAreCaughtAsEngineAndStandardExceptions) {
  try {
    throw InternalErrorException("broken", "Test::throwIt", "src/test", 0);
  } catch (const Exception& e) {
    EXPECT_EQ(InternalErrorException::kNumber, e.getNumber());
    EXPECT_EQ(7, e.getNumber());
    EXPECT_EQ("QLENG EXCEPTION(7:InternalErrorException): broken in Test::throwIt",
              e.getFullDescription());
  }
  // A second throw is needed to show that a handler knowing only std::exception gets the full text
  // through the virtual what().
  try {
    throw InternalErrorException("broken", "Test::throwIt", "src/test", 0);
  } catch (const std::exception& e) {
    EXPECT_STREQ("QLENG EXCEPTION(7:InternalErrorException): broken in Test::throwIt",
                 e.what());
  }
}

TEST(EngineDownloadErrorCategoryTest, NameAndMessages) {
  const boost::system::error_category& category = get_download_error_category();
  // Boost tells categories apart by identity, so each call has to return the same object or equal
  // codes would compare unequal.
  EXPECT_EQ(&category, &get_download_error_category());
  EXPECT_STREQ("__DOWNLOAD_ERROR_CATEGORY", category.name());
  for (int code : {0, 1, 17, -3})
    EXPECT_EQ("", category.message(code));

  const boost::system::error_code code(5, category);
  EXPECT_EQ(5, code.value());
  EXPECT_EQ(&category, &code.category());
  // A code matches a condition of the same value and category; the next check shows that value 5
  // in another category does not match.
  EXPECT_TRUE(code == boost::system::error_condition(5, category));
  EXPECT_FALSE(code == boost::system::error_code(5, boost::system::generic_category()));
}

}  // namespace
}  // namespace Engine
