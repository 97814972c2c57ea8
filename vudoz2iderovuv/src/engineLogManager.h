// Engine::LogManager carries one process-wide log callback: a plain function
// that receives a line of text. At most one manager exists at a time
// (getSingletonPtr); the callback itself is process-wide and unlocked, so it
// is to be set before other threads log through it.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINELOGMANAGER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINELOGMANAGER_H_

#include <string>

#include "base/basictypes.h"
#include "engineSingleton.h"

namespace Engine {

class LogManager : public Singleton<LogManager> {
 public:
  typedef void (*LogCallback)(const char* text);

  LogManager();
  ~LogManager();

  // Stores |callback|, replacing any previous one; null removes it.
  static void setLogCallback(LogCallback callback);
  // Calls the callback with |text|; false, calling nothing, without one.
  static bool invokeLogCallback(const char* text);

  // Hands |message| to the callback when one is set; the other values are
  // not used. Always true.
  bool forwardMessage(int level,
                      const char* file,
                      int line,
                      const std::string& source,
                      const std::string& message);

 private:
  DISALLOW_COPY_AND_ASSIGN(LogManager);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINELOGMANAGER_H_
