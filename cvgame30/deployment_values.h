// The values a deployment sets for the desktop program, read in one place:
// texts under HKEY_CURRENT_USER "SOFTWARE\CRVN\Quillon.exe" with built-in
// defaults (CMake cache options), and the subkey "p2sp" whose values override
// the delegate layer's configuration. Any thread.
#ifndef CVGAME30_DEPLOYMENT_VALUES_H_
#define CVGAME30_DEPLOYMENT_VALUES_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base/string16.h"

// The desktop program's registry key (also the engine's "Net-Type" key).
extern const base::char16 kProgramRegistryKey[];

// One value of the "p2sp" subkey: name "<id>" (gid 0) or "<gid>/<id>".
struct P2spOverride {
  int gid = 0;
  int id = 0;
  std::string value;
};

struct DeploymentValues {
  std::string account_server;  // IPv4 address
  std::string event_page;
  std::string pay_page;
  std::string service_page;
  std::string register_page;
  std::string recover_page;
  std::string about_site;
  std::string toolkit_site;
  std::string license_page;
  std::string details_page;
  std::string runner;      // runs Windows programs; empty: none
  std::string passphrase;  // of the remembered-password cipher
  std::vector<P2spOverride> p2sp;
};

// The values every reader of the program takes, one route for all: those of
// the source SetDeploymentValuesSource set (the application object sets its
// services' source in init(); tests replace it there), else
// ReadDeploymentValues(). Any thread.
DeploymentValues CurrentDeploymentValues();
// Replaces the source of CurrentDeploymentValues(); null restores the
// registry's. The source is called on the caller's thread.
void SetDeploymentValuesSource(std::function<DeploymentValues()> source);

// The built-in values, without any registry value.
DeploymentValues DefaultDeploymentValues();
// The built-in values with what the registry sets over them. An
// "AccountServer" that is no IPv4 address and "p2sp" names that are not
// "<id>" or "<gid>/<id>" are ignored.
DeploymentValues ReadDeploymentValues();

// Hands the overrides to the delegate layer's configuration: call after its
// loadConfig and before create_root.
void ApplyP2spOverrides(const std::vector<P2spOverride>& overrides);

// The account server's port: 29200, or QUILLON_ACCOUNT_PORT (tests).
constexpr uint16_t kAccountServerPort = 29200;
uint16_t AccountServerPort();

// "Net-Type" (0 to 7) under kProgramRegistryKey, a DWORD as the engine reads
// it; |fallback| when absent.
int ReadNetTypeValue(int fallback);
bool WriteNetTypeValue(int net_type);
// The file that keeps "Net-Type": the registry store of the user.
std::string NetTypeStorePath();

#endif  // CVGAME30_DEPLOYMENT_VALUES_H_
