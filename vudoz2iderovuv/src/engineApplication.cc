/*
 * Creates the application singleton on attach, unless present, and deletes it on detach.
 */
#include "engineApplication.h"

namespace Engine {

void engineModuleAttach() {
  if (!Application::getSingletonPtr())
    new Application();
}

void engineModuleDetach() {
  delete Application::getSingletonPtr();
}

}  // namespace Engine
