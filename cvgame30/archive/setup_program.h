// The setup program among an archive's items: what a game left to its own
// setup asks the user to run. No Qt: the look program links it.
#ifndef CVGAME30_ARCHIVE_SETUP_PROGRAM_H_
#define CVGAME30_ARCHIVE_SETUP_PROGRAM_H_

#include <string>
#include <vector>

// The setup program among an archive's file paths ('/' separated): the
// least deep file named "setup", "setup.exe" or "install.exe" (ignoring
// ASCII case), the first in path order of those; empty when there is none.
std::string SetupProgramOf(const std::vector<std::string>& paths);

#endif  // CVGAME30_ARCHIVE_SETUP_PROGRAM_H_
