/*
 * Gathers the deployment's settings from built-in defaults and the user's registry, and lets a
 * caller replace that route. ReadDeploymentValues starts from DefaultDeploymentValues, lays the
 * stored texts over it through the kTextValues table and adds the "p2sp" overrides, which
 * ApplyP2spOverrides can then hand on. CurrentDeploymentValues prefers the installed source, which
 * a mutex guards. Nothing is cached here: without a source, each call reads the registry again.
 * The account port and "Net-Type" have routes of their own outside DeploymentValues.
 */
#include "cvgame30/deployment_values.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

const base::char16 kProgramRegistryKey[] = u"SOFTWARE\\CRVN\\Quillon.exe";

namespace {

const base::char16 kP2spSubkey[] = u"p2sp";
const base::char16 kNetTypeValue[] = u"Net-Type";

// Ties a registry name to a DeploymentValues member through a member pointer, so that one table
// drives both the defaults and the registry pass. A new text value needs a member and a row in
// kTextValues.
struct TextValue {
  const base::char16* name;
  std::string DeploymentValues::*field;
  const char* built_in;
};

// Every text value, its registry name and its built-in default.
const TextValue kTextValues[] = {
    {u"AccountServer", &DeploymentValues::account_server, QUILLON_ACCOUNT_SERVER},
    {u"EventPage", &DeploymentValues::event_page, QUILLON_EVENT_PAGE_URL},
    {u"PayPage", &DeploymentValues::pay_page, QUILLON_PAY_PAGE_URL},
    {u"ServicePage", &DeploymentValues::service_page, QUILLON_SERVICE_PAGE_URL},
    {u"RegisterPage", &DeploymentValues::register_page, QUILLON_REGISTER_PAGE_URL},
    {u"RecoverPage", &DeploymentValues::recover_page, QUILLON_RECOVER_PAGE_URL},
    {u"AboutSite", &DeploymentValues::about_site, QUILLON_ABOUT_SITE_URL},
    {u"ToolkitSite", &DeploymentValues::toolkit_site, QUILLON_TOOLKIT_SITE_URL},
    {u"LicensePage", &DeploymentValues::license_page, QUILLON_LICENSE_PAGE_URL},
    {u"DetailsPage", &DeploymentValues::details_page, QUILLON_DETAILS_PAGE_URL},
    {u"Runner", &DeploymentValues::runner, ""},
    {u"Passphrase", &DeploymentValues::passphrase,
     "{7B2D9E60-C1F8-4A53-8D27-36EA0B94C5D1}"},
};

bool IsIpv4Address(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A decimal number of 1 to 9 digits.
bool ParseId(const std::string& text, int* id) {
  // At most nine digits keep the number at 999999999 or less, which fits an int, so atoi cannot
  // overflow. Signs and spaces are refused.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *id = atoi(text.c_str());
  return true;
}

// "12/5" gives gid 12 and id 5, while "5" leaves gid at the caller's 0. "1/2/3" fails, since the
// part after the first slash must be digits only. After a failure |entry| may be half filled, so
// the caller has to drop it.
bool ParseOverrideName(const std::string& name, P2spOverride* entry) {
  const size_t slash = name.find('/');
  if (slash == std::string::npos)
    return ParseId(name, &entry->id);
  return ParseId(name.substr(0, slash), &entry->gid) &&
         ParseId(name.substr(slash + 1), &entry->id);
}

// The text values of the key |path| of the current user, by name, as
// RegistryKey::ReadValue reads them, from one read of the store: the store
// is parsed afresh for every registry call, so reading a key of many values
// one by one costs the square of their number. A REG_SZ value is its text up
// to the first NUL (at most 1024 characters, else left out); other types go
// through ReadValue itself (an expandable string is expanded, the rest left
// out).
std::vector<std::pair<base::string16, base::string16>> ReadTextValues(
    const base::string16& path) {
  constexpr size_t kMaxTextBytes = 1024 * sizeof(base::char16);
  std::vector<std::pair<base::string16, base::string16>> texts;
  std::vector<platform::RegistryValue> values;
  if (platform::RegistryStore().GetValues(platform::RegistryRoot::kCurrentUser, path,
                                          &values) != platform::kErrorSuccess)
    return texts;
  for (const platform::RegistryValue& value : values) {
    base::string16 text;
    if (value.type == platform::kRegSz) {
      if (value.data.size() > kMaxTextBytes)
        continue;
      text = platform::Utf16LeToUtf16(value.data);
      // find returns npos when there is no NUL, and min then keeps the full length.
      text.resize(std::min(text.size(), text.find(u'\0')));
    } else {
      base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_READ);
      if (!key.Valid() || key.ReadValue(value.name.c_str(), &text) != 0)
        continue;
    }
    texts.emplace_back(value.name, std::move(text));
  }
  return texts;
}

std::vector<P2spOverride> ReadP2spOverrides() {
  std::vector<P2spOverride> overrides;
  const base::string16 path = base::string16(kProgramRegistryKey) + u"\\" + kP2spSubkey;
  for (const auto& [name, value] : ReadTextValues(path)) {
    P2spOverride entry;
    if (!ParseOverrideName(base::UTF16ToUTF8(name), &entry))
      continue;
    entry.value = base::UTF16ToUTF8(value);
    overrides.push_back(entry);
  }
  return overrides;
}

// Key and value names compare ignoring the case of ASCII letters, as the
// store compares them.
bool SameName(const base::string16& a, const base::string16& b) {
  auto fold = [](base::char16 c) {
    return c >= u'A' && c <= u'Z' ? static_cast<base::char16>(c - u'A' + u'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](base::char16 x, base::char16 y) { return fold(x) == fold(y); });
}

// A function-local static is built at its first use, so the mutex is ready even for a call made
// while other globals are still being constructed.
std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<DeploymentValues()>& Source() {
  static std::function<DeploymentValues()> source;
  return source;
}

}  // namespace

DeploymentValues CurrentDeploymentValues() {
  std::function<DeploymentValues()> source;
  {
    // Only the copy is made under the lock. The source runs after its release, so a slow source
    // holds nobody up and one that calls SetDeploymentValuesSource does not deadlock.
    std::lock_guard<std::mutex> lock(SourceMutex());
    source = Source();
  }
  return source ? source() : ReadDeploymentValues();
}

void SetDeploymentValuesSource(std::function<DeploymentValues()> source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  Source() = std::move(source);
}

DeploymentValues DefaultDeploymentValues() {
  DeploymentValues values;
  for (const TextValue& text : kTextValues)
    values.*text.field = text.built_in;
  return values;
}

DeploymentValues ReadDeploymentValues() {
  DeploymentValues values = DefaultDeploymentValues();
  const auto stored = ReadTextValues(kProgramRegistryKey);
  for (const TextValue& text : kTextValues) {
    const auto found = std::find_if(stored.begin(), stored.end(), [&](const auto& entry) {
      return SameName(entry.first, text.name);
    });
    // An absent value keeps its default, whereas a value stored as empty text replaces it; only
    // the account server's text is checked before it is taken.
    if (found == stored.end())
      continue;
    const std::string value = base::UTF16ToUTF8(found->second);
    if (text.field == &DeploymentValues::account_server && !IsIpv4Address(value))
      continue;
    values.*text.field = value;
  }
  values.p2sp = ReadP2spOverrides();
  return values;
}

void ApplyP2spOverrides(const std::vector<P2spOverride>& overrides) {
  for (const P2spOverride& entry : overrides) {
    // A gid of 0 stands for a name without a game part, so "0/5" acts like "5".
    if (entry.gid == 0)
      p2sp::set_config_value(entry.id, entry.value);
    else
      p2sp::set_game_value(entry.gid, entry.id, entry.value);
  }
}

uint16_t AccountServerPort() {
  const char* text = getenv("QUILLON_ACCOUNT_PORT");
  int port = 0;
  // The null test must come first, as a std::string cannot be made from a null pointer. A text
  // such as 65536 parses but is refused, because it would wrap to 0 in a uint16_t.
  if (text && ParseId(text, &port) && port > 0 && port <= 65535)
    return static_cast<uint16_t>(port);
  return kAccountServerPort;
}

int ReadNetTypeValue(int fallback) {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_READ);
  DWORD value = 0;
  // A key that cannot be opened and a value that is missing or unreadable are treated alike.
  if (!key.Valid() || key.ReadValueDW(kNetTypeValue, &value) != 0)
    return fallback;
  return static_cast<int>(value);
}

bool WriteNetTypeValue(int net_type) {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
  return key.Valid() && key.WriteValue(kNetTypeValue, static_cast<DWORD>(net_type)) == 0;
}

std::string NetTypeStorePath() {
  return platform::RegistryStore::DefaultPath();
}
