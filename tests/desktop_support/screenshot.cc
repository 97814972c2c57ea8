/*
 * Both save functions grab pixels from a screen and write them as a PNG, returning an empty string
 * at the first step that fails. SaveScreenshot brings one widget up first, while SaveScreenArea
 * takes a rectangle of the primary screen as it stands. Both ask CanTakeScreenshots before
 * touching a screen and share ScreenshotFolder, which is created on demand.
 */
#include "tests/desktop_support/screenshot.h"

#include <stdlib.h>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace test {

namespace {

QString ScreenshotFolder() {
  const char* folder = getenv("QUILLON_SCREENSHOT_FOLDER");
  // A variable that is set but empty counts as unset.
  return folder && *folder ? QString(folder)
                           : QString(QUILLON_SOURCE_DIR "/docs/screenshots");
}

}  // namespace

bool CanTakeScreenshots() {
  return QGuiApplication::platformName() != "offscreen" &&
         QGuiApplication::primaryScreen();
}

std::string SaveScreenshot(QWidget* window, const std::string& name) {
  if (!CanTakeScreenshots())
    return std::string();
  window->show();
  window->raise();
  if (!QTest::qWaitForWindowExposed(window))
    return std::string();
  // Let the window paint once more after it is exposed.
  QTest::qWait(100);
  const QPixmap shot = window->screen()->grabWindow(window->winId());
  if (shot.isNull() || !QDir().mkpath(ScreenshotFolder()))
    return std::string();
  const QString path = ScreenshotFolder() + "/" + QString::fromStdString(name) + ".png";
  return shot.save(path, "PNG") ? path.toStdString() : std::string();
}

std::string SaveScreenArea(const QRect& area, const std::string& name) {
  QScreen* screen = CanTakeScreenshots() ? QGuiApplication::primaryScreen() : nullptr;
  if (!screen)
    return std::string();
  QTest::qWait(100);
  // Window id 0 stands for the whole screen, so the area is in screen coordinates and takes in
  // whatever windows overlap it.
  const QPixmap shot =
      screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (shot.isNull() || !QDir().mkpath(ScreenshotFolder()))
    return std::string();
  const QString path = ScreenshotFolder() + "/" + QString::fromStdString(name) + ".png";
  return shot.save(path, "PNG") ? path.toStdString() : std::string();
}

}  // namespace test
