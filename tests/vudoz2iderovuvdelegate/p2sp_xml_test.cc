#include "vudoz2iderovuvdelegate/p2sp_xml.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace p2sp {
namespace {

uint32_t Ip(const char* text) {
  return resolve_host(text);
}

const char kP2spXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<p2sp>\n"
    "  <update_engine_dll_url>http://127.0.0.1/p2sp_file/</update_engine_dll_url>\n"
    "  <servers>\n"
    "    <cis id=\"7\" ip=\"10.1.2.3\" port=\"7091\" arga=\"NORTH\"/>\n"
    "    <cis/>\n"
    "    <cis arga=\"north\" port=\"70000\" id=\"12x\"/>\n"
    "    <tunnel ip=\"192.168.0.9\" arga=\"SOUTH\"/>\n"
    "    <tunnel ip=\"name.invalid\"/>\n"
    "  </servers>\n"
    "  <base_seed_url>http://127.0.0.1/p2sp_n/</base_seed_url>\n"
    "  <upload_file_log_url>http://127.0.0.1/log</upload_file_log_url>\n"
    "  <listen_port>8000x</listen_port>\n"
    "  <max_download_speed>100</max_download_speed>\n"
    "  <max_upload_speed></max_upload_speed>\n"
    "  <max_download_task_num>4</max_download_task_num>\n"
    "  <game_list>http://127.0.0.1/p2sp_n/p2sp_game_list.xml</game_list>\n"
    "  <url>http://127.0.0.1/__qls.gif</url>\n"
    "  <ping host=\"127.0.0.1\" period=\"30\"/>\n"
    "  <ping host=\"other\" extra=\"1\"/>\n"
    "  <Url>ignored</Url>\n"
    "</p2sp>\n";

TEST(P2spXmlTest, ReadsSettingsAndServers) {
  XmlParser parser;
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, kP2spXml, &s));
  EXPECT_EQ("http://127.0.0.1/p2sp_file/", s.update_engine_dll_url_);
  EXPECT_EQ("http://127.0.0.1/p2sp_n/", s.base_seed_url_);
  EXPECT_EQ("http://127.0.0.1/log", s.upload_file_log_url_);
  EXPECT_EQ("", s.upload_file_minidump_);
  EXPECT_EQ(9000, s.listen_port_);
  EXPECT_EQ(100, s.max_download_speed_);
  EXPECT_EQ(102400, s.max_upload_speed_);
  EXPECT_EQ(4, s.max_download_task_num_);
  EXPECT_EQ(104857600, s.min_use_p2p_size_);
  EXPECT_EQ("http://127.0.0.1/__qls.gif", s.url_);
  EXPECT_EQ("127.0.0.1", s.ping_["host"]);
  EXPECT_EQ("30", s.ping_["period"]);
  EXPECT_EQ("1", s.ping_["extra"]);

  ASSERT_EQ(3u, s.cis_.size());
  EXPECT_EQ(7, s.cis_[0].id);
  EXPECT_EQ(0x0A010203u, s.cis_[0].ip);
  EXPECT_EQ(7091, s.cis_[0].port);
  EXPECT_EQ(2, s.cis_[0].isp);
  EXPECT_EQ(10001, s.cis_[1].id);
  EXPECT_EQ(Ip(QUILLON_P2SP_DEFAULT_CIS_IP), s.cis_[1].ip);
  EXPECT_EQ(7090, s.cis_[1].port);
  EXPECT_EQ(0, s.cis_[1].isp);
  EXPECT_EQ(12, s.cis_[2].id);
  EXPECT_EQ(static_cast<uint16_t>(70000), s.cis_[2].port);
  EXPECT_EQ(0, s.cis_[2].isp);

  ASSERT_EQ(2u, s.tunnel_.size());
  EXPECT_EQ(20001, s.tunnel_[0].id);
  EXPECT_EQ(0xC0A80009u, s.tunnel_[0].ip);
  EXPECT_EQ(8090, s.tunnel_[0].port);
  EXPECT_EQ(1, s.tunnel_[0].isp);
  EXPECT_EQ(0u, s.tunnel_[1].ip);
}

TEST(P2spXmlTest, NumbersTakeTheirFallbacks) {
  struct Case {
    const char* element;
    const char* text;
    int settings::*field;
    int expected;
  } cases[] = {
      {"max_download_speed", "x", &settings::max_download_speed_, 0},
      {"max_download_task_num", "3a", &settings::max_download_task_num_, 10},
      {"max_upload_speed", "", &settings::max_upload_speed_, 102400},
      {"min_use_p2p_size", "99999999999", &settings::min_use_p2p_size_, 209715200},
      {"min_use_p2p_size", "-5", &settings::min_use_p2p_size_, -5},
  };
  XmlParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + "=" + c.text);
    settings s;
    ASSERT_TRUE(parse_p2sp_xml(
        parser,
        std::string("<a><") + c.element + ">" + c.text + "</" + c.element + "></a>", &s));
    EXPECT_EQ(c.expected, s.*(c.field));
  }
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, "<a><listen_port>40000</listen_port></a>", &s));
  EXPECT_EQ(40000, static_cast<uint16_t>(s.listen_port_));
}

TEST(P2spXmlTest, UnparsableDocumentsChangeNothing) {
  std::string deep;
  for (int i = 0; i < 100000; ++i)
    deep += "<a>";
  // Text cut inside a UTF-8 character would make TinyXML read past its end.
  const std::string texts[] = {
      "",           "<a>",           "not xml",         "<a></b>",
      deep,         "<a b='\xF0'/>", "<a>\xE5\xA4</a>", "<a\xF0",
      "<a>\xFF</a>"};
  XmlParser parser;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    settings s;
    s.url_ = "kept";
    EXPECT_FALSE(parse_p2sp_xml(parser, text, &s));
    EXPECT_EQ("kept", s.url_);
    game_map games;
    class_map classes;
    EXPECT_FALSE(parse_game_list(parser, text, &games, &classes));
    EXPECT_TRUE(games.empty());
  }
}

TEST(P2spXmlTest, ReadsTheGameList) {
  const char list[] =
      "<games>"
      "<game id=\"3\" name=\"\xE5\xA4\xA9\" subtitle=\"S\" class=\"B\" ishide=\"1\" "
      "websiteurl=\"w\" logourl=\"l\" registrykey=\"r\" newlogourl=\"n\" "
      "Introduction=\"i\"/>"
      "<group><game id=\"1\" class=\"A\"/></group>"
      "<game id=\"3\" name=\"second\" class=\"C\"/>"
      "<game class=\"B\"/>"
      "<game id=\"x\" class=\"\"/>"
      "</games>";
  XmlParser parser;
  game_map games;
  class_map classes;
  ASSERT_TRUE(parse_game_list(parser, list, &games, &classes));
  ASSERT_EQ(3u, games.size());
  const game& g = games[3];
  EXPECT_EQ(u"\u5929", g.name_);
  EXPECT_EQ(u"S", g.subtitle_);
  EXPECT_TRUE(g.ishide_);
  EXPECT_EQ("w", g.websiteurl_);
  EXPECT_EQ("l", g.logourl_);
  EXPECT_EQ("r", g.registrykey_);
  EXPECT_EQ("n", g.newlogourl_);
  EXPECT_EQ("i", g.introduction_);
  EXPECT_EQ(0, g.class_);
  EXPECT_EQ(1, games[1].class_);
  EXPECT_FALSE(games[1].ishide_);
  EXPECT_EQ(0, games[-1].class_);
  EXPECT_EQ(0u, games.count(0));
  ASSERT_EQ(4u, classes.size());
  EXPECT_EQ(u"B", classes[0]);
  EXPECT_EQ(u"A", classes[1]);
  EXPECT_EQ(u"C", classes[2]);
  EXPECT_EQ(u"", classes[3]);
}

// The engine's shape limits hold for every reader: an element of more than
// k_xml_max_attributes attributes, or nesting deeper than k_xml_max_nesting,
// is refused before the parser sees the text.
TEST(P2spXmlTest, ShapeLimitsAreTheEngines) {
  EXPECT_EQ(256u, k_xml_max_attributes);
  EXPECT_EQ(256u, k_xml_max_nesting);
  const auto element_with = [](size_t attributes) {
    std::string text = "<games><game id=\"1\"";
    for (size_t i = 1; i < attributes; ++i)
      text += " a" + std::to_string(i) + "=\"\"";
    return text + "/></games>";
  };
  const auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i)
      text += "<a>";
    text += "<game id=\"1\"></game>";
    for (size_t i = 1; i < depth; ++i)
      text += "</a>";
    return text;
  };
  const struct {
    std::string name;
    std::string text;
    bool accepted;
  } kCases[] = {
      {"most attributes", element_with(k_xml_max_attributes), true},
      {"one attribute more", element_with(k_xml_max_attributes + 1), false},
      {"deepest nesting", nested(k_xml_max_nesting), true},
      {"one level deeper", nested(k_xml_max_nesting + 1), false},
  };
  XmlParser parser;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    game_map games;
    class_map classes;
    EXPECT_EQ(c.accepted, parse_game_list(parser, c.text, &games, &classes));
    EXPECT_EQ(c.accepted ? 1u : 0u, games.size());
    TiXmlDocument document;
    EXPECT_EQ(c.accepted, xml_parse_text(&document, c.text));
  }
}

// Documents of ~15 MiB built to be slow are read or refused at once: a
// million attributes on one element, and 500,000 games of distinct classes
// (the class of each game is found without a walk over the classes).
// A game list of |games| games, each of its own class.
std::string GamesOfDistinctClasses(int games) {
  std::string text = "<games>";
  for (int i = 0; i < games; ++i) {
    const std::string n = std::to_string(i);
    text += "<game id=\"" + n + "\" class=\"c" + n + "\"/>";
  }
  return text + "</games>";
}

// Sanitizers slow everything down; they check the reading only.
// The CPU time of the calling thread: unlike the wall clock, it does not grow
// while a loaded machine runs other work.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void ExpectQuick(std::chrono::nanoseconds cpu_time, std::chrono::nanoseconds bound) {
  if (!test::kUnderSanitizer) {
    EXPECT_LT(cpu_time, bound);
  }
}

TEST(P2spXmlTest, DocumentsBuiltToBeSlowAreReadOrRefusedQuickly) {
  std::string attributes = "<games><game id=\"1\"";
  for (int i = 0; i < 1000000; ++i)
    attributes += " a" + std::to_string(i) + "=\"\"";
  attributes += "/></games>";
  const std::string games_text = GamesOfDistinctClasses(500000);
  EXPECT_GT(attributes.size(), 10u << 20);
  EXPECT_GT(games_text.size(), 15u << 20);

  // Each is refused in tens of milliseconds; read, the games alone would
  // take seconds. The bound leaves room for a loaded machine.
  XmlParser parser;
  const std::string* texts[] = {&attributes, &games_text};
  for (const std::string* text : texts) {
    game_map games;
    class_map classes;
    const auto start = ThreadCpuTime();
    EXPECT_FALSE(parse_game_list(parser, *text, &games, &classes));
    ExpectQuick(ThreadCpuTime() - start, std::chrono::seconds(1));
    EXPECT_TRUE(games.empty());
    EXPECT_TRUE(classes.empty());
  }
}

TEST(P2spXmlTest, AGameListAtItsBoundIsReadQuickly) {
  // The root element counts too.
  const int kGames = static_cast<int>(k_game_list_max_elements) - 1;
  XmlParser parser;
  game_map games;
  class_map classes;
  EXPECT_FALSE(
      parse_game_list(parser, GamesOfDistinctClasses(kGames + 1), &games, &classes));
  const std::string text = GamesOfDistinctClasses(kGames);
  // A class lookup linear per game would take many seconds here.
  const auto start = ThreadCpuTime();
  ASSERT_TRUE(parse_game_list(parser, text, &games, &classes));
  ExpectQuick(ThreadCpuTime() - start, std::chrono::seconds(3));
  ASSERT_EQ(static_cast<size_t>(kGames), games.size());
  ASSERT_EQ(static_cast<size_t>(kGames), classes.size());
  EXPECT_EQ(kGames - 1, games[kGames - 1].class_);
  EXPECT_EQ(u"c" + base::UTF8ToUTF16(std::to_string(kGames - 1)), classes[kGames - 1]);
}

TEST(P2spXmlTest, FindsElementsByPathFromAnyRoot) {
  const char doc[] =
      "<Other><Version a=\"1\"><CurVersion b=\"2\">1.2.3</CurVersion></Version></Other>";
  xml_attributes attributes = {{"a", "kept"}};
  std::string text;
  EXPECT_TRUE(xml_read_element(doc, "Root/Version/CurVersion", &attributes, &text));
  EXPECT_EQ("1.2.3", text);
  EXPECT_EQ("kept", attributes["a"]);
  EXPECT_EQ("2", attributes["b"]);
  EXPECT_TRUE(xml_read_element(doc, "Root", nullptr, &text));
  EXPECT_EQ("", text);
  EXPECT_FALSE(xml_read_element(doc, "Root/Missing", nullptr, &text));
  EXPECT_FALSE(xml_read_element(doc, "Root/Version", nullptr, nullptr));
  EXPECT_FALSE(xml_read_element("<broken", "Root", nullptr, &text));
}

TEST(P2spXmlTest, EnsureElementFindsOrAppends) {
  TiXmlDocument document;
  TiXmlElement* root =
      static_cast<TiXmlElement*>(document.LinkEndChild(new TiXmlElement("r")));
  const xml_attributes attributes = {{"k", "v"}};
  const std::string text = "t<&>";
  TiXmlElement* b1 = xml_ensure_element(root, "a/b", &attributes, &text, false);
  TiXmlElement* b2 = xml_ensure_element(root, "a/b", nullptr, nullptr, true);
  TiXmlElement* b3 = xml_ensure_element(root, "a/b", nullptr, nullptr, false);
  EXPECT_NE(b1, b2);
  EXPECT_EQ(b1, b3);
  EXPECT_EQ(nullptr, xml_ensure_element(root, "", nullptr, nullptr, false));
  std::string printed;
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);
  EXPECT_EQ("<r><a><b k=\"v\">t&lt;&amp;&gt;</b><b /></a></r>",
            std::string(printer.CStr()));
}

class SavingHandler : public XmlHandler {
 public:
  explicit SavingHandler(bool fail) { failed_ = fail; }
  bool write_document(TiXmlDocument* document, const base::string16& path) override {
    write_bom_ = true;
    document->LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    document->LinkEndChild(new TiXmlElement("resume"));
    return true;
  }
};

TEST(P2spXmlTest, SaveReplacesTheFileWhole) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("m0.xml");
  ASSERT_TRUE(test::WriteFile(path, "old"));
  XmlParser parser;
  SavingHandler failing(true);
  EXPECT_FALSE(parser.save(&failing, base::UTF8ToUTF16(path)));
  EXPECT_EQ("old", test::ReadFile(path));
  SavingHandler handler(false);
  ASSERT_TRUE(parser.save(&handler, base::UTF8ToUTF16(path)));
  EXPECT_EQ("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<resume />\n",
            test::ReadFile(path));
  EXPECT_FALSE(parser.save(&handler, base::UTF8ToUTF16(folder.Child("no/m0.xml"))));
  XmlHandler plain;
  EXPECT_FALSE(plain.write_document(nullptr, u""));
}

TEST(P2spXmlTest, ResolvesLiteralsAndRefusesNothing) {
  EXPECT_EQ(0x7F000001u, resolve_host("127.0.0.1"));
  EXPECT_EQ(0u, resolve_host(""));
  EXPECT_EQ(0u, resolve_host(nullptr));
  EXPECT_EQ(0u, resolve_host("name.invalid"));
}

uint32_t FixedAddress(const char* name) {
  return std::string(name) == "cis.example" ? 42u : 7u;
}

TEST(P2spXmlTest, ServerNamesGoThroughTheResolverInUse) {
  set_host_resolver(&FixedAddress);
  XmlParser parser;
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, "<a><cis ip=\"cis.example\"/><tunnel/></a>", &s));
  set_host_resolver(nullptr);
  ASSERT_EQ(1u, s.cis_.size());
  EXPECT_EQ(42u, s.cis_[0].ip);
  EXPECT_EQ(7u, s.tunnel_[0].ip);
  ASSERT_TRUE(parse_p2sp_xml(parser, "<a><cis ip=\"10.0.0.1\"/></a>", &s));
  EXPECT_EQ(0x0A000001u, s.cis_[1].ip);
}

// A resolver that never answers until the test lets every lookup go (so
// that no lookup thread outlives the test program's end blocked).
struct SilentResolver {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int calls = 0;
};
SilentResolver& Silent() {
  static SilentResolver* resolver = new SilentResolver;
  return *resolver;
}
uint32_t NeverAnswers(const char*) {
  SilentResolver& silent = Silent();
  std::unique_lock<std::mutex> hold(silent.mutex);
  ++silent.calls;
  silent.released.wait(hold, [&] { return silent.release; });
  return 0;
}

std::string ManyServers(int count) {
  std::string xml = "<a>";
  for (int i = 0; i < count; ++i) {
    const std::string host = "host" + std::to_string(i) + ".example";
    xml += "<cis ip=\"" + host + "\"/><tunnel ip=\"" + host + "\"/><ping p" +
           std::to_string(i) + "=\"" + host + "\"/>";
  }
  return xml + "</a>";
}

// 400 servers of each kind under a resolver that never answers: the lists
// keep their bound, the lookups end at their deadline (a short one here) for
// all of them together, or at once when cancelled.
TEST(P2spXmlTest, ServerListsAreBoundedAndTheirLookupsHaveADeadline) {
  set_host_resolver(&NeverAnswers);
  const std::chrono::milliseconds deadline(1000);
  set_host_lookup_deadline(deadline);
  const std::string xml = ManyServers(400);
  XmlParser parser;
  settings s;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(parse_p2sp_xml(parser, xml, &s));
  set_host_lookup_deadline(std::chrono::milliseconds(0));
  // One deadline for every lookup: far less than the lookups would take one
  // after another, with room for starting their threads on a slow build.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            deadline * static_cast<int>(kMaxCisServers + kMaxTunnelServers) / 2);
  EXPECT_EQ(kMaxCisServers, s.cis_.size());
  EXPECT_EQ(kMaxTunnelServers, s.tunnel_.size());
  EXPECT_EQ(kMaxPingEntries, s.ping_.size());
  for (const P2SPServerParam& server : s.cis_)
    EXPECT_EQ(0u, server.ip);

  // A cancel (the root's uninitialize) ends the wait at once.
  settings t;
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::thread canceller([&cancelled_at] {
    // Once this parse's lookups are all waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(Silent().mutex);
        if (Silent().calls >=
                static_cast<int>(2 * (kMaxCisServers + kMaxTunnelServers)) ||
            std::chrono::steady_clock::now() > until)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel_host_lookups();
  });
  ASSERT_TRUE(parse_p2sp_xml(parser, xml, &t));
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  // Counted from the cancel, so that starting the lookups' threads, which a
  // slow build takes long for, is not counted.
  EXPECT_LT(returned - std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(cancelled_at.load())),
            std::chrono::milliseconds(1500));
  EXPECT_EQ(kMaxCisServers, t.cis_.size());

  set_host_resolver(nullptr);
  {
    std::lock_guard<std::mutex> hold(Silent().mutex);
    Silent().release = true;
  }
  Silent().released.notify_all();
}


// The default deadline outlasts a resolver whose first nameserver does not
// answer: glibc gives each nameserver 5 s and tries twice.
TEST(P2spXmlTest, TheLookupDeadlineOutlastsAResolverThatFallsBackToItsNextNameserver) {
  EXPECT_GE(host_lookup_deadline(), std::chrono::seconds(5) * 2);
  EXPECT_EQ(std::chrono::milliseconds(kHostLookupDeadline), host_lookup_deadline());
}

// A resolver that answers "late.example" only from its |g_answer_from|th
// call on, after |g_answer_delay|; every other name at once.
std::atomic<int> g_late_calls{0};
std::atomic<int> g_answer_from{1};
std::atomic<int> g_answer_delay_ms{0};
// While held, the answers for "late.example" wait (a minute at most) until
// the test lets them go.
std::mutex g_answer_mutex;
std::condition_variable g_answer_released;
bool g_answer_held = false;  // guarded by g_answer_mutex
void HoldAnswers(bool held) {
  {
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    g_answer_held = held;
  }
  g_answer_released.notify_all();
}
uint32_t AnswersLate(const char* name) {
  if (std::string(name) != "late.example")
    return 0x0A000002u;
  const int call = ++g_late_calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_answer_delay_ms.load()));
  {
    std::unique_lock<std::mutex> lock(g_answer_mutex);
    g_answer_released.wait_for(lock, std::chrono::minutes(1),
                               [] { return !g_answer_held; });
  }
  return call >= g_answer_from ? 0x7F000001u : 0u;
}

class LateResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    g_late_calls = 0;
    g_answer_from = 1;
    g_answer_delay_ms = 0;
    HoldAnswers(false);
    set_host_resolver(&AnswersLate);
  }
  void TearDown() override {
    HoldAnswers(false);
    set_host_resolver(nullptr);
    set_host_lookup_deadline(std::chrono::milliseconds(0));
    // No remembered server reaches the next test.
    XmlParser parser;
    settings none;
    ASSERT_TRUE(parse_p2sp_xml(parser, "<a/>", &none));
  }

  // Waits up to 10 s until every remembered server's address reached |s|.
  static bool WaitForFound(settings* s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      take_found_servers(&s->cis_, &s->tunnel_);
      if (!unresolved_servers_left())
        break;
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static constexpr char kDocument[] =
      "<a><cis id=\"1\" ip=\"late.example\" port=\"8000\"/>"
      "<cis id=\"2\" ip=\"other.example\" port=\"8000\"/>"
      "<tunnel id=\"1\" ip=\"late.example\" port=\"9000\"/></a>";
};

constexpr char LateResolverTest::kDocument[];

// Slower than the old two seconds, within the deadline (scaled down here:
// the resolver takes a fifth of it): every server has its address at once.
TEST_F(LateResolverTest, ASlowResolverWithinTheDeadlineLeavesWorkingAddresses) {
  set_host_lookup_deadline(std::chrono::milliseconds(2500));
  g_answer_delay_ms = 500;
  XmlParser parser;
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, kDocument, &s));
  ASSERT_EQ(2u, s.cis_.size());
  EXPECT_EQ(0x7F000001u, s.cis_[0].ip);
  EXPECT_EQ(0x0A000002u, s.cis_[1].ip);
  EXPECT_EQ(0x7F000001u, s.tunnel_[0].ip);
  EXPECT_FALSE(unresolved_servers_left());
}

// An answer that comes after the deadline is not lost: the servers it names
// get their address later in the run, without a new lookup. The answer is
// held until the parse has given up on it, however late a busy machine wakes
// the parse from its deadline.
TEST_F(LateResolverTest, AnAnswerAfterTheDeadlineStillReachesItsServers) {
  set_host_lookup_deadline(std::chrono::milliseconds(100));
  HoldAnswers(true);
  XmlParser parser;
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, kDocument, &s));
  EXPECT_EQ(0u, s.cis_[0].ip);
  EXPECT_TRUE(unresolved_servers_left());
  HoldAnswers(false);
  ASSERT_TRUE(WaitForFound(&s));
  EXPECT_EQ(0x7F000001u, s.cis_[0].ip);
  EXPECT_EQ(0x7F000001u, s.tunnel_[0].ip);
  EXPECT_EQ(0x0A000002u, s.cis_[1].ip);
  EXPECT_FALSE(unresolved_servers_left());
  EXPECT_EQ(2, g_late_calls.load());  // one lookup for each server's parse entry
}

// A failed lookup leaves its server out of what the engine gets (never
// 0.0.0.0) and is looked up again; once found, the server is whole.
TEST_F(LateResolverTest, AFailedLookupIsNeverDialledAndIsRetried) {
  g_answer_from = 3;  // the parse's two lookups fail
  XmlParser parser;
  settings s;
  ASSERT_TRUE(parse_p2sp_xml(parser, kDocument, &s));
  ASSERT_EQ(2, g_late_calls.load());
  server_list for_engine = s.cis_;
  drop_unaddressed_servers(&for_engine);
  ASSERT_EQ(1u, for_engine.size());
  EXPECT_EQ(2, for_engine[0].id);
  EXPECT_FALSE(take_found_servers(&s.cis_, &s.tunnel_));

  look_up_unresolved_servers();
  ASSERT_TRUE(WaitForFound(&s));
  EXPECT_EQ(3, g_late_calls.load());  // one name, looked up once for both
  EXPECT_EQ(0x7F000001u, s.cis_[0].ip);
  EXPECT_EQ(8000, s.cis_[0].port);
  EXPECT_EQ(0x7F000001u, s.tunnel_[0].ip);
  EXPECT_FALSE(unresolved_servers_left());
}

}  // namespace
}  // namespace p2sp
