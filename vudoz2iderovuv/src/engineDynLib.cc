/*
 * Opens shared libraries through the platform layer and keeps a table of them by requested name. A
 * DynLib wraps one handle, which load() fills, getSymbol() searches and unload() clears. The
 * manager's table holds raw pointers that it owns, so loading and unloading pass them through a
 * unique_ptr that frees the object on a throw.
 */
#include "engineDynLib.h"

#include <memory>

#include "base/logging.h"
#include "engineException.h"
#include "engineString.h"

namespace {

const char kFile[] = "src/engineDynLib";
// Fixed positions reported in the exceptions; they do not follow edits to this file.
const int kLoadFailureLine = 51;
const int kUnloadFailureLine = 67;

}  // namespace

DynLib::DynLib(const std::string& name) : name_(name), module_(nullptr) {}

DynLib::~DynLib() {}

// static
std::string DynLib::fileNameFor(const std::string& name) {
  if (Engine::endsWithText(name, ".so", false) ||
      Engine::endsWithText(name, ".dll", false) || name.find(".so.") != std::string::npos)
    return name;
  return name + ".so";
}

void DynLib::load() {
  LOG(INFO) << "Loading library " << name_;
  std::string error;
  module_ = platform::LoadDynamicLibrary(fileNameFor(name_), &error);
  if (!module_) {
    throw Engine::InternalErrorException(
        "Could not load dynamic library " + name_ + ".  System Error: " + error,
        "DynLib::load", kFile, kLoadFailureLine);
  }
}

int DynLib::unload() {
  LOG(INFO) << "Unloading library " << name_;
  std::string error;
  if (!platform::FreeDynamicLibrary(module_, &error)) {
    throw Engine::InternalErrorException(
        "Could not unload dynamic library " + name_ + ".  System Error: " + error,
        "DynLib::unload", kFile, kUnloadFailureLine);
  }
  // Reached only after a successful release, so isLoaded() still answers true after a throw.
  module_ = nullptr;
  return 1;
}

void* DynLib::getSymbol(const std::string& name) const {
  return platform::GetDynamicLibrarySymbol(module_, name);
}

namespace Engine {

DynLibManager::DynLibManager() {}

DynLibManager::~DynLibManager() {
  for (auto& entry : libraries_) {
    std::unique_ptr<DynLib> library(entry.second);
    // Caught inside the loop because an exception that leaves a destructor ends the process.
    try {
      library->unload();
    } catch (const Exception&) {
      // Already logged when it was made; the other libraries still go.
    }
  }
  libraries_.clear();
}

DynLib* DynLibManager::load(const std::string& name) {
  auto found = libraries_.find(name);
  if (found != libraries_.end())
    return found->second;
  std::unique_ptr<DynLib> library(new DynLib(name));
  library->load();
  libraries_[name] = library.get();
  return library.release();
}

void DynLibManager::unload(DynLib* library) {
  if (!library)
    return;
  std::unique_ptr<DynLib> owned(library);
  // The entry goes before the unload, which may throw, so the table keeps no pointer to the
  // deleted object. Comparing pointers spares a different library remembered under the same name.
  auto found = libraries_.find(library->getName());
  if (found != libraries_.end() && found->second == library)
    libraries_.erase(found);
  owned->unload();
}

}  // namespace Engine
