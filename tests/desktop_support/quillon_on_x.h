// What the tests that start Quillon as a user starts it share: the names it
// answers to and says, the X tools that drive its window on an X server of
// the test's own (Xvfb, xdotool, ImageMagick's import), and a fixture with
// the copy of the program folder, the account server and the helpers that
// start the X server and look at its screen.
#ifndef TESTS_DESKTOP_SUPPORT_QUILLON_ON_X_H_
#define TESTS_DESKTOP_SUPPORT_QUILLON_ON_X_H_

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/support/account_server_double.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace test {
namespace quillon_on_x {

inline constexpr char kQuitRequestEvent[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";
inline constexpr char kMainWindowShown[] = "cvgameAppDelegate::run main window shown";
// A port where no beacon is ever answered.
inline constexpr char kDeadBeaconUrl[] = "http://127.0.0.1:9/__qls.gif";
inline constexpr char kXvfb[] = "/usr/bin/Xvfb";
inline constexpr char kXdotool[] = "/usr/bin/xdotool";
inline constexpr char kImport[] = "/usr/bin/import";
// The title of a game's details window (a dialog that takes the main
// window's clicks while it shows).
inline constexpr char kDetailsWindowName[] = "^游戏简介$";

// Bounds of a broken run only; a sound one takes a fraction of them.
inline constexpr std::chrono::seconds kStartGuard(20);
inline constexpr std::chrono::seconds kExitGuard(10);

// The exit code of a wait status; -1 when the process did not exit.
int ExitCode(int status);

// Whether a window whose name matches |name| (a regular expression) shows
// on |display|.
bool ShowsAWindowNamed(const std::string& display, const std::string& name);

// A test that starts the copy's Quillon: |folder_| is the test's own,
// |program_| the copy, |account_| the account server it talks to.
class QuillonOnXTest : public testing::Test {
 protected:
  // A "p2sp" override of the deployment, read by the started program.
  void SetP2spValue(int id, const std::string& value);

  static std::u16string Utf16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
  }

  // Starts the copy's Quillon (or |program|, a way to it) with the account
  // double's port, its output in the file |output| of the test's folder.
  bool StartQuillon(HostProcess* quillon,
                    const std::string& output = "quillon.out",
                    const std::string& program = std::string());

  // Starts the copy's Quillon (or |program|) on the X server of |display|.
  bool StartQuillonOn(const std::string& display,
                      HostProcess* quillon,
                      const std::string& output,
                      const std::string& program = std::string());

  // Runs xdotool on |display| with |args| after "search --sync --onlyvisible
  // --name ^Corvina" (the main window is %1), its output into |output|;
  // whether it ended with 0 in time (with its output in |said|).
  bool OnTheMainWindow(const std::string& display,
                       const std::vector<std::string>& args,
                       const std::string& output,
                       std::string* said = nullptr);

  // Clicks the main window at |x|, |y| of its own.
  bool ClickTheMainWindow(const std::string& display, int x, int y);

  // Clicks the main window's ⚙ (the header's gear) until the settings
  // window (its title kSettingsTitle) shows: a click the window of a busy
  // machine did not take is made again. Whether it showed within
  // kStartGuard.
  static constexpr char kSettingsTitle[] = "^设置$";
  bool OpenTheSettings(const std::string& display);

  // Starts an X server of its own (one 1280 x 800 screen, no window manager,
  // no tray host) as |xvfb|: its display name, empty when none came.
  std::string StartXServer(HostProcess* xvfb);

  // Runs xdotool with |arguments| on |display|; whether it did its part.
  bool Xdotool(const std::string& display, const std::vector<std::string>& arguments);

  // Whether a game's details window shows on |display|.
  bool DetailsWindowShown(const std::string& display);

  // Whether the screen of |display| stays the same over two looks at it
  // (nothing on it moves).
  bool ScreenStill(const std::string& display);

  // Saves the screen of |display| as |name|.png in the folder that
  // $QUILLON_SCREENSHOT_FOLDER names; nothing when that is unset.
  void Screenshot(const std::string& display, const std::string& name);

  ScopedTempFolder folder_;
  ProgramFolderCopy program_;
  AccountServerDouble account_;
};

}  // namespace quillon_on_x
}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_QUILLON_ON_X_H_
