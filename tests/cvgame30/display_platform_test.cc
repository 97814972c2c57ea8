/*
 * Checks the rule that moves a Qt program to the xcb platform in a Wayland session, first as a
 * function of three strings, then through the environment variables themselves.
 */
#include "cvgame30/display_platform.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

TEST(DisplayPlatformTest, AsksForX11OnlyInAWaylandSessionWithoutAChosenPlatform) {
  const struct {
    // Null stands for an unset variable, and an empty value counts the same: "", "wayland", ""
    // still gives true.
    const char* qpa_platform;
    const char* session_type;
    // A display name is enough by itself and outweighs a session type of "x11".
    const char* wayland_display;
    bool x11;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, "x11", nullptr, false},
      {nullptr, "tty", nullptr, false},
      {nullptr, "wayland", nullptr, true},
      {"", "wayland", "", true},
      {nullptr, nullptr, "wayland-0", true},
      {nullptr, "x11", "wayland-0", true},
      {nullptr, "Wayland", nullptr, false},
      {"wayland", "wayland", "wayland-0", false},
      {"offscreen", "wayland", nullptr, false},
      {"xcb", nullptr, "wayland-0", false},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so null is replaced before joining.
    SCOPED_TRACE(std::string(c.qpa_platform ? c.qpa_platform : "(unset)") + " " +
                 (c.session_type ? c.session_type : "(unset)") + " " +
                 (c.wayland_display ? c.wayland_display : "(unset)"));
    EXPECT_EQ(c.x11,
              ShouldUseX11Platform(c.qpa_platform, c.session_type, c.wayland_display));
  }
}

TEST(DisplayPlatformTest, SetsXcbInTheEnvironment) {
  // A platform inherited from the test run, such as offscreen, would count as chosen and xcb would
  // not be set.
  test::ScopedEnvironment platform("QT_QPA_PLATFORM", nullptr);
  test::ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
  test::ScopedEnvironment display("WAYLAND_DISPLAY", nullptr);
  PreferX11UnderWayland();
  ASSERT_TRUE(getenv("QT_QPA_PLATFORM"));
  EXPECT_STREQ("xcb", getenv("QT_QPA_PLATFORM"));
}

TEST(DisplayPlatformTest, KeepsAChosenPlatform) {
  test::ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
  // This display alone would ask for X11, so an unchanged value shows that the chosen platform
  // wins.
  test::ScopedEnvironment display("WAYLAND_DISPLAY", "wayland-0");
  PreferX11UnderWayland();
  EXPECT_STREQ("offscreen", getenv("QT_QPA_PLATFORM"));
}

}  // namespace
