// TaskSeedDownloadClient: the intake of one added task. It holds copies of
// what the host passed to P2SP_AddTaskEx (task key, save folder, saved block
// bitmap, seed text) until the engine's I/O thread has handled the seed.
// Nothing is downloaded: the seed text is the host's.
//
// The constructor posts |on_ready| (the engine's seed handler) with the
// intake to the I/O service; the handler parses and verifies the seed
// (ParseTaskSeed), creates the task or reports the failure, and deletes the
// intake. Lives on the I/O thread.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_DOWNLOAD_CLIENT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_DOWNLOAD_CLIENT_H_

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>

#include "base/basictypes.h"
#include "engine/task_seed.h"

class TaskSeedDownloadClient {
 public:
  typedef boost::function<void(TaskSeedDownloadClient*)> ReadyHandler;

  TaskSeedDownloadClient(boost::asio::io_service& io_service,
                         const std::string& key,
                         const std::string& save_path_utf8,
                         const std::string& bbm,
                         const std::string& seed,
                         const ReadyHandler& on_ready);
  ~TaskSeedDownloadClient();

  boost::asio::io_service& io_service() { return io_service_; }
  const std::string& key() const { return key_; }
  const std::string& save_path_utf8() const { return save_path_utf8_; }
  const std::string& seed() const { return seed_; }
  // The saved bitmap bytes; empty for a task that starts afresh.
  const std::string& bbm() const;

  // ReadAndVerifyTaskSeed on the seed text up to its first zero byte, for an
  // engine whose game_id setting is |game_id|.
  TaskSeedResult ParseSeed(int game_id, TaskSeedInfo& info) const;

 private:
  boost::asio::io_service& io_service_;
  const std::string key_;
  const std::string save_path_utf8_;
  const std::string seed_;
  const std::string bbm_;

  DISALLOW_COPY_AND_ASSIGN(TaskSeedDownloadClient);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_TASK_SEED_DOWNLOAD_CLIENT_H_
