// The root's work in the downloads' folders: each folder's jobs in order,
// a job that does not end holds only its own folder's, work a job left under
// way holds its folder, and the stop returns at once, letting such a job go
// without delivering what it answers.
#include "vudoz2iderovuvdelegate/p2sp_folder_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"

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
  // pass() until |deadline|: true once open.
  bool pass_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [this] { return open_; });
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

// A job left under way (a look program past its deadline) that ends when
// |under_way| opens.
folder_job late_at(const std::shared_ptr<gate>& working,
                   const std::shared_ptr<gate>& under_way,
                   deliveries* to) {
  folder_job late = held_at(working, to, "late step answered");
  late.rest = [under_way]() -> wait_by {
    return [under_way](std::chrono::steady_clock::time_point deadline) {
      return under_way->pass_by(deadline);
    };
  };
  return late;
}

// A step, which says its folder does not answer once it waited |wait| in a
// held folder.
folder_job step(deliveries* to, const std::string& name, std::chrono::milliseconds wait) {
  folder_job job = answering(to, name + " ran");
  job.while_held = [to, name] { return to->note(name + " not answering"); };
  job.held_wait = wait;
  return job;
}

// A job that leaves work under way after its answer holds its folder until
// that work ends: the steps waiting there, and those given meanwhile,
// answer at their deadlines that the folder does not answer; a delete given
// meanwhile waits its turn, and runs after.
TEST(FolderWorkTest, AJobLeftUnderWayHoldsItsFolderTheStepsAnswerAndTheDeletesWait) {
  deliveries done;
  folder_work work(done.deliver());
  auto working = std::make_shared<gate>();
  auto under_way = std::make_shared<gate>();
  const std::chrono::milliseconds now(0);
  work.run(u"/share/", late_at(working, under_way, &done));
  work.run(u"/share/", step(&done, "waiting step", now));
  working->open();
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ(
      (std::vector<std::string>{"late step answered", "waiting step not answering"}),
      done.seen());
  work.run(u"/share/", step(&done, "new step", now));
  work.run(u"/share/", answering(&done, "delete ran"));
  work.run(u"/disk/", step(&done, "other folder's step", now));
  ASSERT_TRUE(done.wait_for(4));
  std::vector<std::string> seen = done.seen();
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(
      (std::vector<std::string>{"late step answered", "waiting step not answering",
                                "new step not answering", "other folder's step ran"}),
      seen);
  // The late one's work and the delete.
  EXPECT_TRUE(
      test::WaitFor([&] { return work.pending() == 2; }, std::chrono::seconds(60)));
  under_way->open();
  ASSERT_TRUE(done.wait_for(5));
  EXPECT_EQ("delete ran", done.seen().back());
  // No longer held: a step runs.
  work.run(u"/share/", step(&done, "step after", now));
  ASSERT_TRUE(done.wait_for(6));
  EXPECT_EQ("step after ran", done.seen().back());
  EXPECT_TRUE(
      test::WaitFor([&] { return work.pending() == 0; }, std::chrono::seconds(60)));
}

// A step given to a held folder whose work under way ends within the step's
// wait (the share answered just before the user's click): it runs, after
// that work, and does not say the folder does not answer.
TEST(FolderWorkTest, AStepInAHeldFolderRunsOnceTheWorkUnderWayEndsWithinItsWait) {
  deliveries done;
  folder_work work(done.deliver());
  auto working = std::make_shared<gate>();
  auto under_way = std::make_shared<gate>();
  work.run(u"/share/", late_at(working, under_way, &done));
  working->open();
  ASSERT_TRUE(done.wait_for(1));
  work.run(u"/share/", step(&done, "resume", std::chrono::minutes(10)));
  work.run(u"/share/", answering(&done, "delete ran"));
  EXPECT_TRUE(
      test::WaitFor([&] { return work.pending() == 3; }, std::chrono::seconds(60)));
  under_way->open();
  ASSERT_TRUE(done.wait_for(3));
  EXPECT_EQ((std::vector<std::string>{"late step answered", "resume ran", "delete ran"}),
            done.seen());
  EXPECT_TRUE(
      test::WaitFor([&] { return work.pending() == 0; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace p2sp
