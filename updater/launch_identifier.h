// The launch identifier shared by the desktop program and its resident
// updater: the updater's only accepted argument and the name of the event
// that the desktop program sets at its end to tell the updater to close.
#ifndef UPDATER_LAUNCH_IDENTIFIER_H_
#define UPDATER_LAUNCH_IDENTIFIER_H_

namespace updater {

constexpr char kLaunchIdentifier[] = "0F3A9C2E-71B4-4D8F-9E06-B25C4A17D0E9";

}  // namespace updater

#endif  // UPDATER_LAUNCH_IDENTIFIER_H_
