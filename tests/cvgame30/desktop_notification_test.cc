/*
 * Checks that ShowDesktopNotification passes title, text and timeout to the
 * org.freedesktop.Notifications service when it is on the session bus, and logs the message
 * otherwise. Each test looks at the bus first and skips itself if the bus does not suit it. The
 * two bus tests share one bus, so the first must end its service before the second expects none.
 */
#include "cvgame30/desktop_notification.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/test_support.h"

namespace {

const char kLogged[] = "notification: Corvina下载器 游戏 Astrevon 下载完成";

void Notify() {
  ShowDesktopNotification(QString::fromUtf8("Corvina下载器"),
                          QString::fromUtf8("游戏 Astrevon 下载完成"), 20000);
}

// The test programs run without a session bus: the message is logged.
TEST(DesktopNotificationTest, WithoutASessionBusTheMessageIsLogged) {
  if (QDBusConnection::sessionBus().isConnected())
    GTEST_SKIP() << "a session bus";
  test::DebugOutput output;
  Notify();
  EXPECT_TRUE(output.Holds(kLogged));
}

// Run for real under dbus-run-session (the CTest entry
// DesktopNotificationTest.OnAPrivateSessionBus); without a bus they are
// skipped.
TEST(DesktopNotificationOnBusTest, TheNotificationServiceShowsTheMessage) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    GTEST_SKIP() << "no session bus";
  test::ScopedTempFolder folder;
  // Set before the service starts, because a child process takes over the environment as it is at
  // its start.
  test::ScopedEnvironment log("FAKE_NOTIFICATIONS_LOG", folder.Child("log"));
  auto service = platform::Start({FAKE_NOTIFICATIONS}, "/");
  ASSERT_TRUE(service);
  // A started process does not own its bus name at once; a message sent before that could miss it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return bus.interface()
            ->isServiceRegistered("org.freedesktop.Notifications")
            .value();
      },
      test::kWaitMs));
  test::DebugOutput output;
  Notify();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !test::ReadFile(folder.Child("log")).empty(); }, test::kWaitMs));
  EXPECT_EQ("Notify " + QCoreApplication::applicationName().toStdString() +
                "|Corvina下载器|游戏 Astrevon 下载完成|20000\n",
            test::ReadFile(folder.Child("log")));
  EXPECT_FALSE(output.Holds("notification:"));
  kill(service->pid(), SIGTERM);
  // Waits for the process to end, so that its name is off the bus for the next test.
  platform::Wait(*service, std::nullopt, {});
}

TEST(DesktopNotificationOnBusTest, WithoutTheServiceTheMessageIsLogged) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    GTEST_SKIP() << "no session bus";
  ASSERT_FALSE(
      bus.interface()->isServiceRegistered("org.freedesktop.Notifications").value());
  test::DebugOutput output;
  Notify();
  // Waits for the line, since with a bus the failure may become known only after the call has
  // returned.
  EXPECT_TRUE(QTest::qWaitFor([&] { return output.Holds(kLogged); }, test::kWaitMs));
}

}  // namespace
