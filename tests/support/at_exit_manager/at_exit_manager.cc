// The process's at-exit manager, as the engine library and the programs hold
// one: linked into the test programs of libraries whose code registers
// at-exit work (the path service's cache, for one).
#include "base/at_exit.h"

namespace {

base::AtExitManager g_exit_manager;

}  // namespace
