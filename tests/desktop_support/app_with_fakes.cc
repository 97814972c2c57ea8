#include "tests/desktop_support/app_with_fakes.h"

#include <string>
#include <vector>

#include <QDir>

#include "cvgame30/app_delegate.h"

namespace test {

AppWithFakes::AppWithFakes() {
  const std::string download_root = folder_.Child("disk") + "/";
  ok_ = copy_.ok() && QDir().mkpath(QString::fromStdString(download_root));
  services_ = DefaultAppServices();
  roots_.Services(&services_);
  clients_.Services(&services_);
  trays_.Services(&services_);
  services_.deployment_values = [] { return DefaultDeploymentValues(); };
  services_.download_roots = [download_root] {
    return std::vector<std::string>{download_root};
  };
}

AppWithFakes::~AppWithFakes() {
  if (app_) {
    app_->cleanup();
    delete app_;
  }
  SetDownloadRootsSource(nullptr);
}

bool AppWithFakes::Init() {
  app_ = cvgameAppDelegate::instance();
  app_->setServices(services_);
  return app_->init();
}

}  // namespace test
