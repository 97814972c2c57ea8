// Screenshots of real windows for people to look at: run a test program under
// xvfb-run with QT_QPA_PLATFORM=xcb, and SaveScreenshot grabs the window from
// its screen (QScreen::grabWindow) into docs/screenshots/<name>.png, or into
// $QUILLON_SCREENSHOT_FOLDER when set. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_SCREENSHOT_H_
#define TESTS_DESKTOP_SUPPORT_SCREENSHOT_H_

#include <string>

class QRect;
class QWidget;

namespace test {

// True on a real display (not the offscreen platform).
bool CanTakeScreenshots();

// Shows |window|, waits until it is exposed and saves what the screen shows
// of it; the path of the saved file, or "" when it could not be taken.
std::string SaveScreenshot(QWidget* window, const std::string& name);

// Saves what the screen shows in |area| (every window there, as a person
// sees them) as |name|; the path, or "" when it could not be taken.
std::string SaveScreenArea(const QRect& area, const std::string& name);

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_SCREENSHOT_H_
