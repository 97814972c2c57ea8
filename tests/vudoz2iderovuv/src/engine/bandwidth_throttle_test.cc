// The engine's bandwidth budgets: BandwidthThrottle on its own with fake
// requesters, fake limits and a fake clock (budget refill, grant order and
// slices, the HTTP connections' read quanta, no limit, cancels, requests made
// from inside a grant), then the same through CP2SPEngine: limits set by the
// host, the per-engine clock, the tick's grants and the connectivity watch.

#include "engine/bandwidth_throttle.h"

#include <functional>
#include <string>
#include <vector>

#include "engine/p2sp_engine.h"
#include "gtest/gtest.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::kBlock;
using task_test::MakeData;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

const int64 kSecond = base::Time::kMicrosecondsPerSecond;

base::TimeTicks At(int64 microseconds) {
  return base::TimeTicks::FromInternalValue(microseconds);
}

class FakeLimits : public BandwidthThrottle::Limits {
 public:
  unsigned DownloadLimit() override { return download; }
  unsigned UploadLimit() override { return upload; }

  unsigned download = 0;
  unsigned upload = 0;
};

// A requester of both kinds that writes each grant into a shared log as
// "<name> <bytes>" (uploads as "<name> up <bytes>") and may act inside it.
class Requester : public IDownloadThrottleable, public IUploadThrottleable {
 public:
  Requester(const std::string& name, std::vector<std::string>* log)
      : name_(name), log_(log) {}

  void OnDownloadQuota(unsigned bytes) override {
    log_->push_back(name_ + " " + std::to_string(bytes));
    if (on_grant)
      on_grant(bytes);
  }
  void OnUploadQuota(unsigned bytes) override {
    log_->push_back(name_ + " up " + std::to_string(bytes));
    if (on_grant)
      on_grant(bytes);
  }

  std::function<void(unsigned)> on_grant;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

typedef std::vector<std::string> Lines;

class BandwidthThrottleTest : public testing::Test {
 protected:
  BandwidthThrottleTest()
      : throttle_(&limits_), a_("a", &log_), b_("b", &log_), c_("c", &log_) {}

  // Two refills |elapsed| apart: the budgets for that much time.
  void RefillFor(int64 elapsed) {
    throttle_.Refill(At(now_));
    now_ += elapsed;
    throttle_.Refill(At(now_));
  }
  // The next tick: refill one second on, then the grants.
  void Tick() {
    now_ += kSecond;
    throttle_.Refill(At(now_));
    throttle_.GrantDownloadQuota();
    throttle_.GrantUploadQuota();
  }
  Lines Take() {
    Lines lines;
    lines.swap(log_);
    return lines;
  }

  FakeLimits limits_;
  BandwidthThrottle throttle_;
  Lines log_;
  Requester a_, b_, c_;
  int64 now_ = 1000 * kSecond;
};

TEST_F(BandwidthThrottleTest, RefillGrantsTheLimitTimesTheElapsedTime) {
  const struct {
    unsigned limit;
    int64 elapsed;
    unsigned budget;
  } kCases[] = {
      {100000, kSecond, 100000},
      {100000, kSecond * 3 / 2, 150000},
      {100000, 1, 0},  // truncated toward zero
      {3072, kSecond / 2, 1536},
      {3072, kSecond / 3, 1023},       // 1023.998976 bytes
      {1000, 1500, 1},                 // 1.5 bytes
      {0, kSecond, 0},                 // no limit: no budget
      {100000, 0, 0},                  // two ticks at once
      {100000, -5 * kSecond, 0},       // a clock that went back grants nothing
      {100000, 10 * kSecond, 200000},  // a long pause pays for two seconds only
      {100000, 3600 * kSecond, 200000},
      {0xffffffffu, 2 * kSecond, 0xffffffffu},  // kept at the largest budget
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.limit) + " over " + std::to_string(c.elapsed));
    limits_.download = c.limit;
    limits_.upload = c.limit;
    RefillFor(c.elapsed);
    EXPECT_EQ(c.budget, throttle_.download_quota());
    EXPECT_EQ(c.budget, throttle_.upload_quota());
  }
}

TEST_F(BandwidthThrottleTest, TheFirstRefillOnlyNotesTheTime) {
  limits_.download = 100000;
  throttle_.RequestDownloadBytes(&a_, 1000);
  throttle_.Refill(At(now_));
  throttle_.GrantDownloadQuota();
  EXPECT_EQ(0u, throttle_.download_quota());
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(throttle_.IsDownloadRequestQueued(&a_));
  // One second later the request is served.
  Tick();
  EXPECT_EQ((Lines{"a 1000"}), Take());
  EXPECT_EQ(99000u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, NothingCarriesOverToTheNextSecond) {
  limits_.download = 10000;
  Tick();
  Tick();
  EXPECT_EQ(10000u, throttle_.download_quota());
  throttle_.RequestDownloadBytes(&a_, 4000);
  EXPECT_EQ(6000u, throttle_.download_quota());
  Tick();
  EXPECT_EQ(10000u, throttle_.download_quota());
}

// A download that begins after a spell without is served for its own time:
// the budget held meanwhile is dropped, the next refill grants the limit's
// worth for the time since it began, and the refills after it whole
// seconds. What is owed stays owed; the upload budget is not touched.
TEST_F(BandwidthThrottleTest, ADownloadThatBeginsIsServedForItsOwnTimeOnly) {
  limits_.download = 100000;
  limits_.upload = 5000;
  Tick();
  Tick();
  EXPECT_EQ(100000u, throttle_.download_quota());
  throttle_.RestartDownloadBudget(At(now_ + kSecond * 7 / 10));
  EXPECT_EQ(0u, throttle_.download_quota());
  EXPECT_EQ(5000u, throttle_.upload_quota());
  throttle_.RequestDownloadQuota(&a_, 50000);
  EXPECT_TRUE(log_.empty());
  Tick();
  EXPECT_EQ((Lines{"a 30000"}), Take());
  EXPECT_EQ(0u, throttle_.download_quota());
  Tick();
  EXPECT_EQ((Lines{"a 20000"}), Take());
  EXPECT_EQ(80000u, throttle_.download_quota());

  // A debt from before the download began is paid from its first refill.
  throttle_.ChargeDownloadBytes(120000);
  EXPECT_EQ(40000u, throttle_.download_debt());
  throttle_.RestartDownloadBudget(At(now_ + kSecond / 2));
  Tick();
  EXPECT_EQ(10000u, throttle_.download_quota());
  EXPECT_EQ(0u, throttle_.download_debt());
}

// A limit lowered between two refills does not leave the budget granted at
// the old one: what is left becomes the new limit's worth of the time since
// the last refill, and the next refill grants the new limit.
TEST_F(BandwidthThrottleTest, ALoweredLimitCutsTheBudgetLeftOfTheOldOne) {
  const struct Case {
    const char* name;
    unsigned before;
    unsigned after;
    int64 since_refill;  // microseconds
    unsigned left;       // of the budget, after the cut
  } cases[] = {
      {"at once after a refill", 2000000, 200000, 0, 0},
      {"a tenth of a second after", 2000000, 200000, kSecond / 10, 20000},
      {"to more than was left", 2000000, 1900000, kSecond, 1500000},
      {"to no limit", 2000000, 0, kSecond / 10, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits_.download = c.before;
    Tick();
    Tick();
    throttle_.ChargeDownloadBytes(500000);
    ASSERT_EQ(c.before - 500000, throttle_.download_quota());
    limits_.download = c.after;
    throttle_.CutDownloadBudget(At(now_ + c.since_refill));
    EXPECT_EQ(c.left, throttle_.download_quota());
    limits_.download = c.before;
    Tick();
  }
  // Before the first refill there is nothing to cut.
  BandwidthThrottle fresh(&limits_);
  fresh.CutDownloadBudget(At(0));
  EXPECT_EQ(0u, fresh.download_quota());
}

// Bytes kept without a grant (a stop takes what had arrived) come out of the
// budget; what it does not cover is owed and paid from the next refill,
// before anyone waiting is served.
TEST_F(BandwidthThrottleTest, ChargedBytesBeyondTheBudgetArePaidFromTheNextRefill) {
  limits_.download = 10000;
  Tick();
  Tick();
  throttle_.ChargeDownloadBytes(4000);
  EXPECT_EQ(6000u, throttle_.download_quota());
  EXPECT_EQ(0u, throttle_.download_debt());
  throttle_.ChargeDownloadBytes(9000);
  EXPECT_EQ(0u, throttle_.download_quota());
  EXPECT_EQ(3000u, throttle_.download_debt());
  throttle_.RequestDownloadBytes(&a_, 8000);
  EXPECT_TRUE(log_.empty());
  Tick();
  EXPECT_EQ((Lines{"a 7000"}), Take());
  EXPECT_EQ(0u, throttle_.download_debt());
  Tick();
  EXPECT_EQ((Lines{"a 1000"}), Take());
  EXPECT_EQ(9000u, throttle_.download_quota());
}

// However much a stop took (the sockets of fast connections may hold many
// seconds of a low limit), at most half a second of the limit is owed: the
// refill a second later grants again, to peers and connections alike.
TEST_F(BandwidthThrottleTest, AtMostHalfASecondOfTheLimitIsOwed) {
  const struct {
    unsigned limit;
    std::vector<unsigned> charges;  // the budget is one second's at the first
    uint64 debt;
    unsigned granted;  // at the refill a second later
  } kCases[] = {
      {10000, {13000}, 3000, 7000},  // within the cap: paid in full
      {10000, {15000}, 5000, 5000},
      {10000, {15001}, 5000, 5000},  // one byte given up
      {10000, {12000, 12000}, 5000, 5000},
      {1000000, {64u << 20}, 500000, 500000},  // a whole request at 1 MB/s
      {100000, {0xffffffffu}, 50000, 50000},
      {3072, {0xffffffffu}, 1536, 1536},
      {1, {0xffffffffu}, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.limit << " B/s, charged " << testing::PrintToString(c.charges));
    limits_.download = c.limit;
    Tick();
    Tick();
    ASSERT_EQ(c.limit, throttle_.download_quota());
    ASSERT_EQ(0u, throttle_.download_debt());
    for (unsigned bytes : c.charges)
      throttle_.ChargeDownloadBytes(bytes);
    EXPECT_EQ(0u, throttle_.download_quota());
    EXPECT_EQ(c.debt, throttle_.download_debt());
    throttle_.RequestDownloadBytes(&a_, 0xffffffffu);
    EXPECT_TRUE(log_.empty());
    Tick();
    EXPECT_EQ((Lines{"a " + std::to_string(c.granted)}), Take());
    EXPECT_EQ(0u, throttle_.download_debt());
    throttle_.CancelDownloadBytes(&a_);
  }
}

TEST_F(BandwidthThrottleTest, ALoweredLimitOwesAtMostHalfASecondOfItself) {
  limits_.download = 10000;
  Tick();
  Tick();
  throttle_.ChargeDownloadBytes(100000);
  EXPECT_EQ(5000u, throttle_.download_debt());
  limits_.download = 2000;
  Tick();
  EXPECT_EQ(1000u, throttle_.download_quota());
  EXPECT_EQ(0u, throttle_.download_debt());
}

TEST_F(BandwidthThrottleTest, NothingIsOwedWithoutALimit) {
  limits_.download = 10000;
  Tick();
  Tick();
  throttle_.ChargeDownloadBytes(12000);
  EXPECT_EQ(2000u, throttle_.download_debt());
  limits_.download = 0;
  Tick();
  EXPECT_EQ(0u, throttle_.download_debt());
  throttle_.ChargeDownloadBytes(50000);
  EXPECT_EQ(0u, throttle_.download_debt());
  limits_.download = 10000;
  Tick();
  EXPECT_EQ(10000u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, WaitingRequestsAreServedInOrderAndSplit) {
  limits_.download = 10000;
  Tick();
  Tick();
  throttle_.Refill(At(now_));  // the budget of this second is 0 now
  EXPECT_EQ(0u, throttle_.download_quota());
  throttle_.RequestDownloadBytes(&a_, 8000);
  throttle_.RequestDownloadBytes(&b_, 5000);
  throttle_.RequestDownloadBytes(&c_, 30000);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(3u, throttle_.download_request_count());

  const Lines kTicks[] = {
      {"a 8000", "b 2000"},  // b stays first, owing 3000
      {"b 3000", "c 7000"},  // c owes 23000
      {"c 10000"},          {"c 10000"}, {"c 3000"},
  };
  for (const Lines& expected : kTicks) {
    Tick();
    EXPECT_EQ(expected, Take());
  }
  EXPECT_EQ(0u, throttle_.download_request_count());
  EXPECT_EQ(7000u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, ARequestIsServedAtOnceWhenFirstAndBudgetIsLeft) {
  limits_.download = 10000;
  Tick();
  Tick();
  throttle_.RequestDownloadBytes(&a_, 6000);
  throttle_.RequestDownloadBytes(&b_, 6000);
  EXPECT_EQ((Lines{"a 6000", "b 4000"}), Take());
  // c queues behind b's remaining 2000.
  throttle_.RequestDownloadBytes(&c_, 100);
  EXPECT_TRUE(log_.empty());
  Tick();
  EXPECT_EQ((Lines{"b 2000", "c 100"}), Take());
}

// The HTTP connections' path: what this second's budget allows at once, the
// rest from the queue.
TEST_F(BandwidthThrottleTest, HttpQuotaTakesTheBudgetThenQueuesTheRest) {
  limits_.download = 100000;
  Tick();
  Tick();
  throttle_.RequestDownloadBytes(&c_, 90000);
  EXPECT_EQ((Lines{"c 90000"}), Take());
  ASSERT_EQ(10000u, throttle_.download_quota());

  throttle_.RequestDownloadQuota(&a_, 32768);
  EXPECT_EQ((Lines{"a 10000"}), Take());
  EXPECT_TRUE(throttle_.IsDownloadRequestQueued(&a_));
  EXPECT_FALSE(throttle_.IsDownloadRequestQueued(&b_));
  Tick();
  EXPECT_EQ((Lines{"a 22768"}), Take());
  EXPECT_FALSE(throttle_.IsDownloadRequestQueued(&a_));
}

TEST_F(BandwidthThrottleTest, HttpReadQuantaWithALimit) {
  // A connection at 5000 bytes of a block asks 120 bytes first (up to the
  // next 1 KiB boundary), then 1 KiB at a time; the budget of 3000 bytes a
  // second decides how much of each comes at once.
  limits_.download = 3000;
  Tick();
  Tick();
  const struct {
    unsigned asked;
    Lines granted;
    bool queued;
  } kSteps[] = {
      {120, {"a 120"}, false},
      {1024, {"a 1024"}, false},
      {1024, {"a 1024"}, false},
      {1024, {"a 832"}, true},
  };
  for (const auto& step : kSteps) {
    throttle_.RequestDownloadQuota(&a_, step.asked);
    EXPECT_EQ(step.granted, Take());
    EXPECT_EQ(step.queued, throttle_.IsDownloadRequestQueued(&a_));
  }
  EXPECT_EQ(0u, throttle_.download_quota());
  Tick();
  EXPECT_EQ((Lines{"a 192"}), Take());
  EXPECT_EQ(2808u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, WithoutALimitEverythingIsGrantedAtOnce) {
  throttle_.RequestDownloadBytes(&a_, 5000000);
  throttle_.RequestDownloadQuota(&b_, 32768);
  throttle_.RequestSendBytes(&c_, 32774);
  throttle_.RequestUploadQuota(&a_, 7);
  EXPECT_EQ((Lines{"a 5000000", "b 32768", "c up 32774", "a up 7"}), Take());
  EXPECT_EQ(0u, throttle_.download_request_count());
  EXPECT_EQ(0u, throttle_.upload_request_count());
  Tick();
  EXPECT_EQ(0u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, RemovingTheLimitServesTheWaitingRequestsInFull) {
  limits_.download = 1000;
  limits_.upload = 3072;
  throttle_.RequestDownloadBytes(&a_, 5000);
  throttle_.RequestDownloadBytes(&b_, 7000);
  throttle_.RequestSendBytes(&c_, 9000);
  EXPECT_TRUE(log_.empty());
  limits_.download = 0;
  limits_.upload = 0;
  // A request without a limit is served at once, by itself.
  throttle_.RequestDownloadBytes(&c_, 10);
  EXPECT_EQ((Lines{"c 10"}), Take());
  // The next grant pass serves every waiting request.
  Tick();
  EXPECT_EQ((Lines{"a 5000", "b 7000", "c up 9000"}), Take());
  EXPECT_EQ(0u, throttle_.download_quota());
  EXPECT_EQ(0u, throttle_.upload_quota());
}

TEST_F(BandwidthThrottleTest, UploadsHaveTheirOwnBudgetAndQueue) {
  limits_.download = 100000;
  limits_.upload = 3072;
  Tick();
  Tick();
  throttle_.RequestSendBytes(&a_, 32774);
  throttle_.RequestSendBytes(&b_, 100);
  EXPECT_EQ((Lines{"a up 3072"}), Take());
  EXPECT_EQ(100000u, throttle_.download_quota());
  EXPECT_TRUE(throttle_.IsUploadRequestQueued(&b_));
  EXPECT_FALSE(throttle_.IsDownloadRequestQueued(&b_));
  // 29702 still owed to a: ten more seconds, the last one shared with b.
  for (int i = 0; i < 9; ++i) {
    Tick();
    EXPECT_EQ((Lines{"a up 3072"}), Take());
  }
  Tick();
  EXPECT_EQ((Lines{"a up 2054", "b up 100"}), Take());
}

TEST_F(BandwidthThrottleTest, CancelDropsEveryRequestOfTheRequesterOnly) {
  limits_.download = 1000;
  limits_.upload = 1000;
  throttle_.RequestDownloadBytes(&a_, 100);
  throttle_.RequestDownloadBytes(&b_, 200);
  throttle_.RequestDownloadBytes(&a_, 300);
  throttle_.RequestDownloadBytes(&c_, 400);
  throttle_.RequestSendBytes(&a_, 500);
  throttle_.CancelDownloadBytes(&a_);
  EXPECT_FALSE(throttle_.IsDownloadRequestQueued(&a_));
  EXPECT_TRUE(throttle_.IsUploadRequestQueued(&a_));
  throttle_.CancelDownloadBytes(&a_);  // nothing left: harmless
  Tick();
  Tick();
  EXPECT_EQ((Lines{"b 200", "c 400", "a up 500"}), Take());
  // b gets what is left of this second and waits for the rest, which the
  // cancel drops.
  throttle_.RequestSendBytes(&b_, 5000);
  EXPECT_EQ((Lines{"b up 500"}), Take());
  throttle_.CancelSendBytes(&b_);
  Tick();
  EXPECT_TRUE(log_.empty());
}

TEST_F(BandwidthThrottleTest, ClearForgetsEverythingWithoutGranting) {
  limits_.download = 1000;
  limits_.upload = 1000;
  throttle_.RequestDownloadBytes(&a_, 100);
  throttle_.RequestSendBytes(&b_, 100);
  throttle_.Clear();
  EXPECT_EQ(0u, throttle_.download_request_count());
  EXPECT_EQ(0u, throttle_.upload_request_count());
  Tick();
  Tick();
  EXPECT_TRUE(log_.empty());
}

// A requester may ask again, cancel itself or change the limit from inside
// its grant: nothing is granted twice, and the queue keeps its order.
TEST_F(BandwidthThrottleTest, RequestsFromInsideAGrantJoinTheQueue) {
  limits_.download = 10000;
  Tick();
  throttle_.RequestDownloadBytes(&a_, 3000);
  throttle_.RequestDownloadBytes(&b_, 3000);
  int asked_again = 0;
  a_.on_grant = [&](unsigned) {
    if (asked_again++ == 0)
      throttle_.RequestDownloadBytes(&a_, 3000);
  };
  Tick();
  EXPECT_EQ((Lines{"a 3000", "b 3000", "a 3000"}), Take());
  EXPECT_EQ(1000u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, ARequesterMayCancelInsideItsGrant) {
  limits_.download = 10000;
  Tick();
  throttle_.RequestDownloadBytes(&a_, 30000);
  throttle_.RequestDownloadBytes(&b_, 500);
  // a closes at its first grant, a slice of its request.
  a_.on_grant = [&](unsigned) { throttle_.CancelDownloadBytes(&a_); };
  Tick();
  EXPECT_EQ((Lines{"a 10000"}), Take());
  Tick();
  EXPECT_EQ((Lines{"b 500"}), Take());
  // a closes at a whole grant while another request of its own waits.
  throttle_.Refill(At(now_));
  throttle_.RequestDownloadBytes(&a_, 100);
  throttle_.RequestDownloadBytes(&a_, 200);
  throttle_.RequestDownloadBytes(&c_, 50);
  Tick();
  EXPECT_EQ((Lines{"a 100", "c 50"}), Take());
  EXPECT_EQ(0u, throttle_.download_request_count());
}

TEST_F(BandwidthThrottleTest, ALimitRemovedInsideAGrantAppliesToTheRest) {
  limits_.download = 1000;
  Tick();
  throttle_.RequestDownloadBytes(&a_, 5000);
  throttle_.RequestDownloadBytes(&b_, 5000);
  a_.on_grant = [&](unsigned) { limits_.download = 0; };
  Tick();
  EXPECT_EQ((Lines{"a 1000", "a 4000", "b 5000"}), Take());
  EXPECT_EQ(0u, throttle_.download_quota());
}

TEST_F(BandwidthThrottleTest, AnHttpQuotaFromInsideAGrantTakesWhatIsLeft) {
  limits_.download = 10000;
  Tick();
  throttle_.RequestDownloadBytes(&a_, 4000);
  throttle_.RequestDownloadBytes(&b_, 4000);
  a_.on_grant = [&](unsigned) { throttle_.RequestDownloadQuota(&c_, 5000); };
  Tick();
  // a's grant left 6000; c takes 5000 at once, b gets the last 1000.
  EXPECT_EQ((Lines{"a 4000", "c 5000", "b 1000"}), Take());
}

// Through the engine ----------------------------------------------------------

base::TimeTicks g_fake_now;

base::TimeTicks FakeNow() {
  return g_fake_now;
}

bool g_connected = true;
int g_connectivity_checks = 0;

bool FakeConnected() {
  ++g_connectivity_checks;
  return g_connected;
}

class EngineThrottleTest : public task_test::EngineTest {
 protected:
  EngineThrottleTest() : a_("a", &grants_), b_("b", &grants_) {}

  // An engine whose tick reads the fake clock, set to |now|, and the fake
  // connectivity check (connected) from its very first tick on.
  void StartFakeEngine(int64 now) {
    g_fake_now = At(now);
    g_connected = true;
    g_connectivity_checks = 0;
    engine_.reset(new CP2SPEngine(&params_, &callback_));
    engine_->set_http_connection_factory(&factory_);
    engine_->set_peer_task_operations(&peers_);
    engine_->set_tick_clock_for_testing(&FakeNow);
    engine_->set_connectivity_check_for_testing(&FakeConnected);
    ASSERT_TRUE(engine_->Start());
  }
  // The host sets limits from inside its user-action callback.
  void SetLimits(int download, int upload) {
    callback_.set_user_action_hook([=](IP2SPEngine* engine, int action, int, int) {
      engine->MaxDownloadSpeed(download);
      engine->MaxUploadSpeed(upload);
    });
    EXPECT_TRUE(engine_->UserAction(1, 0, 0));
    Drain();
    callback_.set_user_action_hook(nullptr);
  }
  // The budget and connectivity part of a tick at fake time |at|; on the I/O
  // thread.
  void TickAt(int64 at) {
    g_fake_now = At(at);
    engine_->TickForTesting();
  }

  Lines grants_;
  Requester a_, b_;
};

TEST_F(EngineThrottleTest, LimitsSetByTheHostGovernTheBudgets) {
  StartFakeEngine(50 * kSecond);
  SetLimits(100000, 1000);
  EXPECT_EQ(100000, engine_->MaxDownloadSpeed());
  EXPECT_EQ(3072, engine_->MaxUploadSpeed());
  RunOnIo([&] {
    const int64 t = 50 * kSecond;
    TickAt(t);
    EXPECT_EQ(0u, engine_->throttle().download_quota());
    TickAt(t + kSecond * 3 / 2);
    EXPECT_EQ(150000u, engine_->throttle().download_quota());
    EXPECT_EQ(4608u, engine_->throttle().upload_quota());

    // The peer network's requests and an HTTP connection's, in order.
    ql::nat::ExchangeInterface* exchange = engine_.get();
    exchange->request_download_bytes(&a_, 140000);
    engine_->RequestDownloadQuota(&b_, 32768);
    EXPECT_TRUE(engine_->IsDownloadRequestQueued(&b_));
    exchange->request_send_bytes(&a_, 32774);
    EXPECT_EQ((Lines{"a 140000", "b 10000", "a up 4608"}), grants_);
    grants_.clear();
    TickAt(t + kSecond * 5 / 2);
    EXPECT_EQ((Lines{"b 22768", "a up 3072"}), grants_);
    grants_.clear();
    exchange->cancel_request_send_bytes(&a_);
  });

  // Without limits the waiting requests go out at the next grant pass.
  RunOnIo([&] {
    engine_->request_send_bytes(&b_, 100000);
    EXPECT_TRUE(grants_.empty());
  });
  SetLimits(0, 0);
  RunOnIo([&] {
    TickAt(53 * kSecond);
    EXPECT_EQ((Lines{"b up 100000"}), grants_);
    grants_.clear();
    engine_->RequestDownloadQuota(&a_, 1 << 30);
    EXPECT_EQ((Lines{"a 1073741824"}), grants_);
  });
}

TEST_F(EngineThrottleTest, EachEngineMeasuresFromItsOwnFirstTick) {
  StartFakeEngine(10 * kSecond);
  SetLimits(100000, 0);
  RunOnIo([&] {
    TickAt(10 * kSecond);
    TickAt(11 * kSecond);
    EXPECT_EQ(100000u, engine_->throttle().download_quota());
  });
  StopEngine();
  // A new engine an hour later grants nothing at its first tick, and one
  // second's worth at its second.
  StartFakeEngine(3611 * kSecond);
  SetLimits(100000, 0);
  RunOnIo([&] {
    TickAt(3611 * kSecond);
    EXPECT_EQ(0u, engine_->throttle().download_quota());
    TickAt(3612 * kSecond);
    EXPECT_EQ(100000u, engine_->throttle().download_quota());
    // A clock step backwards grants nothing; a stall of a minute two
    // seconds' worth.
    TickAt(3000 * kSecond);
    EXPECT_EQ(0u, engine_->throttle().download_quota());
    TickAt(3060 * kSecond);
    EXPECT_EQ(200000u, engine_->throttle().download_quota());
  });
}

TEST_F(EngineThrottleTest, StopDropsTheWaitingRequestsWithoutGranting) {
  StartFakeEngine(kSecond);
  SetLimits(1000, 5000);
  RunOnIo([&] {
    engine_->request_download_bytes(&a_, 10);
    engine_->RequestDownloadQuota(&b_, 10);
    engine_->request_send_bytes(&b_, 10);
    EXPECT_EQ(2u, engine_->throttle().download_request_count());
    EXPECT_EQ(1u, engine_->throttle().upload_request_count());
  });
  engine_->Stop();
  EXPECT_EQ(0u, engine_->throttle().download_request_count());
  EXPECT_EQ(0u, engine_->throttle().upload_request_count());
  EXPECT_TRUE(grants_.empty());
}

TEST_F(EngineThrottleTest, OfflineWatchRestartsTheConnectionsWhenTheNetworkReturns) {
  params_.task_http_connections = 2;
  StartFakeEngine(0);
  const std::string a = AddTask(MakeData(8 * kBlock, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(8 * kBlock, 2), 2, "b.bin");
  Start(a);
  Start(b);
  Stop(b);
  const std::string sa = task_test::RecordingCallback::Short(a);

  Lines restarts;
  RunOnIo([&] {
    // The downloading task receives nothing and the system says offline.
    // (Every step runs on the I/O thread, between two real ticks.)
    log_.Take();
    g_connected = false;
    TickAt(kSecond);
    EXPECT_TRUE(engine_->offline());
    // Still offline: asked again every tick, nothing restarted.
    TickAt(2 * kSecond);
    EXPECT_TRUE(engine_->offline());
    EXPECT_TRUE(log_.Take().empty());
    g_connected = true;
    TickAt(3 * kSecond);
    EXPECT_FALSE(engine_->offline());
    restarts = log_.Take();
  });
  // The downloading task's connections are restarted, the stopped task's
  // are not.
  EXPECT_EQ((Lines{"schedule " + sa + "#0", "schedule " + sa + "#1"}), restarts);

  RunOnIo([&] {
    // A task that receives data keeps the system from being asked.
    g_connected = false;
    g_connectivity_checks = 0;
    engine_->AddHttpBytes(a, 1000);
    TickAt(4 * kSecond);
    EXPECT_FALSE(engine_->offline());
    EXPECT_EQ(0, g_connectivity_checks);
    g_connected = true;
  });
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(EngineThrottleTest, NoDownloadingTaskNoOfflineCheck) {
  StartFakeEngine(0);
  const std::string a = AddTask(MakeData(8 * kBlock, 1), 1, "a.bin");
  RunOnIo([&] {
    g_connected = true;
    TickAt(kSecond);  // may settle an offline state left from the start
    g_connected = false;
    g_connectivity_checks = 0;
    TickAt(2 * kSecond);
    EXPECT_FALSE(engine_->offline());
    EXPECT_EQ(0, g_connectivity_checks);
    g_connected = true;
  });
}

}  // namespace
