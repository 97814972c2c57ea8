/*
 * Sends the record files of the log folder to a server as HTTP GET requests and deletes those that
 * were sent. engineRundll32EntryPoint drives the work: it fetches an XML configuration,
 * readServerConfig turns it into a ServerConfig, missing pair values are filled from that, and
 * uploadFile is called for names that isRecordFileName accepts. The pair values link the steps,
 * because uploadFile looks there first for its base URL, so they have to be stored before the
 * first upload. launch() starts a separate program with an argument in the form parseCommandLine
 * splits.
 */
#include "engineRundll32EntryPoint.h"

#include <arpa/inet.h>
#include <tinyxml.h>
#include <unistd.h>

#include <mutex>

#include "base/base64.h"
#include "base/base_paths.h"
#include "base/file_enumerator.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "engineAPI.h"
#include "engineDictionary.h"
#include "engineHelper.h"
#include "engineLog.h"
#include "engineMemoryMapFile.h"
#include "enginePreferences.h"
#include "engineRoot.h"
#include "engineString.h"
#include "engineTixmlHelper.h"
#include "engineWinSockHelper.h"
#include "platform/process.h"

namespace Engine {

const char LogUploader::kDefaultConfigurationUrl[] =
    "http://task.quillon.example/p2sp_n/p2sp.xml";
const char LogUploader::kProgramName[] = "engine_log_uploader";

namespace {

const int kConfigurationAttempts = 3;
const size_t kMaxRecordFieldLength = 255;
const char kLogPartName[] = "log_file";
const char kMiniDumpPartName[] = "minidump_file";
const unsigned kTaskHttpConnections = 5;

std::mutex g_configuration_url_mutex;
std::string* g_configuration_url = nullptr;  // guarded by the mutex above

int IspOf(const std::string& text) {
  if (text == "NORTH_SOUTH")
    return 0;
  if (text == "SOUTH")
    return 1;
  if (text == "NORTH")
    return 2;
  // Unknown text counts as NORTH_SOUTH.
  return 0;
}

P2SPServerParam ServerEntryOf(const XmlAttributes& attributes) {
  // Starts zeroed, and empty attributes are skipped, so whatever is missing or blank stays 0.
  P2SPServerParam entry = {};
  for (const auto& attribute : attributes) {
    const std::string& value = attribute.second;
    if (value.empty())
      continue;
    if (attribute.first == "id")
      entry.id = static_cast<int32_t>(stringToUInt(value));
    else if (attribute.first == "ip")
      entry.ip = ntohl(inet_addr(value.c_str()));
    else if (attribute.first == "port")
      entry.port = static_cast<uint16_t>(stringToInt(value));
    else if (attribute.first == "arga")
      entry.isp = IspOf(value);
  }
  return entry;
}

void ReadServerList(TiXmlDocument* document,
                    const char* path,
                    std::vector<P2SPServerParam>* list) {
  // A path that matches nothing adds nothing and reports no failure. An element with no attributes
  // still adds an entry, all zero.
  for (TiXmlElement* element = xmlFindElement(document, path); element;
       element = xmlNextSameNameElement(element)) {
    XmlAttributes attributes;
    xmlReadElement(element, &attributes, nullptr);
    list->push_back(ServerEntryOf(attributes));
  }
}

// Reads the text of the element at |path|; false when there is none.
bool ReadText(TiXmlDocument* document, const char* path, std::string* text) {
  return xmlReadElementAt(document, path, nullptr, text);
}

bool ReadUnsigned(TiXmlDocument* document, const char* path, unsigned* value) {
  std::string text;
  if (!ReadText(document, path, &text))
    return false;
  *value = stringToUInt(text);
  return true;
}

// The value of a preference that may be absent: empty then.
std::string Sid() {
  Preferences* preferences = Preferences::getSingletonPtr();
  std::string sid;
  if (preferences)
    preferences->sid(&sid);
  return sid;
}

// Writes |bytes| to |path| as a new file of exactly that size.
void WriteDebugCopy(const base::FilePath& path, const std::string& bytes) {
  MemoryMapFile file;
  if (!file.Create(path.value().c_str(), bytes.size()))
    return;
  const uint32 size = static_cast<uint32>(bytes.size());
  // Empty bytes need no Write, as the file already has its size of 0; otherwise a short write
  // counts as failure.
  const bool written = bytes.empty() || file.Write(0, bytes.data(), size) == size;
  file.Close();
  // A copy is whole or not there.
  if (!written)
    unlink(base::WideToUTF8(path.value()).c_str());
}

// One field of a record file name: the characters up to |stop| (1 to 255 of
// them), then |stop| itself.
bool ConsumeField(const base::string16& name, size_t* position, base::char16 stop) {
  // With name "ab_c", position 0 and stop '_', end is 2 and position moves to 3. On failure
  // position does not move.
  const size_t end = name.find(stop, *position);
  if (end == base::string16::npos || end == *position ||
      end - *position > kMaxRecordFieldLength) {
    return false;
  }
  *position = end + 1;
  return true;
}

bool IsWhiteSpace(base::char16 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

LogUploader::ServerConfig::ServerConfig()
    : listen_port(0),
      max_download_speed(0),
      max_download_task_num(0),
      max_upload_speed(0),
      min_use_p2p_size(0),
      task_http_connections(0) {}

// static
void LogUploader::setConfigurationUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_configuration_url_mutex);
  if (g_configuration_url == nullptr)
    g_configuration_url = new std::string;  // lives as long as the process
  *g_configuration_url = url;
}

// static
std::string LogUploader::configurationUrl() {
  std::lock_guard<std::mutex> lock(g_configuration_url_mutex);
  return g_configuration_url ? *g_configuration_url
                             : std::string(kDefaultConfigurationUrl);
}

// static
bool LogUploader::launch() {
  base::FilePath module_folder;
  if (!base::PathService::Get(base::DIR_MODULE, &module_folder))
    return false;
  const std::string folder = base::WideToUTF8(module_folder.value());
  std::string program = folder + "/" + kProgramName;
  // With no sid this is "sid:;", which parseCommandLine reads as a sid that is present but empty.
  std::string argument = "sid:" + Sid() + ";";
  char* argv[] = {&program[0], &argument[0], nullptr};
  // The program starts in the module's folder; the caller's own current
  // directory, shared by all its threads, is left alone. It is not waited
  // for, and leaves no zombie behind.
  return platform::StartDetachedProcess(argv, folder);
}

// static
bool LogUploader::isValidSid(const std::string& sid) {
  // The length 2 matters: built from the literal alone, the set would end at the NUL and hold just
  // '/'. An empty sid passes.
  return sid.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// static
bool LogUploader::readServerConfig(const std::string& xml, ServerConfig* config) {
  // Fields are filled as they are found, so false can leave *config half filled and the caller has
  // to discard it.
  TiXmlDocument document;
  if (!xmlParseText(&document, xml))
    return false;
  // The two lists are optional: their absence is not a failure, unlike that of the elements below.
  ReadServerList(&document, "p2sp/config/cis_list/cis", &config->cis_list);
  ReadServerList(&document, "p2sp/config/tunnel_list/tunnel", &config->tunnel_list);

  if (!ReadText(&document, "p2sp/config/base_seed_url", &config->base_seed_url))
    return false;
  if (!ReadText(&document, "p2sp/config/upload_file_log_url", &config->log_file_url))
    return false;
  config->log_file_part_name = kLogPartName;
  if (!ReadText(&document, "p2sp/config/upload_file_minidump",
                &config->minidump_file_url))
    return false;
  config->minidump_file_part_name = kMiniDumpPartName;
  std::string text;
  if (!ReadText(&document, "p2sp/config/listen_port", &text))
    return false;
  config->listen_port = stringToInt(text);
  if (!ReadText(&document, "p2sp/config/default_save_path", &config->default_save_path))
    return false;
  if (!ReadUnsigned(&document, "p2sp/config/max_download_speed",
                    &config->max_download_speed) ||
      !ReadUnsigned(&document, "p2sp/config/max_download_task_num",
                    &config->max_download_task_num) ||
      !ReadUnsigned(&document, "p2sp/config/max_upload_speed",
                    &config->max_upload_speed) ||
      !ReadUnsigned(&document, "p2sp/config/min_use_p2p_size",
                    &config->min_use_p2p_size)) {
    return false;
  }
  config->task_http_connections = kTaskHttpConnections;
  if (!ReadText(&document, "p2sp/config/game_list", &config->game_list) ||
      !ReadText(&document, "p2sp/config/game_task_list_url",
                &config->game_task_list_url) ||
      !ReadText(&document, "p2sp/config/log/url", &config->log_url)) {
    return false;
  }
  return xmlReadElementAt(&document, "p2sp/config/log/ping", &config->ping, nullptr);
}

// static
bool LogUploader::uploadFile(const base::string16& path) {
  std::string base_url;
  // The stored pair value wins; the preference is asked only when there is none.
  if (!_engineGetPairValueString(kLogUploadBaseUrlKey, &base_url)) {
    Preferences* preferences = Preferences::getSingletonPtr();
    if (preferences)
      preferences->log_file_url(&base_url);
  }
  DCHECK(!base_url.empty());

  MemoryMapFile file;
  if (!file.Open(path.c_str(), true))
    return false;
  std::string decoded;
  const uint64 length = file.GetLength();
  // Only lengths from 1 to kMaxRecordBytes - 1 are decoded. For an empty or larger file decoded
  // stays empty and the base URL alone is requested; if that succeeds, the entry point deletes the
  // file as sent.
  if (length >= 1 && length < kMaxRecordBytes) {
    std::string encoded(static_cast<size_t>(length), '\0');
    const uint32 read = file.Read(0, &encoded[0], static_cast<uint32>(length));
    // Read may return fewer bytes than asked, so just those are decoded. Text that fails to decode
    // ends the call without a request, and the file stays in the folder.
    if (read == 0 ||
        !base::Base64Decode(base::StringSlice(encoded.data(), read), &decoded)) {
      file.Close();
      return false;
    }
  }
  file.Close();

  const base::string16 url = base::UTF8ToWide(base::EscapeForURL(base_url + decoded));
  const DWORD timeout = kRecordTimeoutMs;
  std::string response;
  int status = 0;
  const bool sent = WinSockHelper::httpGet(url, WinSockHelper::FormFields(), &timeout,
                                           &response, &status);

  // The copies land beside the record: a_b_c_d.log gives a_b_c_d.bak.log and a_b_c_d.response.log.
  // isRecordFileName refuses both, because the text after the fourth field's dot is "bak.log" or
  // "response.log" and not "log", so a later run does not take them for records.
  if (engineIsAccessDebug()) {
    const base::FilePath record(path);
    WriteDebugCopy(record.ReplaceExtension(u".bak.log"), decoded);
    WriteDebugCopy(record.ReplaceExtension(u".response.log"), response);
  }
  return sent;
}

// static
std::vector<base::string16> LogUploader::listFiles(const base::string16& folder) {
  std::vector<base::string16> names;
  const base::FilePath root(folder);
  if (!base::file_util::PathExists(root))
    return names;
  // false keeps the search out of subfolders. Names are gathered before returning, so the caller
  // can delete files while it walks the list.
  base::file_util::FileEnumerator enumerator(root, false,
                                             base::file_util::FileEnumerator::FILES);
  for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next())
    names.push_back(path.BaseName().value());
  return names;
}

// static
bool LogUploader::isRecordFileName(const base::string16& name) {
  size_t position = 0;
  // Accepts names such as a_b_c_d.log: three fields ended by '_' and a fourth ended by '.'. As
  // each search takes the first stop character, the fourth field cannot contain a dot, though it
  // may contain '_'.
  if (!ConsumeField(name, &position, '_') || !ConsumeField(name, &position, '_') ||
      !ConsumeField(name, &position, '_') || !ConsumeField(name, &position, '.')) {
    return false;
  }
  // White space after the dot is skipped and the next word must be exactly "log", in lower case:
  // "a_b_c_d. log x" passes, "a_b_c_d.log2" does not.
  while (position < name.size() && IsWhiteSpace(name[position]))
    ++position;
  size_t end = position;
  while (end < name.size() && !IsWhiteSpace(name[end]))
    ++end;
  return name.compare(position, end - position, u"log") == 0;
}

// static
std::map<std::string, std::string> LogUploader::parseCommandLine(
    const char* command_line) {
  std::map<std::string, std::string> values;
  for (const std::string& piece : splitString(command_line ? command_line : "", ";")) {
    const size_t colon = piece.find(':');
    if (colon == std::string::npos)
      continue;
    // Only the first colon splits, so "x:1:2" gives x the value "1:2". insert keeps the first
    // value when a key comes twice.
    values.insert(std::make_pair(piece.substr(0, colon), piece.substr(colon + 1)));
  }
  return values;
}

}  // namespace Engine

// Only command_line is read; window, instance and show are ignored.
void engineRundll32EntryPoint(void* window,
                              void* instance,
                              const char* command_line,
                              int show) {
  using Engine::LogUploader;
  using Engine::Preferences;

  // A Root is made only when the process has none. It takes over the settings, so deleting it at
  // the end also deletes preferences. It is not started here, so there is no worker to stop first.
  Engine::Root* own_root = nullptr;
  if (Engine::Root::getSingletonPtr() == nullptr)
    own_root = new Engine::Root();

  const std::map<std::string, std::string> values =
      LogUploader::parseCommandLine(command_line);
  Preferences* preferences = engineGetPreferences();
  const base::string16 log_folder =
      preferences->getDirectory(Preferences::DIR_LOG).value();

  do {
    if (LogUploader::listFiles(log_folder).empty())
      break;

    const base::string16 url = base::UTF8ToWide(LogUploader::configurationUrl());
    const DWORD timeout = LogUploader::kConfigurationTimeoutMs;
    std::string document;
    int status = 0;
    // At most three tries, ended by the first for which httpGet returns true. The status decides
    // afterwards: it must be 200, and stays 0 if no try sets it.
    for (int attempt = 0; attempt < Engine::kConfigurationAttempts; ++attempt) {
      if (Engine::WinSockHelper::httpGet(url, Engine::WinSockHelper::FormFields(),
                                         &timeout, &document, &status)) {
        break;
      }
    }
    if (status != 200)
      break;
    LogUploader::ServerConfig config;
    if (!LogUploader::readServerConfig(document, &config))
      break;

    std::string value;
    // The configuration supplies the ping hosts only if one of them is missing and the ping
    // element had exactly two attributes, taken in the container's order whatever their names.
    // Both keys are then written.
    if ((!_engineGetPairValueString(Engine::kPingServer1Key, &value) ||
         !_engineGetPairValueString(Engine::kPingServer2Key, &value)) &&
        config.ping.size() == 2) {
      const std::string& first = config.ping.begin()->second;
      const std::string& second = (++config.ping.begin())->second;
      Engine::setPairValueChar(Engine::kPingServer1Key, first.data(),
                               static_cast<int>(first.size()));
      Engine::setPairValueChar(Engine::kPingServer2Key, second.data(),
                               static_cast<int>(second.size()));
    }
    if (!_engineGetPairValueString(Engine::kLogUploadBaseUrlKey, &value)) {
      Engine::setPairValueChar(Engine::kLogUploadBaseUrlKey, config.log_url.data(),
                               static_cast<int>(config.log_url.size()));
    }

    // A Root that was already there keeps its own settings; init runs only for the one made here.
    // params points into config's strings and lists, so config must live through the init call. An
    // empty list is passed as null with count 0.
    if (own_root != nullptr) {
      EngineParams params = {};
      params.reserved = 0;
      params.seed_url_prefix = config.base_seed_url.c_str();
      params.listen_port = static_cast<uint16_t>(config.listen_port);
      params.save_path_utf8 = config.default_save_path.c_str();
      params.max_download_speed = config.max_download_speed;
      params.max_upload_speed = config.max_upload_speed;
      params.start_p2p_throttler = config.min_use_p2p_size;
      params.max_downloading_task = config.max_download_task_num;
      params.task_http_connections = config.task_http_connections;
      params.log_file_url = config.log_file_url.c_str();
      params.log_file_part_name = config.log_file_part_name.c_str();
      params.minidump_file_url = config.minidump_file_url.c_str();
      params.minidump_file_part_name = config.minidump_file_part_name.c_str();
      params.cis_list = config.cis_list.empty() ? nullptr : config.cis_list.data();
      params.cis_count = static_cast<int32_t>(config.cis_list.size());
      params.tunnel_list =
          config.tunnel_list.empty() ? nullptr : config.tunnel_list.data();
      params.tunnel_count = static_cast<int32_t>(config.tunnel_list.size());
      preferences->init(&params);
    }

    // The sid becomes part of record file names.
    std::map<std::string, std::string>::const_iterator sid = values.find("sid");
    // Without a sid argument the stored one is left alone; a refused one is logged and the run
    // goes on.
    if (sid != values.end() && LogUploader::isValidSid(sid->second))
      preferences->set_sid(sid->second);
    else if (sid != values.end())
      LOG(WARNING) << "sid refused: it holds '/' or NUL";
    Engine::BeaconLog::logTest();

    const base::FilePath folder(log_folder);
    // Listed again, so files added since the first check are included.
    for (const base::string16& name : LogUploader::listFiles(log_folder)) {
      if (!LogUploader::isRecordFileName(name))
        continue;
      const base::FilePath path = folder.Append(name);
      // Delete runs only after a successful upload; a record that failed stays for a later run.
      if (LogUploader::uploadFile(path.value()) && !base::file_util::Delete(path, true))
        LOG(WARNING) << "a sent record file stays and is sent again: " << path.value();
    }
  } while (false);

  delete own_root;
}
