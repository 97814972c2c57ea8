// The delegate layer's XML framework over TinyXML (a parser that walks text
// with a visitor or saves a visitor's document, the visitor base, an
// attribute map, path helpers) and the readers of the two start-up
// documents: p2sp.xml (settings and server lists) and the game list.
//
// No shared state: parses on different threads are independent; the caller
// owns the records a reader fills. Documents come from the network: texts
// nesting deeper than k_xml_max_nesting or with an element of more than
// k_xml_max_attributes attributes are refused before TinyXML sees them, as
// is text that is not UTF-8, and readers never trust a value beyond its
// documented fallback.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_XML_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_XML_H_

#include <stdint.h>
#include <tinyxml.h>

#include <chrono>
#include <map>
#include <string>

#include "base/string16.h"
#include "base/xml_nesting.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {

typedef std::map<std::string, std::string> xml_attributes;
typedef std::map<gid, game> game_map;
typedef std::map<int, base::string16> class_map;

// The shape limits of every text the readers take (the support library's,
// shared with the engine): deeper nesting or more attributes on one element
// are refused before TinyXML sees the text.
const size_t k_xml_max_nesting = base::kXmlMaxNesting;
const size_t k_xml_max_attributes = base::kXmlMaxAttributes;

// The most elements of a game list: far above any catalogue, low enough that
// a list at the bound reads in well under a second. Each game costs its
// record and TinyXML's node; a longer list, which a document within the
// download bound could otherwise be, is refused before TinyXML sees it.
const size_t k_game_list_max_elements = 65536;

// Base of the document handlers: every visit continues the walk.
class XmlHandler : public TiXmlVisitor {
 public:
  XmlHandler() {}
  ~XmlHandler() override {}

  // Builds the document to save into |document|; false when there is none.
  virtual bool write_document(TiXmlDocument* document, const base::string16& path);

  // Raised by a handler to make its parse or save report failure.
  bool failed_ = false;
  // Set by write_document to start the saved file with a UTF-8 byte-order
  // mark (TinyXML keeps its own flag private).
  bool write_bom_ = false;
  // The most elements a text may hold for this handler; parse refuses a
  // text with more before TinyXML sees it.
  size_t max_elements_ = SIZE_MAX;
};

// The attributes of one element, name to value.
class XmlElementAttribute {
 public:
  explicit XmlElementAttribute(const TiXmlAttribute* first);
  virtual ~XmlElementAttribute() {}

  // string_conversions::parseInt of the value, or |fallback| when absent.
  virtual int getAsInt(const std::string& name, int fallback) const;
  virtual std::string getAsString(const std::string& name,
                                  const std::string& fallback) const;

  const xml_attributes& values() const { return values_; }

 private:
  xml_attributes values_;
};

class XmlParser {
 public:
  virtual ~XmlParser() {}

  // Parses |text| and walks it with |handler|; false when it does not parse
  // (empty text included), is not UTF-8, nests too deep, has an element
  // with too many attributes or more elements than the handler's
  // max_elements_. The handler's answers do not change the result.
  virtual bool parse(XmlHandler* handler, const std::string& text);

  // Saves the document that |handler| builds at |path|, replacing the file
  // only once the new content is written in full, checked and synced (a
  // crash or a full disk leaves the old file). False when the handler
  // failed or the file could not be written; the old file then stays.
  virtual bool save(XmlHandler* handler, const base::string16& path);

  // The bytes save would write for |handler|'s document; false when the
  // handler failed.
  bool print(XmlHandler* handler, std::string* out);
};

// Whether |text| is whole UTF-8: every sequence complete and a code point
// (noncharacters included, which a list's own names may hold).
bool xml_text_is_whole_utf8(const std::string& text);

// Parses |text| into |document|; false for text that is not UTF-8, nests
// deeper than k_xml_max_nesting, gives an element more than
// k_xml_max_attributes attributes, holds more than |max_elements| elements,
// or does not parse.
bool xml_parse_text(TiXmlDocument* document,
                    const std::string& text,
                    size_t max_elements = SIZE_MAX);

// The text of |element| (TinyXML's GetText), or "".
std::string xml_element_text(const TiXmlElement& element);

// Path helpers; a path is element names joined by "/", whose first name
// stands for the root element whatever its name.
bool xml_read_element(const std::string& xml,
                      const std::string& path,
                      xml_attributes* attributes,
                      std::string* text);
bool xml_read_element_in_document(TiXmlDocument* document,
                                  const std::string& path,
                                  xml_attributes* attributes,
                                  std::string* text);
TiXmlElement* xml_find_element(TiXmlDocument* document, const std::string& path);
bool xml_read_element_data(TiXmlElement* element,
                           xml_attributes* attributes,
                           std::string* text);
// Finds or makes the elements of |path| below |start| (with |new_last| a new
// last element even when one exists), sets |attributes| on it and, when
// given, replaces its children with |text|. Null for an empty path.
TiXmlElement* xml_ensure_element(TiXmlNode* start,
                                 const std::string& path,
                                 const xml_attributes* attributes,
                                 const std::string* text,
                                 bool new_last);

// The first IPv4 address of |name| in host byte order (an address literal
// gives itself); 0 when it does not resolve.
uint32_t resolve_host(const char* name);

// What the p2sp.xml reader resolves server names with (resolve_host unless
// replaced; null puts it back). For programs that must not use the network.
typedef uint32_t (*host_resolver)(const char* name);
void set_host_resolver(host_resolver resolver);

// The most `cis` and `tunnel` servers and `ping` entries p2sp.xml may give;
// the rest are ignored (and logged).
constexpr size_t kMaxCisServers = 16;
constexpr size_t kMaxTunnelServers = 16;
constexpr size_t kMaxPingEntries = 64;

// Ends the wait of every p2sp.xml parse for its server lookups at once (the
// root's uninitialize); any thread. The servers not looked up by then keep
// the address 0.
void cancel_host_lookups();

// How long the lookups of one p2sp.xml are waited for, all together: long
// enough for a resolver whose first nameserver does not answer (5 s a try,
// two tries, up to three nameservers). The quit's cancel bounds a start that
// waits. Tests set a shorter one (0 puts the default back).
constexpr std::chrono::seconds kHostLookupDeadline(30);
void set_host_lookup_deadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds host_lookup_deadline();

// The servers of the last p2sp.xml read whose names had no address then are
// remembered, with their lookup (which may still answer), so that they are
// looked up again later in the run; any thread.
enum class server_kind { cis, tunnel };
bool unresolved_servers_left();
// Looks again each remembered name whose last lookup found nothing, each on
// a thread of its own; returns at once.
void look_up_unresolved_servers();
// Writes the addresses found since into the servers of |cis| and |tunnel|
// that have none (matched by id and port) and forgets those servers; whether
// any was written.
bool take_found_servers(server_list* cis, server_list* tunnel);
// Removes the servers without an address: the engine never dials 0.0.0.0.
void drop_unaddressed_servers(server_list* servers);

// p2sp.xml into |out|. False when the text does not parse; |out| is then
// unchanged. The server names are looked up all at once, each on a thread
// of its own, for at most host_lookup_deadline() in all; a name without an
// address leaves its server at address 0, remembered (above).
bool parse_p2sp_xml(XmlParser& parser, const std::string& text, settings* out);

// The game list into |games| and |classes|. False when the text does not
// parse or holds more than k_game_list_max_elements elements; the maps are
// then unchanged.
bool parse_game_list(XmlParser& parser,
                     const std::string& text,
                     game_map* games,
                     class_map* classes);

// Runs |handler| over |text|: false when the text does not parse or the
// handler failed. The shared body of the document readers.
bool run_document_handler(XmlParser& parser,
                          XmlHandler* handler,
                          const std::string& text);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_XML_H_
