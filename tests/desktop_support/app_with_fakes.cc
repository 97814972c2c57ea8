/*
 * Assembles services whose client hooks and download root belong to the test, and runs the
 * application singleton on them. The constructor fills services_, Init() hands it over, and
 * Delete() ends the run while the fakes still exist.
 */
#include "tests/desktop_support/app_with_fakes.h"

#include <string>
#include <vector>

#include <QDir>

#include "cvgame30/app_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace test {

AppWithFakes::AppWithFakes() : download_root_(folder_.Child("disk") + "/") {
  const std::string download_root = download_root_;
  ok_ = copy_.ok() && QDir().mkpath(QString::fromStdString(download_root));
  // The defaults come first; assigned later, they would overwrite the entries the fakes fill in.
  services_ = DefaultAppServices();
  roots_.Services(&services_);
  clients_.Services(&services_);
  trays_.Services(&services_);
  services_.deployment_values = [] { return DefaultDeploymentValues(); };
  services_.download_roots = [download_root] {
    return std::vector<std::string>{download_root};
  };
  // No update description is asked for unless a test names its server.
  p2sp::set_config_value(p2sp::k_config_updater_xml_url, "");
}

AppWithFakes::~AppWithFakes() {
  Delete();
  SetDownloadRootsSource(nullptr);
}

void AppWithFakes::Delete() {
  if (app_) {
    // Clean-up needs the object alive, so it precedes the delete. The null pointer makes a second
    // call, such as the destructor's, do nothing.
    app_->cleanup();
    delete app_;
    app_ = nullptr;
  }
}

bool AppWithFakes::Init() {
  app_ = cvgameAppDelegate::instance();
  app_->setServices(services_);
  return app_->init();
}

}  // namespace test
