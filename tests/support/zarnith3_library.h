// The engine library as a host program meets it: libzarnith3.so loaded with
// dlopen (RTLD_NOW | RTLD_LOCAL) and its exports bound by name. Programs that
// use it never link the engine; they see its exports and interfaces only.
#ifndef TESTS_SUPPORT_ZARNITH3_LIBRARY_H_
#define TESTS_SUPPORT_ZARNITH3_LIBRARY_H_

#include <string>

#include "base/basictypes.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

class Zarnith3Library {
 public:
  Zarnith3Library();
  ~Zarnith3Library();

  // Loads the library at |path| and binds every export. On failure the
  // library is not kept and |error| (if given) says what went wrong.
  bool Load(const std::string& path, std::string* error = nullptr);
  bool loaded() const { return handle_ != nullptr; }
  // Stops nothing: the caller stops its engine first. Returns dlclose's
  // result, 0 when nothing was loaded. The engine library stays in the
  // process all the same (it cannot be unloaded, see its build); a later
  // Load binds the same copy again.
  int Unload();

  P2SP_StartEngineFunc StartEngine = nullptr;
  P2SP_StopEngineFunc StopEngine = nullptr;
  P2SP_AddTaskExFunc AddTaskEx = nullptr;
  P2SP_StartTaskFunc StartTask = nullptr;
  P2SP_StopTaskFunc StopTask = nullptr;
  P2SP_DeleteTaskFunc DeleteTask = nullptr;
  P2SP_UserActionFunc UserAction = nullptr;
  P2SP_GetErrorMessageFunc GetErrorMessage = nullptr;
  P2SP_AddTaskFunc AddTask = nullptr;
  P2SP_ResumeAllTasksFunc ResumeAllTasks = nullptr;
  engineSetPairValuePtrFunc SetPairValuePtr = nullptr;
  engineGetPairValuePtrFunc GetPairValuePtr = nullptr;
  engineSetPairValueIntFunc SetPairValueInt = nullptr;
  engineGetPairValueIntFunc GetPairValueInt = nullptr;
  engineSetPairValueCharFunc SetPairValueChar = nullptr;
  engineGetPairValueCharFunc GetPairValueChar = nullptr;
  engineSetPairValueBoostAnyPtrFunc SetPairValueBoostAnyPtr = nullptr;
  engineGetPairValueBoostAnyPtrFunc GetPairValueBoostAnyPtr = nullptr;

 private:
  template <typename Function>
  bool Bind(Function* function, const char* name, std::string* missing);
  void Clear();

  void* handle_ = nullptr;

  DISALLOW_COPY_AND_ASSIGN(Zarnith3Library);
};

}  // namespace test

#endif  // TESTS_SUPPORT_ZARNITH3_LIBRARY_H_
