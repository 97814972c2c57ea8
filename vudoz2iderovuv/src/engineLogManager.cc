/*
 * Keeps one callback pointer for the whole process and passes text lines to it; forwardMessage
 * goes through the same pointer as the static calls.
 */
#include "engineLogManager.h"

namespace Engine {

namespace {

LogManager::LogCallback g_log_callback = nullptr;

}  // namespace

LogManager::LogManager() = default;

LogManager::~LogManager() = default;

// static
void LogManager::setLogCallback(LogCallback callback) {
  g_log_callback = callback;
}

// static
bool LogManager::invokeLogCallback(const char* text) {
  // The local copy makes the null test and the call use the same pointer.
  LogCallback callback = g_log_callback;
  if (callback == nullptr)
    return false;
  callback(text);
  return true;
}

bool LogManager::forwardMessage(int level,
                                const char* file,
                                int line,
                                const std::string& source,
                                const std::string& message) {
  invokeLogCallback(message.c_str());
  return true;
}

}  // namespace Engine
