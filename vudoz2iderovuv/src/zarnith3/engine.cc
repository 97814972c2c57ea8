// The exports of the engine library (libzarnith3.so): the P2SP_ functions
// that drive the one download engine, and the pair-value functions.
//
// Everything else in the library is hidden; the version script zarnith3.map
// lists exactly these names. The library carries its own copy of the support
// library, with its own at-exit manager, made when the library is loaded and
// run when it is unloaded.

#include <exception>

#include "base/at_exit.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "engine/http_partial_download_client.h"
#include "engine/p2sp_engine.h"
#include "engineApplication.h"
#include "engineCrashGuard.h"
#include "engineDictionary.h"
#include "engineInterface.h"

namespace {

// Held for the whole body of the exports that touch the engine object.
base::Lock g_engine_lock;
// The maker of g_engine's HTTP range connections; lives as long as it.
CHttpPartialDownloadClientFactory* g_http_connection_factory = nullptr;

// The library's own at-exit manager.
base::AtExitManager g_exit_manager;

// Marks the library loaded while it is.
class ModuleLifetime {
 public:
  ModuleLifetime() { Engine::engineModuleAttach(); }
  ~ModuleLifetime() { Engine::engineModuleDetach(); }
};

ModuleLifetime g_module_lifetime;

// The texts of the result codes 0 to 15.
const char16_t* const kErrorMessages[] = {
    u"成功",
    u"任务已存在",
    u"下载任务种子失败",
    u"解析任务种子失败",
    u"校验任务种子失败",
    u"任务不存在",
    u"启动任务失败, 无法创建下载文件(磁盘空间不足或者路径错误)",
    u"同时下载任务已经达到最大值, 启动的任务将排队",
    u"HTTP下载解析URL失败",
    u"HTTP下载解析主机失败",
    u"HTTP下载连接服务器失败",
    u"HTTP下载发送请求失败",
    u"HTTP下载请求返回失败",
    u"HTTP下载不支持分块下载",
    u"HTTP下载HTTP头错误",
    u"HTTP下载读数据发生错误",
};

}  // namespace

// The crash guard (crash report, then the end of the process) wraps the body
// of every P2SP_ export but P2SP_GetErrorMessage.

bool P2SP_StartEngine(const EngineParams* params, IP2SPEngineCallback* callback) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  if (g_engine)
    return true;
  if (!params)
    return false;
  // What the engine runs on (its event queue and timers) takes descriptors:
  // a process that has none left cannot make it, and the start fails
  // without an engine instead of ending the process.
  try {
    g_engine = new CP2SPEngine(params, callback);
  } catch (const std::exception& e) {
    LOG(ERROR) << "P2SP_StartEngine: the engine could not be made: " << e.what();
    return false;
  }
  g_http_connection_factory = new CHttpPartialDownloadClientFactory(g_engine);
  g_engine->set_http_connection_factory(g_http_connection_factory);
  return g_engine->Start();
}

void P2SP_StopEngine() {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  if (!g_engine)
    return;
  g_engine->Stop();
  delete g_engine;
  g_engine = nullptr;
  delete g_http_connection_factory;
  g_http_connection_factory = nullptr;
}

bool P2SP_AddTaskEx(const char* file_md5,
                    const char* task_save_path_utf8,
                    const void* task_bbm,
                    int task_bbm_len,
                    const void* task_seed,
                    int task_seed_len) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  if (!g_engine)
    return false;
  return g_engine->AddTaskEx(file_md5, task_save_path_utf8, task_bbm, task_bbm_len,
                             task_seed, task_seed_len);
}

bool P2SP_StartTask(const char* file_md5) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  return g_engine ? g_engine->StartTask(file_md5) : false;
}

bool P2SP_StopTask(const char* file_md5) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  return g_engine ? g_engine->StopTask(file_md5) : false;
}

bool P2SP_DeleteTask(const char* file_md5) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  return g_engine ? g_engine->DeleteTask(file_md5) : false;
}

bool P2SP_UserAction(int action, int a, int b) {
  Engine::CrashGuard::Scope crash_guard;
  base::AutoLock lock(g_engine_lock);
  return g_engine ? g_engine->UserAction(action, a, b) : false;
}

const char16_t* P2SP_GetErrorMessage(int code) {
  if (code < 0 || code >= static_cast<int>(arraysize(kErrorMessages)))
    return u"";
  return kErrorMessages[code];
}

bool P2SP_AddTask(int reserved1, int reserved2) {
  Engine::CrashGuard::Scope crash_guard;
  NOTREACHED();
  return false;
}

bool P2SP_ResumeAllTasks() {
  Engine::CrashGuard::Scope crash_guard;
  NOTREACHED();
  return false;
}

void engineSetPairValuePtr(const char* key, void* value) {
  Engine::setPairValuePtr(key, value);
}

bool engineGetPairValuePtr(const char* key, void** out) {
  return Engine::getPairValuePtr(key, out);
}

void engineSetPairValueInt(const char* key, int value) {
  Engine::setPairValueInt(key, value);
}

bool engineGetPairValueInt(const char* key, int* out) {
  return Engine::getPairValueInt(key, out);
}

void engineSetPairValueChar(const char* key, const char* data, int length) {
  Engine::setPairValueChar(key, data, length);
}

bool engineGetPairValueChar(const char* key, void* buffer, unsigned* length) {
  return Engine::getPairValueChar(key, buffer, length);
}

void engineSetPairValueBoostAnyPtr(const char* key, const boost::any* value) {
  Engine::setPairValueBoostAnyPtr(key, value);
}

bool engineGetPairValueBoostAnyPtr(const char* key, boost::any* out) {
  return Engine::getPairValueBoostAnyPtr(key, out);
}
