// quillon_crash_handoff: started by the desktop program's crash guard with
// the path of a fresh dump; keeps a copy and starts the bug-report tool.
#include "crash_dump/p2sp_crash_dump.h"

int main(int argc, char** argv) {
  return p2sp::run_crash_dump_handoff(argc, argv);
}
