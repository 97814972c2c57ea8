/*
 * Exercises DynLib, which maps a library name to a file, loads it and resolves symbols, and
 * DynLibManager, which hands out one DynLib per name. Most tests load a small library whose path
 * the build supplies as ENGINE_DYNLIB_TEST_LIBRARY, and check the process with a dlopen probe as
 * well as the object's own state. The fixture diverts log lines into a vector that tests search
 * for messages. Since the probe sees the whole process, a test that left the library loaded would
 * upset the ones after it.
 */
#include "engineDynLib.h"

#include <dlfcn.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "engineException.h"
#include "gtest/gtest.h"

namespace Engine {
namespace {

// Built beside this program (tests/CMakeLists.txt).
const char kTestLibrary[] = ENGINE_DYNLIB_TEST_LIBRARY;

// The log handler is a plain function with no user argument, so the running fixture reaches it
// through this pointer.
std::vector<std::string>* g_lines = nullptr;

bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  // message_start is the offset where the message begins, so the logging prefix is cut off.
  // Returning true marks the line as handled, which keeps it out of the normal log output.
  if (g_lines)
    g_lines->push_back(text.substr(message_start));
  return true;
}

// Whether the test library is in the process.
bool TestLibraryIsLoaded() {
  // RTLD_NOLOAD yields a handle only if the library is already resident, but that handle still
  // adds a reference. Without the dlclose below, the probe itself would keep the library loaded
  // and the checks after unload() would fail.
  void* handle = dlopen(kTestLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (!handle)
    return false;
  dlclose(handle);
  return true;
}

// Keeps log lines out of the log file and hands them to the test.
class EngineDynLibTest : public testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    previous_ = logging::GetLogLineHandler();
    logging::SetLogLineHandler(&CaptureLine);
  }
  void TearDown() override {
    // The old handler goes back first, so CaptureLine is no longer installed when its vector goes
    // away.
    logging::SetLogLineHandler(previous_);
    g_lines = nullptr;
  }

  bool Logged(const std::string& message) const {
    for (const std::string& line : lines_) {
      if (line.find(message) != std::string::npos)
        return true;
    }
    return false;
  }

  std::vector<std::string> lines_;
  logging::LogLineHandlerFunction previous_ = nullptr;
};

TEST_F(EngineDynLibTest, FileNames) {
  // Lower-case .dll names and names holding .so, even with a version after it, are expected
  // unchanged. The others gain .so: x.DLL becomes x.DLL.so because case counts, and an empty name
  // becomes just .so.
  const struct {
    const char* name;
    const char* file;
  } kCases[] = {
      {"icmp", "icmp.so"},
      {"Dbghelp.dll", "Dbghelp.dll"},
      {"x.DLL", "x.DLL.so"},
      {"libzarnith3.so", "libzarnith3.so"},
      {"libm.so.6", "libm.so.6"},
      {"/opt/lib/libx", "/opt/lib/libx.so"},
      {"", ".so"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.file, DynLib::fileNameFor(c.name)) << c.name;
}

TEST_F(EngineDynLibTest, LoadsResolvesAndUnloads) {
  // If the library were already resident, the later checks could not show that load() brought it
  // in.
  ASSERT_FALSE(TestLibraryIsLoaded());
  DynLib library(kTestLibrary);
  EXPECT_FALSE(library.isLoaded());
  EXPECT_EQ(nullptr, library.getSymbol("engine_dynlib_test_answer"));

  library.load();
  EXPECT_TRUE(library.isLoaded());
  EXPECT_TRUE(TestLibraryIsLoaded());
  EXPECT_TRUE(Logged(std::string("Loading library ") + kTestLibrary));

  typedef int (*AnswerFunction)();
  AnswerFunction answer =
      reinterpret_cast<AnswerFunction>(library.getSymbol("engine_dynlib_test_answer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
  EXPECT_EQ(nullptr, library.getSymbol("no_such_symbol"));

  // Success is nonzero here, the opposite of dlclose, which returns 0.
  EXPECT_NE(0, library.unload());
  EXPECT_FALSE(TestLibraryIsLoaded());
  EXPECT_TRUE(Logged(std::string("Unloading library ") + kTestLibrary));
}

TEST_F(EngineDynLibTest, AppendsTheExtensionToABareName) {
  std::string bare = kTestLibrary;
  // Confirms that the three characters cut next really are the extension, so that load() has to
  // put them back.
  ASSERT_EQ(".so", bare.substr(bare.size() - 3));
  bare.resize(bare.size() - 3);
  DynLib library(bare);
  library.load();
  // The extension goes into the file name only; getName() still returns the name as given.
  EXPECT_EQ(bare, library.getName());
  EXPECT_TRUE(TestLibraryIsLoaded());
  library.unload();
}

TEST_F(EngineDynLibTest, MissingLibraryThrows) {
  DynLib library("no_such_engine_library");
  try {
    library.load();
    FAIL() << "loaded a missing library";
  } catch (const InternalErrorException& e) {
    EXPECT_EQ(7, e.getNumber());
    EXPECT_EQ("DynLib::load", e.getSource());
    // The line number is part of the expected text too, so this value and the suffix below must
    // change together with the number DynLib::load reports.
    EXPECT_EQ(51, e.getLine());
    const std::string prefix =
        "QLENG EXCEPTION(7:InternalErrorException): Could not load dynamic library "
        "no_such_engine_library.  System Error: no_such_engine_library.so: ";
    // Between prefix and suffix stands the system loader's own message, which differs between
    // systems, so only the two ends are compared.
    const std::string suffix = " in DynLib::load at src/engineDynLib (line 51)";
    const std::string& text = e.getFullDescription();
    EXPECT_EQ(prefix, text.substr(0, prefix.size()));
    // A text shorter than the suffix would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(suffix, text.substr(text.size() - suffix.size()));
  }
  EXPECT_FALSE(library.isLoaded());
}

TEST_F(EngineDynLibTest, UnloadingAnUnloadedLibraryThrows) {
  DynLib library(kTestLibrary);
  library.load();
  library.unload();
  try {
    library.unload();
    FAIL() << "unloaded twice";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string("Could not unload dynamic library ") + kTestLibrary +
                  ".  System Error: The handle is invalid.",
              e.getDescription());
    EXPECT_EQ("DynLib::unload", e.getSource());
    EXPECT_EQ(67, e.getLine());
  }
}

TEST_F(EngineDynLibTest, SystemLibrary) {
  // There is no residency check after unload(), because other parts of the process may hold the
  // math library as well.
  DynLib library("libm.so.6");
  library.load();
  typedef double (*CosFunction)(double);
  CosFunction cosine = reinterpret_cast<CosFunction>(library.getSymbol("cos"));
  ASSERT_NE(nullptr, cosine);
  EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
  library.unload();
}

TEST_F(EngineDynLibTest, ManagerLoadsEachNameOnce) {
  EXPECT_EQ(nullptr, DynLibManager::getSingletonPtr());
  {
    DynLibManager manager;
    EXPECT_EQ(&manager, DynLibManager::getSingletonPtr());

    DynLib* first = manager.load(kTestLibrary);
    DynLib* again = manager.load(kTestLibrary);
    EXPECT_EQ(first, again);
    // One load only: a single unload takes the library out of the process.
    manager.unload(first);
    EXPECT_FALSE(TestLibraryIsLoaded());

    // Names are remembered as asked for.
    DynLib* library = manager.load(kTestLibrary);
    EXPECT_EQ(kTestLibrary, library->getName());
    DynLib* math = manager.load("libm.so.6");
    EXPECT_NE(library, math);
    EXPECT_TRUE(TestLibraryIsLoaded());

    // A failed load remembers nothing and throws again.
    EXPECT_THROW(manager.load("no_such_engine_library"), InternalErrorException);
    // Had the failed DynLib been kept under its name, this second call would return it instead of
    // throwing.
    EXPECT_THROW(manager.load("no_such_engine_library"), InternalErrorException);
    // Null must be accepted. The two libraries above stay loaded on purpose, so that the
    // destructor has something to unload.
    manager.unload(nullptr);
  }
  // Destroying the manager unloads what it remembers.
  EXPECT_FALSE(TestLibraryIsLoaded());
  EXPECT_EQ(nullptr, DynLibManager::getSingletonPtr());
}

// An exception leaving the destructor would end the process, so the failed unload may show up only
// in the log. The unique_ptr lets the test destroy the manager at a chosen point and look at the
// log afterwards.
TEST_F(EngineDynLibTest, ManagerDestructionSurvivesAFailingUnload) {
  std::unique_ptr<DynLibManager> manager(new DynLibManager);
  DynLib* library = manager->load(kTestLibrary);
  // Unloaded behind the manager's back: its own unload then fails.
  library->unload();
  manager.reset();
  EXPECT_TRUE(Logged("Could not unload dynamic library"));
  EXPECT_EQ(nullptr, DynLibManager::getSingletonPtr());
}

}  // namespace
}  // namespace Engine
