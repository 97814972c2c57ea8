// The root's work in the downloads' folders: each folder's jobs in order,
// a job that does not end holds only its own folder's, and the stop returns
// at once, letting such a job go without delivering what it answers.
#include "vudoz2iderovuvdelegate/p2sp_folder_work.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace p2sp {
namespace {

// A gate a job waits at until the test opens it (a folder that does not
// answer until then).
class gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the folder work delivered, in order; the test waits on it.
class deliveries {
 public:
  std::function<void(std::function<void()>)> deliver() {
    return [this](std::function<void()> answer) { answer(); };
  }
  std::function<void()> note(const std::string& what) {
    return [this, what] {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(what);
      }
      changed_.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60),
                             [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

folder_job answering(deliveries* to, const std::string& what) {
  folder_job job;
  job.work = [to, what] { return to->note(what); };
  return job;
}

folder_job held_at(const std::shared_ptr<gate>& at,
                   deliveries* to,
                   const std::string& what) {
  folder_job job;
  job.work = [at, to, what] {
    at->pass();
    return to->note(what);
  };
  return job;
}

TEST(FolderWorkTest, AFolderThatHoldsAJobHoldsOnlyItsOwnLineInOrder) {
  deliveries done;
  folder_work work(done.deliver());
  auto hung = std::make_shared<gate>();
  work.run(u"/share/", held_at(hung, &done, "share 1"));
  work.run(u"/share/", answering(&done, "share 2"));
  work.run(u"/disk/", answering(&done, "disk 1"));
  work.run(u"/disk/", answering(&done, "disk 2"));
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ((std::vector<std::string>{"disk 1", "disk 2"}), done.seen());
  EXPECT_EQ(2u, work.pending());
  hung->open();
  ASSERT_TRUE(done.wait_for(4));
  EXPECT_EQ((std::vector<std::string>{"disk 1", "disk 2", "share 1", "share 2"}),
            done.seen());
  EXPECT_EQ(0u, work.pending());
}

TEST(FolderWorkTest, TheStopLetsAHeldJobGoAndDeliversNothingAfter) {
  deliveries done;
  auto began = std::make_shared<gate>();
  auto hung = std::make_shared<gate>();
  auto ended = std::make_shared<gate>();
  {
    folder_work work(done.deliver());
    folder_job job = held_at(hung, &done, "held");
    auto held_work = job.work;
    job.work = [held_work, began, ended] {
      began->open();
      auto answer = held_work();
      ended->open();
      return answer;
    };
    work.run(u"/share/", std::move(job));
    work.run(u"/share/", answering(&done, "after"));
    began->pass();
    work.stop();
    work.run(u"/disk/", answering(&done, "given after the stop"));
    EXPECT_EQ(0u, work.pending());
  }
  // The folder work is gone; its thread still waits, and ends on its own.
  hung->open();
  ended->pass();
  EXPECT_TRUE(done.seen().empty());
}

}  // namespace
}  // namespace p2sp
