// test::RealRootDeployment: the deployment values under which the real
// delegate root reads its configuration from |config_url| (a catalogue's
// p2sp.xml), loads the engine library at |engine_library|, keeps its
// download list in |download_list_file| and sends its beacons to a closed
// loopback port. For AppServices::deployment_values. Any thread.
#ifndef TESTS_DESKTOP_SUPPORT_REAL_ROOT_DEPLOYMENT_H_
#define TESTS_DESKTOP_SUPPORT_REAL_ROOT_DEPLOYMENT_H_

#include <functional>
#include <string>
#include <vector>

#include "cvgame30/deployment_values.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace test {

inline std::function<DeploymentValues()> RealRootDeployment(
    const std::string& config_url,
    const std::string& engine_library,
    const std::string& download_list_file) {
  const std::vector<P2spOverride> overrides = {
      {0, p2sp::k_config_p2sp_xml_url, config_url},
      {0, p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif"},
      {0, p2sp::k_config_engine_dll, engine_library},
      {0, p2sp::k_config_download_list_file, download_list_file},
  };
  return [overrides] {
    DeploymentValues values = DefaultDeploymentValues();
    values.p2sp = overrides;
    return values;
  };
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_REAL_ROOT_DEPLOYMENT_H_
