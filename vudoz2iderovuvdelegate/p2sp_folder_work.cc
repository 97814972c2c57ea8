#include "vudoz2iderovuvdelegate/p2sp_folder_work.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"

namespace p2sp {

namespace {

// How often a held folder's thread looks at the steps waiting there, given
// since it began to wait: each answers at its own deadline, at most this
// late.
constexpr std::chrono::seconds kHeldRecheck(1);

}  // namespace

// What the folders' threads share with the owner; each thread holds it
// alive, so that a thread let go at the stop touches nothing freed.
struct folder_work::lines {
  mutable std::mutex mutex;
  // A job given, with when it answers while_held should its folder be held
  // until then.
  struct given {
    folder_job job;
    std::chrono::steady_clock::time_point answer_by;
  };
  // A folder's line: its jobs not begun, and whether it waits for what a
  // job left under way.
  struct line {
    std::deque<given> jobs;
    bool held = false;
  };
  // The line of each folder whose thread runs; a folder is here exactly
  // while its thread runs (guarded by mutex).
  std::map<base::string16, line> waiting;
  size_t pending = 0;                                  // guarded by mutex
  bool stopped = false;                                // guarded by mutex
  std::function<void(std::function<void()>)> deliver;  // guarded by mutex

  // Hands |answer| on unless stopped; mutex held.
  void Deliver(std::function<void()> answer) {
    if (!stopped && answer)
      deliver(std::move(answer));
  }

  // The jobs of held |line| that answer while held and are due by |now|
  // answer so, in their order. mutex held.
  void AnswerDue(line* held, std::chrono::steady_clock::time_point now) {
    for (auto job = held->jobs.begin(); job != held->jobs.end();) {
      if (!job->job.while_held || job->answer_by > now) {
        ++job;
        continue;
      }
      Deliver(job->job.while_held());
      if (!stopped)
        --pending;
      job = held->jobs.erase(job);
    }
  }

  // Until |rest| ended: |folder|'s line is held, and its jobs that answer
  // while held do so at their deadlines.
  static void WaitHeld(const std::shared_ptr<lines>& self,
                       const base::string16& folder,
                       const wait_by& rest) {
    for (;;) {
      auto until = std::chrono::steady_clock::now() + kHeldRecheck;
      {
        std::lock_guard<std::mutex> hold(self->mutex);
        for (const given& job : self->waiting.find(folder)->second.jobs) {
          if (job.job.while_held)
            until = std::min(until, job.answer_by);
        }
      }
      const bool ended = rest(until);
      std::lock_guard<std::mutex> hold(self->mutex);
      line* held = &self->waiting.find(folder)->second;
      if (ended) {
        held->held = false;
        return;
      }
      self->AnswerDue(held, std::chrono::steady_clock::now());
    }
  }

  // The thread of |folder|: its jobs in order, until none is left or the
  // stop came.
  static void Drain(const std::shared_ptr<lines>& self, const base::string16& folder) {
    base::PlatformThread::SetName(kThreadName);
    for (;;) {
      folder_job job;
      {
        std::lock_guard<std::mutex> hold(self->mutex);
        auto line = self->waiting.find(folder);
        if (self->stopped || line->second.jobs.empty()) {
          self->waiting.erase(line);
          return;
        }
        job = std::move(line->second.jobs.front().job);
        line->second.jobs.pop_front();
      }
      std::function<void()> answer = job.work();
      const wait_by rest = job.rest ? job.rest() : nullptr;
      {
        // A job ends as its answer is handed on, unless it left work under
        // way: then it ends with that work.
        std::lock_guard<std::mutex> hold(self->mutex);
        self->Deliver(std::move(answer));
        if (rest)
          self->waiting.find(folder)->second.held = true;
        if (!rest && !self->stopped)
          --self->pending;
      }
      if (!rest)
        continue;
      WaitHeld(self, folder, rest);
      std::lock_guard<std::mutex> hold(self->mutex);
      if (!self->stopped)
        --self->pending;
    }
  }
};

folder_work::folder_work(std::function<void(std::function<void()>)> deliver)
    : lines_(std::make_shared<lines>()) {
  lines_->deliver = std::move(deliver);
}

folder_work::~folder_work() {
  stop();
}

void folder_work::run(const base::string16& folder, folder_job job) {
  std::lock_guard<std::mutex> hold(lines_->mutex);
  if (lines_->stopped)
    return;
  const auto answer_by = std::chrono::steady_clock::now() + job.held_wait;
  auto line = lines_->waiting.find(folder);
  if (line != lines_->waiting.end()) {
    ++lines_->pending;
    line->second.jobs.push_back({std::move(job), answer_by});
    return;
  }
  try {
    std::thread thread(&lines::Drain, lines_, folder);
    lines_->waiting[folder].jobs.push_back({std::move(job), answer_by});
    ++lines_->pending;
    thread.detach();
  } catch (const std::system_error& e) {
    LOG(ERROR) << "no thread for the work in " << base::UTF16ToUTF8(folder) << ": "
               << e.what();
    if (job.not_run)
      lines_->Deliver(job.not_run());
  }
}

void folder_work::run_after(folder_work_under_way work) {
  folder_job job;
  job.work = [] { return std::function<void()>(); };
  job.rest = [wait_end = std::move(work.wait_end)] { return wait_end; };
  run(work.folder, std::move(job));
}

void folder_work::stop() {
  std::lock_guard<std::mutex> hold(lines_->mutex);
  lines_->stopped = true;
  lines_->pending = 0;
  lines_->deliver = nullptr;
}

size_t folder_work::pending() const {
  std::lock_guard<std::mutex> hold(lines_->mutex);
  return lines_->pending;
}

}  // namespace p2sp
