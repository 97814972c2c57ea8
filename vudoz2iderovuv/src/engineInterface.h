// The interface shared by the engine library (libzarnith3.so) and its host
// program: the start record, the server entry, and (further down) the
// callback and engine interfaces that cross the library boundary.
//
// Both sides compile this one header, so field order, types and slot order
// here are the contract: change nothing without changing both sides. The
// records are plain C structs with the natural x86-64 layout (no packing
// pragmas). The host owns what the pointers of a record point to; the engine
// copies everything it needs before P2SP_StartEngine returns.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_

#include <stddef.h>
#include <stdint.h>

// One server entry of the start record's server lists.
struct P2SPServerParam {
  int32_t id;     // server identifier
  uint32_t ip;    // IPv4 address in host byte order (first number most significant)
  uint16_t port;  // TCP port
  int32_t isp;    // network of the server: 0 other, 1 telecom, 2 netcom
};

// The start record handed to P2SP_StartEngine. No string pointer may be null
// (an empty text is ""); a list pointer is read only when its count is above
// 0. Every field is copied into the engine's preferences at start.
struct EngineParams {
  int32_t reserved;                     // 0; not read
  const char* seed_url_prefix;          // base URL of task seed documents
  uint16_t listen_port;                 // TCP port for incoming peer connections
  const char* save_path_utf8;           // folder that downloads are saved in (UTF-8)
  uint32_t max_download_speed;          // bytes per second; 0 = unlimited
  uint32_t max_upload_speed;            // bytes per second; 0 = unlimited
  uint32_t start_p2p_throttler;         // peers only for files larger than this
  uint32_t max_downloading_task;        // tasks downloading at the same time
  uint32_t task_http_connections;       // HTTP range connections per task
  const char* log_file_url;             // upload URL for log files
  const char* log_file_part_name;       // form part name of a log-file upload
  const char* minidump_file_url;        // upload URL for crash dumps
  const char* minidump_file_part_name;  // form part name of a crash-dump upload
  const P2SPServerParam* cis_list;      // rendezvous servers
  int32_t cis_count;                    // records at cis_list; 0 = none
  const P2SPServerParam* tunnel_list;   // tunnel (relay) servers
  int32_t tunnel_count;                 // records at tunnel_list; 0 = none
};

#if defined(__cplusplus) && defined(__x86_64__)
static_assert(sizeof(P2SPServerParam) == 16, "P2SPServerParam layout changed");
static_assert(offsetof(P2SPServerParam, isp) == 12, "P2SPServerParam layout changed");
static_assert(offsetof(EngineParams, seed_url_prefix) == 8,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, listen_port) == 16, "EngineParams layout changed");
static_assert(offsetof(EngineParams, save_path_utf8) == 24,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, task_http_connections) == 48,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, log_file_url) == 56, "EngineParams layout changed");
static_assert(offsetof(EngineParams, cis_list) == 88, "EngineParams layout changed");
static_assert(offsetof(EngineParams, tunnel_count) == 112, "EngineParams layout changed");
static_assert(sizeof(EngineParams) == 120, "EngineParams layout changed");
#endif

// ---------------------------------------------------------------------------
// The callback interface (IP2SPEngineCallback), the engine interface
// (IP2SPEngine) and the declarations of the exported P2SP_* functions belong
// here, below the records they use.
// ---------------------------------------------------------------------------

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_
