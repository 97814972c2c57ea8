/*
 * Runs a refresh's reads on a detached thread while other threads wait for the outcome. Finish and
 * Cancel set flags under one mutex and wake the waiters, which look at nothing else.
 */
#include "cvgame30/refresh_read.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include <QDebug>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

const char kRefreshThreadName[] = "game-refresh";

void NameRefreshThread() {
  pthread_setname_np(pthread_self(), kRefreshThreadName);
}

std::shared_ptr<RefreshRead> RefreshRead::Start(
    std::shared_ptr<p2sp::game_refresh> refresh) {
  std::shared_ptr<RefreshRead> read(new RefreshRead);
  try {
    // The lambda holds its own references to both objects, so a read still stuck after its starter
    // has gone touches nothing freed.
    std::thread([read, refresh = std::move(refresh)] {
      NameRefreshThread();
      refresh->read();
      read->Finish(true);
    }).detach();
  } catch (const std::system_error& error) {
    qDebug() << "RefreshRead: no thread for the reads:" << error.what();
    // Marks the reads as ended, or Wait would block for good on a thread that does not exist.
    read->Finish(false);
  }
  return read;
}

bool RefreshRead::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return ended_ || cancelled_; });
  return read_ && !cancelled_;
}

bool RefreshRead::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, limit, [this] { return ended_ || cancelled_; });
  // Also false when |limit| passed first; Ended tells the two apart.
  return read_ && !cancelled_;
}

bool RefreshRead::Ended() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ended_;
}

void RefreshRead::Cancel() {
  std::lock_guard<std::mutex> hold(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

void RefreshRead::Finish(bool read) {
  std::lock_guard<std::mutex> hold(mutex_);
  ended_ = true;
  read_ = read;
  changed_.notify_all();
}
