#include "vudoz2iderovuvdelegate/p2sp_xml.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_util.h"
#include "base/utf_string_conversion_utils.h"
#include "base/utf_string_conversions.h"
#include "base/xml_nesting.h"
#include "platform/replace_file_contents.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

namespace p2sp {

namespace {

const char kUtf8Bom[] = "\xEF\xBB\xBF";

// The document as TinyXML's printer writes it to a file.
bool PrintDocument(const TiXmlDocument& document, std::string* out) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (!stream)
    return false;
  document.Print(stream, 0);
  const bool ok = ferror(stream) == 0;
  fclose(stream);
  if (ok)
    out->append(buffer, size);
  free(buffer);
  return ok;
}

std::atomic<host_resolver> g_resolver{&resolve_host};

// 0: kHostLookupDeadline.
std::atomic<int64_t> g_lookup_deadline_ms{0};

std::chrono::milliseconds LookupDeadline() {
  const int64_t ms = g_lookup_deadline_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms)
                : std::chrono::duration_cast<std::chrono::milliseconds>(kHostLookupDeadline);
}

// One lookup's answer, written by its thread under the board's mutex.
struct LookupAnswer {
  bool done = false;
  uint32_t address = 0;
};

// A server whose name had no address when its p2sp.xml was read, and its
// latest lookup.
struct UnresolvedServer {
  server_kind kind;
  int32_t id;
  uint16_t port;
  std::string name;
  std::shared_ptr<LookupAnswer> answer;
};

// What the lookups' threads report to the parse that waits for them, and the
// servers still without an address. Never destroyed: a lookup that never
// answers keeps its thread to the end.
struct LookupBoard {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned generation = 0;  // raised by cancel_host_lookups
  std::vector<UnresolvedServer> unresolved;
};
LookupBoard& Board() {
  static LookupBoard* board = new LookupBoard;
  return *board;
}

// One server name to look up, and where its address goes.
struct HostLookup {
  std::vector<P2SPServerParam>* list;
  size_t index;
  std::string name;
  server_kind kind;
};

// Starts looking |name| up on a thread of its own; the answer arrives in the
// result, under the board's mutex.
std::shared_ptr<LookupAnswer> StartLookup(const std::string& name) {
  LookupBoard& board = Board();
  const host_resolver resolver = g_resolver.load();
  auto answer = std::make_shared<LookupAnswer>();
  try {
    std::thread([resolver, answer, name, &board] {
      const uint32_t address = resolver(name.c_str());
      std::lock_guard<std::mutex> hold(board.mutex);
      answer->address = address;
      answer->done = true;
      board.changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(board.mutex);
    answer->done = true;  // no thread: no address
  }
  return answer;
}

// Looks every name up at once, each on a thread of its own, and waits for
// them until LookupDeadline passed or cancel_host_lookups is called. A
// server without an address by then keeps the address 0 and is remembered
// (with its lookup, which may still answer) for look_up_unresolved_servers.
void ResolveHosts(const std::vector<HostLookup>& lookups) {
  LookupBoard& board = Board();
  std::vector<std::shared_ptr<LookupAnswer>> answers;
  unsigned generation;
  {
    std::lock_guard<std::mutex> hold(board.mutex);
    generation = board.generation;
  }
  for (const HostLookup& lookup : lookups)
    answers.push_back(StartLookup(lookup.name));
  std::unique_lock<std::mutex> hold(board.mutex);
  const bool all = board.changed.wait_for(hold, LookupDeadline(), [&] {
    if (board.generation != generation)
      return true;
    for (const auto& answer : answers) {
      if (!answer->done)
        return false;
    }
    return true;
  });
  // The servers of this document replace those of an earlier one.
  board.unresolved.clear();
  for (size_t i = 0; i < lookups.size(); ++i) {
    P2SPServerParam& server = (*lookups[i].list)[lookups[i].index];
    if (answers[i]->done && answers[i]->address != 0) {
      server.ip = answers[i]->address;
      continue;
    }
    server.ip = 0;
    LOG(WARNING) << "p2sp.xml: no address for " << lookups[i].name
                 << (answers[i]->done ? "" : " in time") << "; looked up again later";
    board.unresolved.push_back(UnresolvedServer{lookups[i].kind, server.id, server.port,
                                                lookups[i].name, answers[i]});
  }
  if (!all)
    LOG(WARNING) << "p2sp.xml: server lookups abandoned";
}

// The bytes of the document |handler| builds for |path|, as a file holds them.
bool RenderDocument(XmlHandler* handler, const base::string16& path, std::string* out) {
  TiXmlDocument document;
  handler->write_document(&document, path);
  if (handler->failed_)
    return false;
  *out = handler->write_bom_ ? kUtf8Bom : "";
  return PrintDocument(document, out);
}

// The servers of p2sp.xml: defaults of one `cis` or `tunnel` element.
struct ServerDefaults {
  const char* id;
  const char* ip;
  const char* port;
};
const ServerDefaults kCisDefaults = {"10001", QUILLON_P2SP_DEFAULT_CIS_IP, "7090"};
const ServerDefaults kTunnelDefaults = {"20001", QUILLON_P2SP_DEFAULT_TUNNEL_IP, "8090"};

// base::StringToInt's number even when the whole text is not one.
int LeadingInt(const std::string& text) {
  int value = 0;
  (void)base::StringToInt(text, &value);
  return value;
}

// A whole-text decimal number, or |fallback|.
int WholeInt(const std::string& text, int fallback) {
  int value = 0;
  return base::StringToInt(text, &value) ? value : fallback;
}

// The server without its address; |*host| gets the name to look up.
P2SPServerParam ReadServer(const XmlElementAttribute& attributes,
                           const ServerDefaults& defaults,
                           std::string* host) {
  P2SPServerParam server;
  server.id = LeadingInt(attributes.getAsString("id", defaults.id));
  server.ip = 0;
  *host = attributes.getAsString("ip", defaults.ip);
  server.port =
      static_cast<uint16_t>(LeadingInt(attributes.getAsString("port", defaults.port)));
  const std::string area = attributes.getAsString("arga", "NORTH_SOUTH");
  server.isp = area == "NORTH" ? 2 : area == "SOUTH" ? 1 : 0;
  return server;
}

class p2sp_xml_hanlder : public XmlHandler {
 public:
  explicit p2sp_xml_hanlder(settings* record) : record_(record) {}

  // The server names the document gave, to be looked up.
  const std::vector<HostLookup>& lookups() const { return lookups_; }

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    const std::string name = element.ValueStr();
    const std::string text = xml_element_text(element);
    settings& r = *record_;
    if (name == "update_engine_dll_url") {
      r.update_engine_dll_url_ = text;
    } else if (name == "cis") {
      AddServer(&r.cis_, &cis_read_, kMaxCisServers, first, kCisDefaults, name);
    } else if (name == "tunnel") {
      AddServer(&r.tunnel_, &tunnels_read_, kMaxTunnelServers, first, kTunnelDefaults,
                name);
    } else if (name == "base_seed_url") {
      r.base_seed_url_ = text;
    } else if (name == "upload_file_log_url") {
      r.upload_file_log_url_ = text;
    } else if (name == "upload_file_minidump") {
      r.upload_file_minidump_ = text;
    } else if (name == "listen_port") {
      r.listen_port_ = static_cast<int16_t>(WholeInt(text, 9000));
    } else if (name == "default_save_path") {
      r.default_save_path_ = text;
    } else if (name == "max_download_speed") {
      r.max_download_speed_ = WholeInt(text, 0);
    } else if (name == "max_download_task_num") {
      r.max_download_task_num_ = WholeInt(text, 10);
    } else if (name == "max_upload_speed") {
      r.max_upload_speed_ = WholeInt(text, 102400);
    } else if (name == "min_use_p2p_size") {
      r.min_use_p2p_size_ = WholeInt(text, 209715200);
    } else if (name == "game_list") {
      r.game_list_ = text;
    } else if (name == "game_task_list_url") {
      r.game_task_list_url_ = text;
    } else if (name == "url") {
      r.url_ = text;
    } else if (name == "ping") {
      const XmlElementAttribute attributes(first);
      for (const auto& value : attributes.values()) {
        if (r.ping_.size() >= kMaxPingEntries && !r.ping_.count(value.first)) {
          LOG(WARNING) << "p2sp.xml: more than " << kMaxPingEntries
                       << " ping entries; the rest are ignored";
          break;
        }
        r.ping_.insert(value);
      }
    }
    return true;
  }

 private:
  // Appends the server of |first| to |list| unless the document already gave
  // |bound| of them.
  void AddServer(std::vector<P2SPServerParam>* list,
                 size_t* read,
                 size_t bound,
                 const TiXmlAttribute* first,
                 const ServerDefaults& defaults,
                 const std::string& name) {
    if (++*read > bound) {
      if (*read == bound + 1)
        LOG(WARNING) << "p2sp.xml: more than " << bound << " " << name
                     << " servers; the rest are ignored";
      return;
    }
    std::string host;
    list->push_back(ReadServer(XmlElementAttribute(first), defaults, &host));
    lookups_.push_back(HostLookup{list, list->size() - 1, host,
                                  list == &record_->cis_ ? server_kind::cis
                                                         : server_kind::tunnel});
  }

  settings* record_;
  size_t cis_read_ = 0;
  size_t tunnels_read_ = 0;
  std::vector<HostLookup> lookups_;
};

// The attributes of a `game` element that its record takes.
enum Field {
  kId,
  kName,
  kSubtitle,
  kWebsiteUrl,
  kLogoUrl,
  kRegistryKey,
  kNewLogoUrl,
  kIntroduction,
  kIsHide,
  kClass,
  kFieldCount
};
const char* const kFields[kFieldCount] = {
    "id",          "name",       "subtitle",     "websiteurl", "logourl",
    "registrykey", "newlogourl", "Introduction", "ishide",     "class",
};

class p2sp_gamelist_hanlder : public XmlHandler {
 public:
  p2sp_gamelist_hanlder(game_map* games, class_map* classes)
      : games_(games), classes_(classes) {
    max_elements_ = k_game_list_max_elements;
    index_classes();
  }

  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    if (element.ValueStr() != "game")
      return true;
    // One pass over the attributes (a parsed element never repeats a name),
    // and the record built where the map keeps it: a list of many games
    // costs little beyond the records themselves.
    const std::string* values[kFieldCount] = {};
    for (const TiXmlAttribute* a = first; a; a = a->Next()) {
      const std::string& name = a->NameTStr();
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (name == kFields[i]) {
          values[i] = &a->ValueStr();
          break;
        }
      }
    }
    const auto text = [&values](Field field) -> const std::string& {
      static const std::string kEmpty;
      return values[field] ? *values[field] : kEmpty;
    };
    const auto number = [&values](Field field, int fallback) {
      return values[field] ? string_conversions::parseInt(*values[field], fallback)
                           : fallback;
    };
    const int class_ = class_id(base::UTF8ToWide(text(kClass)));
    // The first game of an id stays.
    const auto placed = games_->try_emplace(number(kId, -1));
    if (!placed.second)
      return true;
    game& g = placed.first->second;
    g.gid_ = placed.first->first;
    g.name_ = base::UTF8ToWide(text(kName));
    g.subtitle_ = base::UTF8ToWide(text(kSubtitle));
    g.websiteurl_ = text(kWebsiteUrl);
    g.logourl_ = text(kLogoUrl);
    g.registrykey_ = text(kRegistryKey);
    g.newlogourl_ = text(kNewLogoUrl);
    g.introduction_ = text(kIntroduction);
    g.ishide_ = number(kIsHide, 0) != 0;
    g.class_ = class_;
    return true;
  }

 private:
  // The id of the class |name|, a new one (the map's size) when it has none.
  int class_id(const base::string16& name) {
    const auto found = ids_.find(name);
    if (found != ids_.end())
      return found->second;
    const int id = static_cast<int>(classes_->size());
    const bool taken = classes_->count(id) != 0;
    (*classes_)[id] = name;
    if (taken)
      index_classes();  // a map with gaps given by the caller: a name was replaced
    else
      ids_[name] = id;
    return id;
  }

  // ids_ from the class map, in key order, so that a name held twice keeps
  // its first id.
  void index_classes() {
    ids_.clear();
    for (const auto& entry : *classes_)
      ids_.insert(std::make_pair(entry.second, entry.first));
  }

  game_map* games_;
  class_map* classes_;
  // The class map turned around, so that a game's class is found at once.
  std::map<base::string16, int> ids_;
};

}  // namespace

bool XmlHandler::write_document(TiXmlDocument* document, const base::string16& path) {
  return false;
}

XmlElementAttribute::XmlElementAttribute(const TiXmlAttribute* first) {
  for (const TiXmlAttribute* a = first; a; a = a->Next())
    values_.insert(std::make_pair(a->NameTStr(), a->ValueStr()));
}

int XmlElementAttribute::getAsInt(const std::string& name, int fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback
                             : string_conversions::parseInt(it->second, fallback);
}

std::string XmlElementAttribute::getAsString(const std::string& name,
                                             const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

bool xml_text_is_whole_utf8(const std::string& text) {
  const size_t length = text.size();
  for (size_t i = 0; i < length; ++i) {
    unsigned int code_point;
    if (!base::ReadCodePoint(text.data(), length, &i, &code_point))
      return false;
  }
  return true;
}

bool xml_parse_text(TiXmlDocument* document,
                    const std::string& text,
                    size_t max_elements) {
  // TinyXML skips a multi-byte character by its lead byte alone and so reads
  // past the end of a text cut inside one: only whole UTF-8 goes in.
  if (!xml_text_is_whole_utf8(text) ||
      !base::XmlNestingWithin(text, k_xml_max_nesting, k_xml_max_attributes,
                              max_elements))
    return false;
  document->Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  return !document->Error();
}

std::string xml_element_text(const TiXmlElement& element) {
  const char* text = element.GetText();
  return text ? text : "";
}

bool XmlParser::parse(XmlHandler* handler, const std::string& text) {
  TiXmlDocument document;
  if (!xml_parse_text(&document, text, handler->max_elements_))
    return false;
  document.Accept(handler);
  return true;
}

bool XmlParser::print(XmlHandler* handler, std::string* out) {
  return RenderDocument(handler, base::string16(), out);
}

bool XmlParser::save(XmlHandler* handler, const base::string16& path) {
  std::string contents;
  if (!RenderDocument(handler, path, &contents))
    return false;
  const platform::ErrorCode result =
      platform::ReplaceFileContents(base::UTF16ToUTF8(path), contents, 0644);
  if (result != platform::kErrorSuccess) {
    platform::SetLastError(result);
    return false;
  }
  return true;
}

bool run_document_handler(XmlParser& parser,
                          XmlHandler* handler,
                          const std::string& text) {
  return parser.parse(handler, text) && !handler->failed_;
}

bool xml_read_element(const std::string& xml,
                      const std::string& path,
                      xml_attributes* attributes,
                      std::string* text) {
  TiXmlDocument document;
  if (!xml_parse_text(&document, xml))
    return false;
  return xml_read_element_in_document(&document, path, attributes, text);
}

bool xml_read_element_in_document(TiXmlDocument* document,
                                  const std::string& path,
                                  xml_attributes* attributes,
                                  std::string* text) {
  TiXmlElement* element = xml_find_element(document, path);
  return element && xml_read_element_data(element, attributes, text);
}

TiXmlElement* xml_find_element(TiXmlDocument* document, const std::string& path) {
  if (!document || document->Error())
    return nullptr;
  TiXmlNode* node = document->RootElement();
  const std::vector<std::string> names = split(path, "/", 0);
  for (size_t i = 1; node && i < names.size(); ++i)
    node = node->FirstChild(names[i]);
  return node ? node->ToElement() : nullptr;
}

bool xml_read_element_data(TiXmlElement* element,
                           xml_attributes* attributes,
                           std::string* text) {
  if (!element || (!attributes && !text))
    return false;
  if (text)
    *text = xml_element_text(*element);
  if (attributes) {
    const XmlElementAttribute read(element->FirstAttribute());
    attributes->insert(read.values().begin(), read.values().end());
  }
  return true;
}

TiXmlElement* xml_ensure_element(TiXmlNode* start,
                                 const std::string& path,
                                 const xml_attributes* attributes,
                                 const std::string* text,
                                 bool new_last) {
  if (!start)
    return nullptr;
  std::vector<std::string> names = split(path, "/", 0);
  if (names.empty() || (names.size() == 1 && names[0].empty()))
    return nullptr;
  TiXmlNode* parent = start;
  TiXmlNode* current = start;
  bool found = false;
  for (const std::string& name : names) {
    parent = current;
    current = parent->FirstChildElement(name);
    found = current != nullptr;
    if (!found)
      current = parent->LinkEndChild(new TiXmlElement(name));
  }
  if (found && new_last)
    current = parent->LinkEndChild(new TiXmlElement(names.back()));
  TiXmlElement* result = current->ToElement();
  if (attributes) {
    for (const auto& attribute : *attributes)
      result->SetAttribute(attribute.first, attribute.second);
  }
  if (text) {
    result->Clear();
    result->LinkEndChild(new TiXmlText(*text));
  }
  return result;
}

uint32_t resolve_host(const char* name) {
  if (!name || !*name)
    return 0;
  struct in_addr literal;
  if (inet_pton(AF_INET, name, &literal) == 1)
    return ntohl(literal.s_addr);
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
    return 0;
  const uint32_t address =
      ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return address;
}

void set_host_resolver(host_resolver resolver) {
  g_resolver = resolver ? resolver : &resolve_host;
}

void set_host_lookup_deadline(std::chrono::milliseconds deadline) {
  g_lookup_deadline_ms = deadline.count() > 0 ? deadline.count() : 0;
}

std::chrono::milliseconds host_lookup_deadline() {
  return LookupDeadline();
}

bool unresolved_servers_left() {
  LookupBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.mutex);
  return !board.unresolved.empty();
}

void look_up_unresolved_servers() {
  LookupBoard& board = Board();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> hold(board.mutex);
    for (const UnresolvedServer& server : board.unresolved) {
      if (server.answer->done && server.answer->address == 0)
        names.push_back(server.name);
    }
  }
  // One lookup per name, shared by the servers that give it.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    std::shared_ptr<LookupAnswer> answer = StartLookup(name);
    std::lock_guard<std::mutex> hold(board.mutex);
    for (UnresolvedServer& server : board.unresolved) {
      if (server.name == name && server.answer->done && server.answer->address == 0)
        server.answer = answer;
    }
  }
}

bool take_found_servers(server_list* cis, server_list* tunnel) {
  LookupBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.mutex);
  bool found = false;
  for (auto it = board.unresolved.begin(); it != board.unresolved.end();) {
    if (!it->answer->done || it->answer->address == 0) {
      ++it;
      continue;
    }
    server_list* list = it->kind == server_kind::cis ? cis : tunnel;
    for (P2SPServerParam& server : *list) {
      if (server.ip == 0 && server.id == it->id && server.port == it->port) {
        server.ip = it->answer->address;
        found = true;
        LOG(INFO) << "p2sp.xml: " << it->name << " found";
        break;
      }
    }
    it = board.unresolved.erase(it);
  }
  return found;
}

void drop_unaddressed_servers(server_list* servers) {
  servers->erase(std::remove_if(servers->begin(), servers->end(),
                                [](const P2SPServerParam& server) { return server.ip == 0; }),
                 servers->end());
}

void cancel_host_lookups() {
  LookupBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.mutex);
  ++board.generation;
  board.changed.notify_all();
}

bool parse_p2sp_xml(XmlParser& parser, const std::string& text, settings* out) {
  p2sp_xml_hanlder handler(out);
  if (!run_document_handler(parser, &handler, text))
    return false;
  ResolveHosts(handler.lookups());
  return true;
}

bool parse_game_list(XmlParser& parser,
                     const std::string& text,
                     game_map* games,
                     class_map* classes) {
  p2sp_gamelist_hanlder handler(games, classes);
  return run_document_handler(parser, &handler, text);
}

}  // namespace p2sp
