#include "tests/support/fake_engine/fake_engine_control.h"

#include <dlfcn.h>

namespace test {

FakeEngineControl* FakeEngineControlOf(const std::string& path) {
  // The same handle the program under test gets for this path; kept.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library)
    return nullptr;
  typedef FakeEngineControl* (*ControlFunction)();
  ControlFunction control =
      reinterpret_cast<ControlFunction>(dlsym(library, "FakeEngine_Control"));
  return control ? control() : nullptr;
}

}  // namespace test
