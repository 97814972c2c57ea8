/*
 * Finds which version of a game is installed and plans the packages that bring it to another one.
 * check_game picks a detection routine by game id; the routine locates the game's program, reads a
 * version file through the local_game_reader and passes what it finds to SetVersion.
 * evaluate_local_state comes after that, since it judges the versions and the program path left in
 * the record. Planning works on the record's tasks_: plan_update tries a direct package, then
 * greedy steps and, on request, a cheapest-chain search. Results travel in the game record or the
 * caller's plan; nothing is kept between calls.
 */
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"

#include <stdio.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#define SI_CONVERT_ICU
#include <SimpleIni.h>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/code_page.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

namespace {

const char kVersionSeparators[] = "-_.";
const base::char16 kUserKeyPrefix[] = u"Software\\CRVN\\";
// The longest version word of a version file, and of a quoted launcher path.
const size_t kMaxVersionWord = 254;
const size_t kMaxLauncherPath = 260;

// Writes version and program together. The detection routines get here only with a non-empty
// version text, so a failed detection leaves both fields as they were.
void SetVersion(game* g, const std::string& text, const base::string16& program) {
  g->local_ver_.parse(text, kVersionSeparators);
  g->exe_path_ = program;
}

// |relative| resolved against the program file |program|'s folder.
bool NextToProgram(const base::string16& program,
                   const base::string16& relative,
                   base::string16* path) {
  // An empty program means that none was found, so there is no folder to resolve against.
  return !program.empty() && resolve_path(program, relative, path, true);
}

void DefaultIfEmpty(base::string16* value, const base::char16* fallback) {
  if (value->empty())
    *value = fallback;
}

void DefaultIfEmpty(std::string* value, const char* fallback) {
  if (value->empty())
    *value = fallback;
}

// The text between the first run of double quotes and the next one (at most
// kMaxLauncherPath characters); an unquoted value whole.
base::string16 Unquote(const base::string16& value) {
  // For example, "C:\a\run.exe" -x with its quotes gives C:\a\run.exe, without the argument. When
  // the closing quote is missing, the rest of the value is taken, up to the limit.
  if (value.empty() || value[0] != u'"')
    return value;
  // Skips a whole run of opening quotes; a value made of quotes alone holds no path.
  const size_t start = value.find_first_not_of(u'"');
  if (start == base::string16::npos)
    return base::string16();
  const size_t end = value.find(u'"', start);
  const size_t length = (end == base::string16::npos ? value.size() : end) - start;
  return value.substr(start, std::min(length, kMaxLauncherPath));
}

// A file of UTF-16LE text as UTF-8; "" when unreadable, empty or odd-sized.
std::string ReadUtf16File(const local_game_reader& reader, const base::string16& path) {
  std::string bytes;
  // An odd byte count cannot be whole 16-bit units, so such a file counts as unreadable.
  if (!reader.read_file(path, &bytes) || bytes.empty() || bytes.size() % 2)
    return std::string();
  return base::UTF16ToUTF8(platform::Utf16LeToUtf16(bytes));
}

// The versionstring of a version metadata file when its version number says
// the same, else "".
std::string ReadVersionMeta(const local_game_reader& reader, const base::string16& path) {
  const std::string xml = ReadUtf16File(reader, path);
  xml_attributes attributes;
  if (xml.empty() || !xml_read_element(xml, "data", &attributes, nullptr))
    return std::string();
  auto number = attributes.find("version");
  auto text = attributes.find("versionstring");
  if (number == attributes.end() || text == attributes.end())
    return std::string();
  std::string versionstring = text->second;
  trim(&versionstring, true, true);
  const uint32_t v =
      static_cast<uint32_t>(string_conversions::parseInt(number->second, 0));
  char expected[48];
  snprintf(expected, sizeof(expected), "%u.%u.%u", (v >> 24) & 0xFF, (v >> 16) & 0xFF,
           v & 0xFFFF);
  return versionstring == expected ? versionstring : std::string();
}

// The value of "section/key" |path| in INI text of the system code page; ""
// when the text or the path does not hold one.
std::string ReadIniValue(const std::string& gbk_text,
                         const std::string& path,
                         bool exactly_two_parts) {
  // The path is split at slashes: "DownLoad/curversion" names section DownLoad and key curversion.
  // Without exactly_two_parts, parts after the second are ignored.
  const std::vector<std::string> parts = split(path, "/", 0);
  if (parts.size() < 2 || (exactly_two_parts && parts.size() != 2))
    return std::string();
  std::string utf8;
  if (!platform::GbkToUtf8(gbk_text, &utf8))
    return std::string();
  // The first argument tells the parser that its input is UTF-8, which is why the text is
  // converted before loading.
  CSimpleIniW ini(true, false, false);
  if (ini.LoadData(utf8.data(), utf8.size()) < 0)
    return std::string();
  const base::string16 section = base::UTF8ToUTF16(parts[0]);
  const base::string16 key = base::UTF8ToUTF16(parts[1]);
  const base::char16* value = ini.GetValue(section.c_str(), key.c_str(), u"");
  return value ? base::UTF16ToUTF8(base::string16(value)) : std::string();
}

base::string16 AssociatedProgram(const game& g, const local_game_reader& reader) {
  return reader.associated_program(base::UTF8ToWide(g.registrykey_));
}

// The version file of |g| (|fallback| written into the record when it names
// none) next to |program|, read whole; false without a program or a file.
bool ReadVersionFile(game* g,
                     const local_game_reader& reader,
                     const base::string16& program,
                     const base::char16* fallback,
                     std::string* text) {
  if (program.empty())
    return false;
  // The default name stays in the record even when the file then turns out to be missing; without
  // a program the record is not touched.
  DefaultIfEmpty(&g->version_file_, fallback);
  base::string16 path;
  return NextToProgram(program, g->version_file_, &path) && reader.read_file(path, text);
}

base::string16 UserKey(const game& g) {
  return kUserKeyPrefix + base::UTF8ToWide(g.registrykey_);
}

}  // namespace

void fill_game_info(game* g) {
  // Fields and ids are paired by position, so both arrays must keep the same order.
  std::string* fields[] = {&g->info1_, &g->info2_, &g->details_info_};
  const int ids[] = {k_game_info1, k_game_info2, k_game_details_info};
  for (size_t i = 0; i < 3; ++i) {
    std::string value;
    if (fields[i]->empty() && get_game_value(g->gid_, ids[i], &value))
      *fields[i] = value;
  }
}

// Resets the state first and never raises it, even when a version is found; evaluate_local_state
// does that afterwards. A record without a registrykey_ keeps its old lc_type_ too, because the
// return comes before the type is set.
void check_game(game* g, const local_game_reader& reader) {
  g->local_state_ = local_not_installed;
  if (g->registrykey_.empty())
    return;
  // A key with a leading dot is a file extension and makes the game lc_patch, which
  // check_version_file and check_config_ini expect.
  g->lc_type_ = g->registrykey_[0] == '.' ? lc_patch : lc_normal;
  switch (g->gid_) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 11:
    case 16:
    case 1601:
    case 28:
    case 2801:
      check_version_file(g, reader);
      break;
    case 8:
    case 12:
      check_launcher_xml(g, reader);
      break;
    case 9:
    case 18:
      check_launcher_config(g, reader);
      break;
    case 10:
    case 21:
      check_update_ini(g, reader);
      break;
    case 26:
      check_version_meta(g, reader);
      break;
    case 68:
      check_config_ini(g, reader);
      break;
    default:
      break;  // 33, 301 and games without a routine are not detected
  }
}

void check_game(game* g) {
  check_game(g, default_local_game_reader());
}

// Takes the first blank-delimited word of the version file as the version. A file holding "
// 1.2.3\n45" gives start 1 and end 6, so "1.2.3"; the rest of the file is ignored.
void check_version_file(game* g, const local_game_reader& reader) {
  DCHECK(g->lc_type_ == lc_patch) << "Check failed: g->lc_type_ == lc_patch. ";
  const base::string16 program = AssociatedProgram(*g, reader);
  // Ids 16, 1601, 28 and 2801 keep this path; 11 and 1 to 7 have their own below.
  const base::char16* fallback = u".\\config\\game_ver.sw";
  if (g->gid_ == 11)
    fallback = u".\\update\\config\\element\\version.sw";
  else if (g->gid_ >= 1 && g->gid_ <= 7)
    fallback = u"..\\config\\element\\version.sw";
  std::string text;
  if (!ReadVersionFile(g, reader, program, fallback, &text))
    return;
  // The searches pass sizeof minus one so that the array's closing NUL is not taken for a blank
  // character.
  const char kSpace[] = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(kSpace, 0, sizeof(kSpace) - 1);
  if (start == std::string::npos)
    return;
  // The word may run to the end of the file with no blank after it.
  size_t end = text.find_first_of(kSpace, start, sizeof(kSpace) - 1);
  if (end == std::string::npos)
    end = text.size();
  // An overlong word is refused whole rather than cut, since a cut version could look like a valid
  // one.
  if (end - start > kMaxVersionWord)
    return;
  SetVersion(g, text.substr(start, end - start), program);
}

// Works from the launcher path in the user's store, under the game's Launcher subkey, instead of
// the associated program. That launcher also becomes exe_path_.
void check_launcher_xml(game* g, const local_game_reader& reader) {
  base::string16 launcher;
  if (!reader.read_user_value(UserKey(*g) + u"\\Launcher", u"", &launcher))
    return;
  launcher = Unquote(launcher);
  if (launcher.empty())
    return;
  DefaultIfEmpty(&g->index_xml_, "Root/Version/CurVersion");
  std::string xml;
  if (!ReadVersionFile(g, reader, launcher, u"LauncherCfg\\NewUpdateCfg.xml", &xml))
    return;
  TiXmlDocument document;
  // Stays empty when the XML does not parse or lacks the element, so the one test after the trim
  // covers every failure.
  std::string text;
  if (xml_parse_text(&document, xml)) {
    if (TiXmlElement* element = xml_find_element(&document, g->index_xml_))
      text = xml_element_text(*element);
  }
  trim(&text, true, true);
  if (!text.empty())
    SetVersion(g, text, launcher);
}

// Follows two files: the launcher configuration next to the program names the client's folder in
// its dir attribute, and the version metadata is read from that folder.
void check_launcher_config(game* g, const local_game_reader& reader) {
  const base::string16 program = AssociatedProgram(*g, reader);
  // The default path serves this call alone; version_file_ is not written here.
  const base::string16 config = g->version_file_.empty()
                                    ? base::string16(u"launcher\\config.xml")
                                    : g->version_file_;
  base::string16 path;
  if (!NextToProgram(program, config, &path))
    return;
  const std::string xml = ReadUtf16File(reader, path);
  xml_attributes attributes;
  if (xml.empty() ||
      !xml_read_element(xml, "config/launcher/game-client", &attributes, nullptr)) {
    return;
  }
  auto dir = attributes.find("dir");
  if (dir == attributes.end() || dir->second.empty())
    return;
  base::string16 folder, meta;
  if (!NextToProgram(program, base::UTF8ToWide(dir->second), &folder) ||
      !resolve_path(folder, u".\\.version.meta", &meta, false)) {
    return;
  }
  // The metadata lies in the client's folder, but the path recorded with the version is still the
  // associated program.
  const std::string found = ReadVersionMeta(reader, meta);
  if (!found.empty())
    SetVersion(g, found, program);
}

// Reads the launcher path from the value named launcher in the game's own key, whereas
// check_launcher_xml looks in a subkey.
void check_update_ini(game* g, const local_game_reader& reader) {
  base::string16 launcher;
  if (!reader.read_user_value(UserKey(*g), u"launcher", &launcher))
    return;
  launcher = Unquote(launcher);
  if (launcher.empty())
    return;
  std::string text;
  if (!ReadVersionFile(g, reader, launcher, u".\\update.ini", &text))
    return;
  DefaultIfEmpty(&g->index_xml_, "DownLoad/curversion");
  // Here index_xml_ must be exactly section/key; a path with a third part finds nothing.
  std::string found = ReadIniValue(text, g->index_xml_, true);
  trim(&found, true, true);
  if (!found.empty())
    SetVersion(g, found, launcher);
}

// The metadata file is named relative to the associated program directly, with no launcher
// configuration in between as in check_launcher_config.
void check_version_meta(game* g, const local_game_reader& reader) {
  DCHECK(g->gid_ == 26);
  const base::string16 program = AssociatedProgram(*g, reader);
  if (program.empty())
    return;
  DefaultIfEmpty(&g->version_file_, u".\\.version.meta");
  base::string16 path;
  if (!NextToProgram(program, g->version_file_, &path))
    return;
  const std::string found = ReadVersionMeta(reader, path);
  if (!found.empty())
    SetVersion(g, found, program);
}

void check_config_ini(game* g, const local_game_reader& reader) {
  DCHECK(g->lc_type_ == lc_patch) << "Check failed: g->lc_type_ == lc_patch. ";
  const base::string16 program = AssociatedProgram(*g, reader);
  std::string text;
  if (!ReadVersionFile(g, reader, program, u".\\Config\\mordessa.cfg", &text))
    return;
  // Cuts the text at its first NUL. When there is none, find gives npos, the largest size_t, and
  // min keeps the whole text.
  text.resize(std::min(text.size(), text.find('\0')));
  DefaultIfEmpty(&g->index_xml_, "Version/Version");
  std::string found = ReadIniValue(text, g->index_xml_, false);
  trim(&found, true, true);
  // Keeps what stands before the first space: "1.2.3 beta" becomes "1.2.3". The trim has to come
  // first, or a leading space would leave an empty text.
  found = found.substr(0, found.find(' '));
  if (!found.empty())
    SetVersion(g, found, program);
}

// Expects local_ver_ and exe_path_ as check_game left them and server_ver_ already filled in. The
// order of the tests matters: installed at all, program still there, behind the server, and only
// then predownload packages.
void evaluate_local_state(game* g, const local_game_reader& reader) {
  if (g->local_ver_.empty()) {
    g->local_state_ = local_not_installed;
    return;
  }
  if (!reader.path_exists(g->exe_path_)) {
    // A version whose program is gone must not remain, or later planning would start from files
    // that no longer exist.
    g->local_ver_ = version::empty_version;
    g->exe_path_.clear();
    g->local_state_ = local_not_installed;
    return;
  }
  if (g->local_ver_ < g->server_ver_) {
    plan chain;
    // An older version counts as upgradable only when packages lead to the server's version
    // without the search; otherwise it is reported as playable. The plan itself is dropped.
    g->local_state_ = has_update_path(*g, &chain) ? local_need_upgrade : local_playable;
    return;
  }
  // Type 31 is looked for first, so it decides the state when packages of type 11 are present as
  // well.
  if (count_packages_of_type(*g, 31, nullptr))
    g->local_state_ = local_predownload_patch;
  else if (count_packages_of_type(*g, 11, nullptr))
    g->local_state_ = local_predownload_full;
  else
    g->local_state_ = local_playable;
}

void evaluate_local_state(game* g) {
  evaluate_local_state(g, default_local_game_reader());
}

namespace {

// Points into the game's tasks_, so a list is good only while that record stays unchanged.
typedef std::vector<const game_task*> package_list;

// The packages that can take part in a chain: start below end, key order.
package_list UsablePackages(const game& g) {
  package_list packages;
  for (const auto& entry : g.tasks_) {
    // The search depends on this test: each step back must reach a lower version, or its walk
    // might not end.
    if (entry.second.sver_ < entry.second.ever_)
      packages.push_back(&entry.second);
  }
  return packages;
}

// Numbers the steps from 0 in the order given, which must be the order of application.
plan Chain(const std::vector<const game_task*>& steps) {
  plan chain;
  for (size_t i = 0; i < steps.size(); ++i)
    chain[static_cast<int>(i)] = steps[i]->md5_;
  return chain;
}

bool PlanDirect(const package_list& packages,
                const version& from,
                const version& to,
                plan* out) {
  // An empty start version never counts as a direct match; the step strategies still get to try
  // it.
  if (from.empty())
    return false;
  for (const game_task* p : packages) {
    if (p->sver_ == from && p->ever_ == to) {
      *out = Chain({p});
      return true;
    }
  }
  return false;
}

// Exact steps start each step at the current version; covering steps also
// take a package that starts below it.
bool PlanSteps(const package_list& packages,
               const version& from,
               const version& to,
               bool covering,
               plan* out) {
  // Greedy: each round takes the package with the highest end that does not pass |to|. Going from
  // 1.0 to 3.0 with 1.0-2.0, 1.0-2.5 and 2.0-3.0, exact steps take 1.0-2.5 and fail, as nothing
  // starts at 2.5. Covering steps then take 2.0-3.0, because it starts below 2.5.
  std::vector<const game_task*> steps;
  version current = from;
  for (;;) {
    const game_task* best = nullptr;
    for (const game_task* p : packages) {
      const bool starts = covering ? p->sver_ <= current : p->sver_ == current;
      // The strict comparison keeps the first package in key order when two end at the same
      // version.
      if (starts && p->ever_ <= to && (!best || p->ever_ > best->ever_))
        best = p;
    }
    // Each step must gain ground. In covering mode the package just used still qualifies, and
    // without this test the loop would take it forever.
    if (!best || best->ever_ <= current)
      return false;
    steps.push_back(best);
    if (best->ever_ >= to)
      break;
    current = best->ever_;
  }
  *out = Chain(steps);
  return true;
}

// The backward search as one pass over the end versions. From a target the
// walk takes the packages that end there in key order, follows those that
// start above |from| further back and stops at the first that starts at or
// below it; of all the chains it admits the cheapest wins, of equal totals
// the first it meets. Every package starts below its end, so the best chain
// to a version depends only on lower versions: ascending order settles each
// version once, and every package is looked at once.
class backward_search {
 public:
  // Groups the packages by end version in a sorted map, which gives run the ascending order it
  // relies on.
  backward_search(const package_list& packages, const version& from) : from_(from) {
    for (const game_task* p : packages)
      ending_at_[p->ever_].push_back(p);
  }

  // The chain to |to| into |out|; false when there is none.
  bool run(const version& to, plan* out) {
    // Versions above |to| cannot be part of a chain that ends there, so the pass stops once |to|
    // is settled.
    for (const auto& end : ending_at_) {
      settle(end.first, end.second);
      if (end.first == to)
        break;
    }
    auto last = best_.find(to);
    if (last == best_.end())
      return false;
    std::vector<const game_task*> steps;
    // Walks from the target back to |from|. The lookup with at always succeeds, because settle
    // accepts a package that starts above |from| only when its start version has a chain already.
    for (const game_task* p = last->second.last;; p = best_.at(p->sver_).last) {
      steps.push_back(p);
      if (p->sver_ <= from_)
        break;
    }
    // The steps were gathered last first, but a plan lists them in order of application.
    std::reverse(steps.begin(), steps.end());
    *out = Chain(steps);
    return true;
  }

 private:
  // The cheapest chain to one end version: its total size and its last package. Earlier packages
  // are found through that package's sver_.
  struct best_chain {
    uintx64 total = 0;
    const game_task* last = nullptr;
  };

  // Say |from| is 1, version 2 costs 5, and 2-3 of size 10 and 1-3 of size 12 end at 3. The first
  // totals 15, the second 12, so 1-3 is chosen and the loop stops.
  void settle(const version& end, const std::vector<const game_task*>& packages) {
    best_chain chosen;
    for (const game_task* p : packages) {
      const bool first_step = p->sver_ <= from_;
      uintx64 total = p->size_;
      if (!first_step) {
        auto before = best_.find(p->sver_);
        // No chain leads to this package's start, so it cannot be used.
        if (before == best_.end())
          continue;
        // A hostile index cannot wrap a total around to look cheap.
        const uintx64 sum = before->second.total + p->size_;
        // An unsigned sum smaller than one of its addends has wrapped.
        total = sum < p->size_ ? std::numeric_limits<uintx64>::max() : sum;
      }
      if (!chosen.last || total < chosen.total) {
        chosen.total = total;
        chosen.last = p;
      }
      if (first_step)
        break;
    }
    if (chosen.last)
      best_[end] = chosen;
  }

  // A copy, so the search does not depend on the caller's version object.
  const version from_;
  // Packages by end version, each list in key order.
  std::map<version, std::vector<const game_task*>> ending_at_;
  // Holds reachable versions only; a version missing here has no chain from |from|.
  std::map<version, best_chain> best_;
};

}  // namespace

bool search_update_chain(const game& g,
                         const version& from,
                         const version& to,
                         plan* out) {
  package_list reaching;
  // The list is a temporary, but its pointers refer to records in |g| and stay good after it is
  // gone.
  for (const game_task* p : UsablePackages(g)) {
    // A package that ends below |from| could only lead to versions already passed.
    if (p->ever_ >= from)
      reaching.push_back(p);
  }
  return backward_search(reaching, from).run(to, out);
}

bool plan_update(const game& g,
                 const version& from,
                 const version& to,
                 plan* out,
                 bool search) {
  const package_list packages = UsablePackages(g);
  // Tried in order of preference, stopping at the first success. Each strategy writes |out| only
  // when it succeeds, so a failed one leaves nothing behind.
  if (PlanDirect(packages, from, to, out) || PlanSteps(packages, from, to, false, out) ||
      PlanSteps(packages, from, to, true, out)) {
    return true;
  }
  return search && search_update_chain(g, from, to, out);
}

bool has_update_path(const game& g, plan* out) {
  return plan_update(g, g.local_ver_, g.server_ver_, out, false);
}

bool find_predownload_target(const game& g, const version& from, version* to) {
  version best;
  // From 1.2, with packages 1.0-1.3, 1.2-1.5 and 1.4-2.0, the target is 1.5; the last one starts
  // too high. Only single packages are considered, not chains.
  for (const auto& entry : g.tasks_) {
    const game_task& p = entry.second;
    if (p.sver_ <= from && p.ever_ > best)
      best = p.ever_;
  }
  *to = best;
  return best > from;
}

size_t count_packages_of_type(const game& g, int type, plan* out) {
  plan found;
  int position = 0;
  // Fills a local plan first, so |out| is replaced as a whole and loses any earlier entries.
  for (const auto& entry : g.tasks_) {
    if (entry.second.type_ == type)
      found[position++] = entry.first;
  }
  if (out)
    *out = found;
  return found.size();
}

base::string16 get_associated_program(const base::string16& key) {
  return default_local_game_reader().associated_program(key);
}

void trim(std::string* text, bool left, bool right) {
  const char kBlank[] = " \t\r";
  // The right end goes first: a text of blanks alone is emptied here and the left step finds
  // nothing to do. A line feed stops the trimming, so "1.2\n" keeps its end.
  if (right) {
    const size_t last = text->find_last_not_of(kBlank);
    text->erase(last == std::string::npos ? 0 : last + 1);
  }
  if (left)
    text->erase(0, std::min(text->size(), text->find_first_not_of(kBlank)));
}

}  // namespace p2sp
