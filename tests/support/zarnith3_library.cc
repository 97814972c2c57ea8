/*
 * Opens a shared library at run time and resolves its exports into function pointers, all or none.
 * Load drops any earlier library, opens the new one and has Bind look up each name; one missing
 * name undoes the whole load. The pointers are valid only between a successful Load and the next
 * Unload, which the destructor also runs.
 */
#include "tests/support/zarnith3_library.h"

#include <dlfcn.h>

namespace test {

Zarnith3Library::Zarnith3Library() = default;

Zarnith3Library::~Zarnith3Library() {
  Unload();
}

template <typename Function>
bool Zarnith3Library::Bind(Function* function, const char* name, std::string* missing) {
  *function = reinterpret_cast<Function>(dlsym(handle_, name));
  // A failed lookup leaves the pointer null and appends the name, so two failures read
  // "P2SP_StartTask, P2SP_StopTask".
  if (*function)
    return true;
  if (!missing->empty())
    *missing += ", ";
  *missing += name;
  return false;
}

bool Zarnith3Library::Load(const std::string& path, std::string* error) {
  Unload();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols from resolving those of libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* text = dlerror();
    if (error)
      *error = text ? text : "cannot load " + path;
    return false;
  }
  std::string missing;
  bool bound = Bind(&StartEngine, "P2SP_StartEngine", &missing);
  // Unlike &&, &= still runs Bind after a failure, so the error lists every missing name.
  bound &= Bind(&StopEngine, "P2SP_StopEngine", &missing);
  bound &= Bind(&AddTaskEx, "P2SP_AddTaskEx", &missing);
  bound &= Bind(&StartTask, "P2SP_StartTask", &missing);
  bound &= Bind(&StopTask, "P2SP_StopTask", &missing);
  bound &= Bind(&DeleteTask, "P2SP_DeleteTask", &missing);
  bound &= Bind(&UserAction, "P2SP_UserAction", &missing);
  bound &= Bind(&GetErrorMessage, "P2SP_GetErrorMessage", &missing);
  bound &= Bind(&AddTask, "P2SP_AddTask", &missing);
  bound &= Bind(&ResumeAllTasks, "P2SP_ResumeAllTasks", &missing);
  bound &= Bind(&SetPairValuePtr, "engineSetPairValuePtr", &missing);
  bound &= Bind(&GetPairValuePtr, "engineGetPairValuePtr", &missing);
  bound &= Bind(&SetPairValueInt, "engineSetPairValueInt", &missing);
  bound &= Bind(&GetPairValueInt, "engineGetPairValueInt", &missing);
  bound &= Bind(&SetPairValueChar, "engineSetPairValueChar", &missing);
  bound &= Bind(&GetPairValueChar, "engineGetPairValueChar", &missing);
  bound &= Bind(&SetPairValueBoostAnyPtr, "engineSetPairValueBoostAnyPtr", &missing);
  bound &= Bind(&GetPairValueBoostAnyPtr, "engineGetPairValueBoostAnyPtr", &missing);
  if (!bound) {
    if (error)
      *error = path + " does not export " + missing;
    Unload();
    return false;
  }
  return true;
}

// Returns dlclose's result, or 0 when nothing is loaded, so repeated calls are harmless.
int Zarnith3Library::Unload() {
  Clear();
  if (!handle_)
    return 0;
  const int result = dlclose(handle_);
  handle_ = nullptr;
  return result;
}

// Each pointer bound in Load needs its reset here, or it would dangle after dlclose.
void Zarnith3Library::Clear() {
  StartEngine = nullptr;
  StopEngine = nullptr;
  AddTaskEx = nullptr;
  StartTask = nullptr;
  StopTask = nullptr;
  DeleteTask = nullptr;
  UserAction = nullptr;
  GetErrorMessage = nullptr;
  AddTask = nullptr;
  ResumeAllTasks = nullptr;
  SetPairValuePtr = nullptr;
  GetPairValuePtr = nullptr;
  SetPairValueInt = nullptr;
  GetPairValueInt = nullptr;
  SetPairValueChar = nullptr;
  GetPairValueChar = nullptr;
  SetPairValueBoostAnyPtr = nullptr;
  GetPairValueBoostAnyPtr = nullptr;
}

}  // namespace test
