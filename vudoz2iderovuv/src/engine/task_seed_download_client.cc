/*
 * Keeps copies of one added task's inputs and announces itself through the I/O service. The
 * handler is queued, not called, by the constructor. ParseSeed works on the stored text at each
 * call and changes no member.
 */
#include "engine/task_seed_download_client.h"

#include <boost/bind/bind.hpp>

#include "base/logging.h"

TaskSeedDownloadClient::TaskSeedDownloadClient(boost::asio::io_service& io_service,
                                               const std::string& key,
                                               const std::string& save_path_utf8,
                                               const std::string& bbm,
                                               const std::string& seed,
                                               const ReadyHandler& on_ready)
    : io_service_(io_service),
      key_(key),
      save_path_utf8_(save_path_utf8),
      seed_(seed),
      bbm_(bbm) {
  // The queued call carries a bare pointer, so the object must live until the handler has run.
  if (on_ready)
    io_service_.post(boost::bind(on_ready, this));
}

TaskSeedDownloadClient::~TaskSeedDownloadClient() {}

const std::string& TaskSeedDownloadClient::bbm() const {
  return bbm_;
}

TaskSeedResult TaskSeedDownloadClient::ParseSeed(int game_id, TaskSeedInfo& info) const {
  return ReadAndVerifyTaskSeed(seed_, game_id, info);
}
