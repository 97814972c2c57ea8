/*
 * Runs the program, the X server and the X tools as child processes and judges them by exit code,
 * output or the files they write. A test first gets a display name from StartXServer(), passes it
 * to StartQuillonOn(), and then uses the same name for clicks, window searches and screen
 * captures. Settings for a child travel in environment variables held in a scope around its start.
 * The waits are bounded by the guards, so a hung tool ends in a failed result.
 */
#include "tests/desktop_support/quillon_on_x.h"

#include <stdlib.h>
#include <sys/wait.h>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "tests/desktop_support/wait_for.h"

namespace test {
namespace quillon_on_x {

int ExitCode(int status) {
  // A process ended by a signal gives -1, which no exit code from 0 to 255 equals, so it cannot
  // pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ShowsAWindowNamed(const std::string& display, const std::string& name) {
  ScopedTempFolder scratch;
  HostProcess search;
  ScopedEnvironment x_display("DISPLAY", display);
  // Without --sync the search looks once and exits with a nonzero code when nothing matches. A
  // search that could not start also counts as no window.
  return search.Start({kXdotool, "search", "--onlyvisible", "--name", name},
                      scratch.Child("out")) &&
         ExitCode(search.WaitForExit(kStartGuard)) == 0;
}

bool QuillonOnXTest::StartQuillon(HostProcess* quillon,
                                  const std::string& output,
                                  const std::string& program) {
  const std::string port = std::to_string(account_.port());
  // Must stay in scope until Start() has returned, as the child takes its environment when it is
  // launched.
  ScopedEnvironment account_port("QUILLON_ACCOUNT_PORT", port.c_str());
  return quillon->Start({program.empty() ? program_.path() + "/Quillon" : program},
                        folder_.Child(output));
}

bool QuillonOnXTest::StartQuillonOn(const std::string& display,
                                    HostProcess* quillon,
                                    const std::string& output,
                                    const std::string& program) {
  ScopedEnvironment platform("QT_QPA_PLATFORM", "xcb");
  ScopedEnvironment x_display("DISPLAY", display);
  return StartQuillon(quillon, output, program);
}

bool QuillonOnXTest::OnTheMainWindow(const std::string& display,
                                     const std::vector<std::string>& args,
                                     const std::string& output,
                                     std::string* said) {
  std::vector<std::string> argv = {kXdotool,        "search", "--sync",
                                   "--onlyvisible", "--name", "^Corvina"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The search walks the tree of windows and looks at each: one the program
  // closes meanwhile (a window of its start going) ends it with BadWindow
  // in that walk or look (X_QueryTree, X_GetWindowAttributes) before it
  // acted, and it looks again.
  for (int attempt = 0;; ++attempt) {
    // Each attempt needs a new process object and writes to the same output file, so |said| ends
    // up with the words of the last attempt.
    HostProcess xdotool;
    {
      ScopedEnvironment x_display("DISPLAY", display);
      if (!xdotool.Start(argv, folder_.Child(output)))
        return false;
    }
    const int status = xdotool.WaitForExit(kStartGuard);
    const std::string words = xdotool.Output();
    if (said)
      *said = words;
    if (ExitCode(status) == 0)
      return true;
    // Attempts run from 0 to 4, five in all. A BadWindow from another request is not retried,
    // because |args| may already have acted and a second run could click twice.
    if (attempt == 4 || words.find("BadWindow") == std::string::npos ||
        (words.find("X_QueryTree") == std::string::npos &&
         words.find("X_GetWindowAttributes") == std::string::npos)) {
      return false;
    }
  }
}

bool QuillonOnXTest::ClickTheMainWindow(const std::string& display, int x, int y) {
  std::string said;
  // %1 is the first window the search found, and --window makes |x| and |y| relative to its top
  // left corner.
  const bool clicked = OnTheMainWindow(
      display,
      {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click", "1"},
      "click.out", &said);
  EXPECT_TRUE(clicked) << said;
  return clicked;
}

bool QuillonOnXTest::OpenTheSettings(const std::string& display) {
  return WaitFor(
      [&] {
        ClickTheMainWindow(display, 919, 21);
        // Each click gets three seconds to bring up the window before the outer wait clicks again,
        // which leaves room for about six or seven clicks in the 20 seconds of kStartGuard.
        return WaitFor([&] { return ShowsAWindowNamed(display, kSettingsTitle); },
                       std::chrono::seconds(3));
      },
      kStartGuard);
}

void QuillonOnXTest::SetP2spValue(int id, const std::string& value) {
  // The number becomes the value's name in decimal, so id 7 writes a value named "7". Call this
  // before starting the program that is to read it.
  base::string16 path = kProgramRegistryKey;
  path += u"\\p2sp";
  base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
  ASSERT_EQ(0, key.WriteValue(Utf16(std::to_string(id)).c_str(), Utf16(value).c_str()));
}

std::string QuillonOnXTest::StartXServer(HostProcess* xvfb) {
  // The display number comes on a descriptor of its own: the server's
  // words (a warning about a display already in use, for one) go elsewhere.
  const std::string display_file = folder_.Child("xvfb.display");
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
  // so tests running in parallel need not agree on numbers.
  if (!xvfb->Start(
          {kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
          folder_.Child("xvfb.out"), display_file))
    return std::string();
  std::string display;
  xvfb->WaitForOutputMatching(
      [&](const std::string&) {
        const std::string number = ReadFile(display_file);
        const size_t end = number.find('\n');
        // The newline marks the number as complete; without this check a half-written "12" could
        // be read as display 1. The full text "12\n" gives ":12".
        if (end == std::string::npos)
          return false;
        display = ":" + number.substr(0, end);
        return true;
      },
      kStartGuard);
  // Still empty when the wait ran out before a whole line came.
  return display;
}

bool QuillonOnXTest::Xdotool(const std::string& display,
                             const std::vector<std::string>& arguments) {
  HostProcess xdotool;
  std::vector<std::string> argv = {kXdotool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  {
    ScopedEnvironment x_display("DISPLAY", display);
    if (!xdotool.Start(argv, folder_.Child("xdotool.out")))
      return false;
  }
  return ExitCode(xdotool.WaitForExit(kStartGuard)) == 0;
}

bool QuillonOnXTest::DetailsWindowShown(const std::string& display) {
  // A single look without waiting; false also covers an xdotool that failed to run.
  return Xdotool(display, {"search", "--onlyvisible", "--name", kDetailsWindowName});
}

bool QuillonOnXTest::ScreenStill(const std::string& display) {
  std::string shots[2];
  for (int i = 0; i < 2; ++i) {
    // BMP holds no creation time, so equal pixels give equal bytes and the files can be compared
    // directly.
    const std::string file = folder_.Child("screen" + std::to_string(i) + ".bmp");
    HostProcess import;
    if (!import.Start({kImport, "-display", display, "-window", "root", file},
                      folder_.Child("import.out")) ||
        ExitCode(import.WaitForExit(kStartGuard)) != 0) {
      return false;
    }
    shots[i] = ReadFile(file);
  }
  // The check for an empty first shot keeps two unreadable files from counting as a still screen.
  return !shots[0].empty() && shots[0] == shots[1];
}

void QuillonOnXTest::Screenshot(const std::string& display, const std::string& name) {
  const char* shots = getenv("QUILLON_SCREENSHOT_FOLDER");
  if (!shots)
    return;
  HostProcess import;
  // The .png ending tells import which format to write.
  ASSERT_TRUE(import.Start({kImport, "-display", display, "-window", "root",
                            std::string(shots) + "/" + name + ".png"},
                           folder_.Child("import.out")));
  import.WaitForExit(kStartGuard);
}

}  // namespace quillon_on_x
}  // namespace test
