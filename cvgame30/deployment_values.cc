#include "cvgame30/deployment_values.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

const base::char16 kProgramRegistryKey[] = u"SOFTWARE\\CRVN\\Quillon.exe";

namespace {

const base::char16 kP2spSubkey[] = u"p2sp";
const base::char16 kNetTypeValue[] = u"Net-Type";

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
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *id = atoi(text.c_str());
  return true;
}

bool ParseOverrideName(const std::string& name, P2spOverride* entry) {
  const size_t slash = name.find('/');
  if (slash == std::string::npos)
    return ParseId(name, &entry->id);
  return ParseId(name.substr(0, slash), &entry->gid) &&
         ParseId(name.substr(slash + 1), &entry->id);
}

std::vector<P2spOverride> ReadP2spOverrides() {
  std::vector<P2spOverride> overrides;
  base::string16 path = base::string16(kProgramRegistryKey) + u"\\" + kP2spSubkey;
  base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_READ);
  if (!key.Valid())
    return overrides;
  const DWORD count = key.ValueCount();
  for (DWORD i = 0; i < count; ++i) {
    base::string16 name;
    base::string16 value;
    P2spOverride entry;
    if (key.ReadName(static_cast<int>(i), &name) != 0 ||
        key.ReadValue(name.c_str(), &value) != 0 ||
        !ParseOverrideName(base::UTF16ToUTF8(name), &entry))
      continue;
    entry.value = base::UTF16ToUTF8(value);
    overrides.push_back(entry);
  }
  return overrides;
}

}  // namespace

DeploymentValues DefaultDeploymentValues() {
  DeploymentValues values;
  for (const TextValue& text : kTextValues)
    values.*text.field = text.built_in;
  return values;
}

DeploymentValues ReadDeploymentValues() {
  DeploymentValues values = DefaultDeploymentValues();
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_READ);
  if (key.Valid()) {
    for (const TextValue& text : kTextValues) {
      base::string16 stored;
      if (key.ReadValue(text.name, &stored) != 0)
        continue;
      const std::string value = base::UTF16ToUTF8(stored);
      if (text.field == &DeploymentValues::account_server && !IsIpv4Address(value))
        continue;
      values.*text.field = value;
    }
  }
  values.p2sp = ReadP2spOverrides();
  return values;
}

void ApplyP2spOverrides(const std::vector<P2spOverride>& overrides) {
  for (const P2spOverride& entry : overrides) {
    if (entry.gid == 0)
      p2sp::set_config_value(entry.id, entry.value);
    else
      p2sp::set_game_value(entry.gid, entry.id, entry.value);
  }
}

uint16_t AccountServerPort() {
  const char* text = getenv("QUILLON_ACCOUNT_PORT");
  int port = 0;
  if (text && ParseId(text, &port) && port > 0 && port <= 65535)
    return static_cast<uint16_t>(port);
  return kAccountServerPort;
}

int ReadNetTypeValue(int fallback) {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_READ);
  DWORD value = 0;
  if (!key.Valid() || key.ReadValueDW(kNetTypeValue, &value) != 0)
    return fallback;
  return static_cast<int>(value);
}

bool WriteNetTypeValue(int net_type) {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
  return key.Valid() && key.WriteValue(kNetTypeValue, static_cast<DWORD>(net_type)) == 0;
}
