// Engine::LogUploader sends the engine's beacon record files (engineLog.h)
// to the log server, in a process of its own (the engine_log_uploader
// program). The entry point fetches the server configuration document,
// settles the settings it needs, writes one test record, and sends every
// record file of the engine's log folder as one HTTP GET each (the file's
// decoded text is the query), deleting each file that was sent. A file that
// could not be sent stays for a later run. Nothing in the engine starts the
// feature by itself.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINERUNDLL32ENTRYPOINT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINERUNDLL32ENTRYPOINT_H_

#include <map>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"
#include "engineInterface.h"

namespace Engine {

class LogUploader {
 public:
  // What the entry reads from the server configuration document (p2sp.xml).
  struct ServerConfig {
    ServerConfig();

    std::vector<P2SPServerParam> cis_list;     // "p2sp/config/cis_list/cis"
    std::vector<P2SPServerParam> tunnel_list;  // "p2sp/config/tunnel_list/tunnel"
    std::string base_seed_url;
    std::string log_file_url;
    std::string log_file_part_name;  // "log_file" once the log URL is read
    std::string minidump_file_url;
    std::string minidump_file_part_name;  // "minidump_file" once its URL is read
    int listen_port;
    std::string default_save_path;
    unsigned max_download_speed;
    unsigned max_download_task_num;
    unsigned max_upload_speed;
    unsigned min_use_p2p_size;
    unsigned task_http_connections;  // 5 once min_use_p2p_size is read
    std::string game_list;
    std::string game_task_list_url;
    std::string log_url;                      // base URL of log uploads
    std::map<std::string, std::string> ping;  // attributes of "p2sp/config/log/ping"
  };

  // The configuration document's built-in URL.
  static const char kDefaultConfigurationUrl[];
  // The program that runs the entry, beside the engine's module.
  static const char kProgramName[];
  // Send and receive time-out of the configuration fetch and of each record.
  static constexpr unsigned kConfigurationTimeoutMs = 10000;
  static constexpr unsigned kRecordTimeoutMs = 3000;
  // Record files of this size or larger are sent without their text.
  static constexpr uint64 kMaxRecordBytes = 1024 * 1024;

  // The URL the entry fetches the configuration from (default
  // kDefaultConfigurationUrl).
  static void setConfigurationUrl(const std::string& url);
  static std::string configurationUrl();

  // Starts kProgramName from the engine module's folder (DIR_MODULE), in
  // that folder, with the one argument "sid:" + the preference sid + ";".
  // True when the process was started. The process is not waited for and
  // leaves no zombie behind.
  static bool launch();

  // Whether |sid| from the entry's command line may become part of a record
  // file name: it holds no '/' and no NUL.
  static bool isValidSid(const std::string& sid);

  // Parses the document: false when it does not parse, or when one of the
  // single elements or the ping element is missing (what was read before
  // stays filled). A missing server list stays empty.
  static bool readServerConfig(const std::string& xml, ServerConfig* config);

  // Sends one record file; true when it was read and the server answered
  // 200. With the debug switch file present, the decoded text and the
  // response are kept beside it (".bak.log", ".response.log").
  static bool uploadFile(const base::string16& path);

  // Names (without folder) of the files, not folders, in |folder|.
  static std::vector<base::string16> listFiles(const base::string16& folder);

  // Whether |name| is a record file name: four fields separated by '_' (the
  // fourth may hold '_' too), '.', and "log".
  static bool isRecordFileName(const base::string16& name);

  // The entry's command line, pieces "key:value" separated by ';'; the first
  // value of a key wins, a piece without ':' is ignored.
  static std::map<std::string, std::string> parseCommandLine(const char* command_line);

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(LogUploader);
};

}  // namespace Engine

// The entry: one pass over the log folder, as told above. |window|,
// |instance| and |show| are not used; |command_line| may be null.
void engineRundll32EntryPoint(void* window,
                              void* instance,
                              const char* command_line,
                              int show);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINERUNDLL32ENTRYPOINT_H_
