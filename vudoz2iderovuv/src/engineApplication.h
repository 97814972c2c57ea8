// Engine::Application: the engine library's module object, made when the
// library is loaded and deleted when it is unloaded. It holds nothing; it
// only marks that the library is loaded.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEAPPLICATION_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEAPPLICATION_H_

#include "base/basictypes.h"
#include "engineSingleton.h"

namespace Engine {

class Application : public Singleton<Application> {
 public:
  Application() {}
  ~Application() {}

 private:
  DISALLOW_COPY_AND_ASSIGN(Application);
};

// The library's load and unload steps: the first makes the application
// object when there is none, the second deletes it. The engine library runs
// them from its static initialisation and destruction.
void engineModuleAttach();
void engineModuleDetach();

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEAPPLICATION_H_
