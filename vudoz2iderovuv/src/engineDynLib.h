// Shared libraries that the engine loads by name at run time, and the
// process-wide manager that remembers them.
//
// A name is kept as asked for; the file opened is that name, with ".so"
// appended unless it already names a library file (it ends in ".so" or
// ".dll", or carries a versioned ".so." suffix such as "libm.so.6"). Load and
// unload failures throw Engine::InternalErrorException, which stays inside the
// engine. Neither class takes a lock: one thread at a time uses them.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEDYNLIB_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEDYNLIB_H_

#include <map>
#include <string>

#include "base/basictypes.h"
#include "engineSingleton.h"
#include "platform/dynamic_library.h"

// One library, loaded or not.
class DynLib {
 public:
  explicit DynLib(const std::string& name);
  // Leaves the library loaded: unload() releases it.
  ~DynLib();

  // Opens the library. Throws Engine::InternalErrorException when it cannot.
  void load();
  // Releases it and returns nonzero. Throws Engine::InternalErrorException
  // when that fails or the library is not loaded.
  int unload();
  // The address of |name| in the library, or null.
  void* getSymbol(const std::string& name) const;

  // The name as asked for.
  const std::string& getName() const { return name_; }
  bool isLoaded() const { return module_ != nullptr; }

  // The file that load() opens for |name|.
  static std::string fileNameFor(const std::string& name);

 private:
  std::string name_;
  platform::LibraryHandle module_;

  DISALLOW_COPY_AND_ASSIGN(DynLib);
};

namespace Engine {

using ::DynLib;

// The libraries loaded by name, each loaded once. Engine::Root makes the one
// manager and deletes it, which unloads every library still remembered.
class DynLibManager : public Singleton<DynLibManager> {
 public:
  DynLibManager();
  virtual ~DynLibManager();

  // The library remembered under |name|, or a new one, loaded and then
  // remembered. Throws Engine::InternalErrorException (and remembers
  // nothing) when it cannot be loaded. The manager owns the result.
  DynLib* load(const std::string& name);
  // Forgets, unloads and deletes |library|. Throws
  // Engine::InternalErrorException when the unload fails; the object is
  // deleted all the same.
  void unload(DynLib* library);

 private:
  std::map<std::string, DynLib*> libraries_;

  DISALLOW_COPY_AND_ASSIGN(DynLibManager);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEDYNLIB_H_
