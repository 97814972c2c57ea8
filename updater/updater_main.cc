// cvgame_update: the desktop program's resident updater (see updater.h).
#include <string>
#include <vector>

#include "updater/updater.h"

int main(int argc, char** argv) {
  updater::UpdaterOptions options;
  options.tick = updater::TickFromEnvironment();
  return updater::RunUpdaterProgram(std::vector<std::string>(argv, argv + argc), options);
}
