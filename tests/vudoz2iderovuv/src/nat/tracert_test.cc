// The trace-route worker: hop counts by what each probe came to (a scripted
// ICMP network), the echo request it sends, answers that are not ours,
// measuring passes over the offered peers, delivery through the root to the
// task's peer manager, a stop in the middle of a long trace, and one real
// trace to 127.0.0.1 over the system's ICMP.

#include "nat/tracert.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nat/download.h"
#include "nat/root.h"
#include "tests/vudoz2iderovuv/src/nat/fake_icmp.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using nat_test::FakeIcmpNetwork;
using nat_test::Hop;
using ql::nat::tracert;

// Probes carry their destination in network byte order, so the tests compare them with
// htonl(kTraced).
const uint32_t kTraced = 0x0A000001;  // 10.0.0.1, host byte order

// Builds an entry with the same address inside and outside the NAT. A ttl of 0 leaves the field
// unset, so the entry counts as not yet measured rather than as measured at 0.
PeerEntry Peer(uint64 client_id, uint32 public_ip, bool nat = true, uint32 ttl = 0) {
  PeerEntry entry;
  entry.set_client_id(client_id);
  entry.set_public_ip(public_ip);
  entry.set_public_port(4000);
  entry.set_nat_ip(public_ip);
  entry.set_nat_port(4000);
  entry.set_nat(nat);
  if (ttl)
    entry.set_ttl(ttl);
  return entry;
}

// A script from the hops of the probes with TTL 2, 3, ...; probes past the
// list get |rest|.
std::function<Hop(uint32_t, int)> Hops(std::vector<Hop> hops, Hop rest) {
  // Captures by value, because the script is kept by the network and called long after the
  // arguments are gone.
  return [hops, rest](uint32_t, int ttl) {
    // TTL 2 maps to index 0 and TTL 4 to index 2. A TTL below 2 would wrap to a huge index and get
    // |rest|.
    const size_t index = static_cast<size_t>(ttl - 2);
    return index < hops.size() ? hops[index] : rest;
  };
}

// Traces on the calling thread, without start() and without a delivery callback, so the hop count
// can be read as soon as trace() returns.
int Trace(const std::shared_ptr<FakeIcmpNetwork>& network,
          const std::string& host = "10.0.0.1") {
  tracert worker(1, nullptr, network->Options());
  worker.reset();
  worker.trace(host);
  return worker.ttl();
}

TEST(TracertTest, HopCountFollowsWhatTheProbesCameTo) {
  const Hop E = Hop::kEchoReply, T = Hop::kTimeExceeded, U = Hop::kUnreachable,
            S = Hop::kSilence;
  // Probing starts at TTL 2, so a trace whose last probe has TTL n sends n - 1 probes: the limit
  // of 30 takes 29. Silence gives the TTL before the silent one (4 gives 3, 2 gives 1), while an
  // echo reply, an unreachable or a send error gives the TTL of that probe. A send time-out does
  // not end the trace.
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    Hop rest;
    int ttl;
    int probes;
  } cases[] = {
      {"echo reply to the first probe (TTL 2)", {E}, E, 2, 1},
      {"no answer to the first probe", {S}, S, 1, 1},
      {"two routers, then silence on TTL 4", {T, T, S}, S, 3, 3},
      {"every probe answered by time exceeded", {}, T, 30, 29},
      {"unreachable on TTL 5", {T, T, T, U}, E, 5, 4},
      {"send error on TTL 4", {T, T, Hop::kSendError}, E, 4, 3},
      {"send time-out on TTL 2, echo reply on TTL 3", {Hop::kSendTimeout, E}, E, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto network = std::make_shared<FakeIcmpNetwork>();
    network->script = Hops(c.hops, c.rest);
    EXPECT_EQ(c.ttl, Trace(network));
    const std::vector<nat_test::Probe> probes = network->probes();
    ASSERT_EQ(static_cast<size_t>(c.probes), probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
      // Each TTL is probed once and in order, with none repeated or left out.
      EXPECT_EQ(static_cast<int>(i) + 2, probes[i].ttl);
      EXPECT_EQ(htonl(kTraced), probes[i].destination);
    }
  }
}

TEST(TracertTest, WithoutAnIcmpSocketTheHopCountIsOne) {
  auto network = std::make_shared<FakeIcmpNetwork>();
  network->open_fails = true;
  EXPECT_EQ(1, Trace(network));
  // A silent first probe also gives 1, so only the empty probe list shows that nothing was sent.
  EXPECT_TRUE(network->probes().empty());
}

TEST(TracertTest, AnUnresolvableHostIsNotProbed) {
  auto network = std::make_shared<FakeIcmpNetwork>();
  EXPECT_EQ(1, Trace(network, ""));
  EXPECT_TRUE(network->probes().empty());
}

TEST(TracertTest, SendsA44ByteEchoRequestWithCountingSequence) {
  auto network = std::make_shared<FakeIcmpNetwork>();
  network->script = Hops({Hop::kTimeExceeded, Hop::kTimeExceeded}, Hop::kEchoReply);
  EXPECT_EQ(4, Trace(network));
  const std::vector<nat_test::Probe> probes = network->probes();
  // Routers answer TTL 2 and 3 and the host answers TTL 4: three probes, hop count 4.
  ASSERT_EQ(3u, probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& bytes = probes[i].bytes;
    ASSERT_EQ(44u, bytes.size());
    // Type 8 with code 0 is an ICMP echo request.
    EXPECT_EQ(8, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    // The checksum over a packet that holds it comes out 0.
    EXPECT_EQ(0, platform::InternetChecksum(bytes.data(), bytes.size()));
    EXPECT_EQ(probes[0].identifier, probes[i].identifier);
    // The cast keeps the comparison right when the 16-bit sequence wraps from 65535 to 0.
    EXPECT_EQ(static_cast<uint16_t>(probes[0].sequence + i), probes[i].sequence);
    // The last 32 bytes are the filler; bytes 8 to 11 are left unchecked here.
    for (size_t d = 12; d < 44; ++d)
      EXPECT_EQ(0x45, bytes[d]) << d;
  }
}

TEST(TracertTest, WorkersProbeWithIdentifiersOfTheirOwn) {
  // Over raw sockets each worker sees every echo reply of the host: with the
  // same identifier and sequence, one would take another's answer.
  auto network = std::make_shared<FakeIcmpNetwork>();
  network->script = Hops({}, Hop::kEchoReply);
  std::vector<uint16_t> identifiers;
  for (int worker = 0; worker < 3; ++worker) {
    SCOPED_TRACE(worker);
    EXPECT_EQ(2, Trace(network));
    const std::vector<nat_test::Probe> probes = network->probes();
    // The three traces share one network, whose probe list keeps growing. Each adds exactly one
    // probe, so the last entry belongs to the worker just run.
    ASSERT_EQ(identifiers.size() + 1, probes.size());
    const uint16_t identifier = probes.back().identifier;
    for (uint16_t other : identifiers)
      EXPECT_NE(other, identifier);
    identifiers.push_back(identifier);
  }
}

TEST(TracertTest, AnswersThatAreNotToThisProbeAreSkipped) {
  // Before every genuine answer: an echo reply to another sequence, one with
  // another identifier, an error about a datagram to another host and an
  // echo reply from another host.
  auto noise = [](const platform::IcmpProbeAnswer& genuine) {
    // Each copy differs from the genuine answer in what makes it foreign, so a worker that leaves
    // out one of the checks is caught by the copy aimed at it. In the router case, an echo reply
    // wrongly accepted on TTL 2 would end the trace at 2 instead of 3.
    std::vector<platform::IcmpProbeAnswer> answers(4, genuine);
    for (platform::IcmpProbeAnswer& answer : answers)
      answer.type = platform::kIcmpTypeEchoReply;
    answers[0].sequence = static_cast<uint16_t>(genuine.sequence + 1);
    answers[1].identifier = static_cast<uint16_t>(genuine.identifier + 1);
    answers[2].type = platform::kIcmpTypeDestinationUnreachable;
    answers[2].target = htonl(0x0A000063);
    answers[3].from = answers[3].target = htonl(0xC0A80001);
    return answers;
  };
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    int ttl;
  } cases[] = {
      {"a router, then the host", {Hop::kTimeExceeded, Hop::kEchoReply}, 3},
      {"silence", {Hop::kSilence}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto network = std::make_shared<FakeIcmpNetwork>();
    network->script = Hops(c.hops, Hop::kSilence);
    network->noise = noise;
    EXPECT_EQ(c.ttl, Trace(network));
  }
}

TEST(TracertTest, OnADatagramSocketTheSystemsIdentifierIsAccepted) {
  auto network = std::make_shared<FakeIcmpNetwork>();
  // Linux puts an identifier of its own into echo requests sent over an ICMP datagram socket, so
  // the answers do not bear the one the worker wrote. Insisting on a match would turn every answer
  // into silence and give 1 instead of 3.
  network->system_identifier = true;
  network->script = Hops({Hop::kTimeExceeded}, Hop::kEchoReply);
  EXPECT_EQ(3, Trace(network));
  // The identifier has 16 bits, so the process id is cut to that width first: 70000 compares as
  // 4464.
  EXPECT_NE(static_cast<uint16_t>(getpid()), network->probes()[0].identifier);
}

// A started worker whose deliveries the test can wait for.
class TracertWorkerTest : public testing::Test {
 protected:
  void Start(const ql::nat::tracert_options& options) {
    worker_ = std::make_shared<tracert>(
        7,
        [this](const std::deque<PeerEntry>& measured) {
          // A delivery can arrive while the test thread is reading, so |deliveries_| is touched
          // only under the mutex.
          std::lock_guard<std::mutex> lock(mutex_);
          deliveries_.push_back(measured);
          changed_.notify_all();
        },
        options);
    ASSERT_TRUE(worker_->start());
  }
  void TearDown() override {
    if (worker_) {
      // The callback uses the mutex, the condition variable and the list, which are destroyed
      // before |worker_|, so the worker has to be stopped here. Some tests have already stopped
      // it: a second shutdown must succeed too.
      EXPECT_TRUE(worker_->shutdown(0));
    }
  }
  bool WaitForDeliveries(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so a delivery that came earlier is not missed. The
    // 20 seconds only bound a failing run.
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return deliveries_.size() >= count; });
  }
  // Returns a copy, so the caller can look through it without the lock while more deliveries
  // arrive.
  std::vector<std::deque<PeerEntry>> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

  // Exists before Start(), so that a test can set the script before the worker sends anything.
  std::shared_ptr<FakeIcmpNetwork> network_ = std::make_shared<FakeIcmpNetwork>();
  std::shared_ptr<tracert> worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::deque<PeerEntry>> deliveries_;
};

TEST_F(TracertWorkerTest, APassMeasuresOnlyPeersBehindANatWithoutAHopCount) {
  Start(network_->Options());
  // Nothing to measure: no delivery of its own.
  worker_->offer_peers({Peer(1, kTraced, false), Peer(2, kTraced, true, 5)});
  worker_->offer_peers({Peer(1, kTraced, false), Peer(2, kTraced, true, 5),
                        Peer(3, 0x0A000001), Peer(4, 0xC8010203)});
  ASSERT_TRUE(WaitForDeliveries(1));
  const std::deque<PeerEntry> measured = deliveries()[0];
  // Had the first offer caused a delivery, it would be the one at index 0 and would not hold these
  // two peers.
  ASSERT_EQ(2u, measured.size());
  EXPECT_EQ(3u, measured[0].client_id());
  EXPECT_EQ(4u, measured[1].client_id());
  for (const PeerEntry& entry : measured) {
    EXPECT_TRUE(entry.has_ttl());
    EXPECT_EQ(2u, entry.ttl());
  }
  // 10.0.0.1 and 200.1.2.3 (above 2 to the 31st) both traced, nothing else.
  const std::vector<nat_test::Probe> probes = network_->probes();
  ASSERT_EQ(2u, probes.size());
  EXPECT_EQ(htonl(0x0A000001), probes[0].destination);
  EXPECT_EQ(htonl(0xC8010203), probes[1].destination);
  // Stopped before counting, so that no late delivery can slip in after the check.
  EXPECT_TRUE(worker_->shutdown(0));
  EXPECT_EQ(1u, deliveries().size());
}

TEST_F(TracertWorkerTest, APeerOfferedAgainWithoutItsHopCountIsNotTracedAgain) {
  Start(network_->Options());
  worker_->offer_peers({Peer(3, kTraced)});
  ASSERT_TRUE(WaitForDeliveries(1));
  worker_->offer_peers({Peer(3, kTraced)});
  ASSERT_TRUE(WaitForDeliveries(2));
  // The entry offered the second time had no hop count, yet it is delivered with 2 while the probe
  // count stays at 1: the earlier result was reused.
  EXPECT_EQ(2u, deliveries()[1][0].ttl());
  EXPECT_EQ(1u, network_->probes().size());
  // At another address it is traced anew.
  worker_->offer_peers({Peer(3, kTraced + 1)});
  ASSERT_TRUE(WaitForDeliveries(3));
  EXPECT_EQ(2u, network_->probes().size());
}

TEST_F(TracertWorkerTest, AStopInTheMiddleOfALongTraceEndsItAtOnce) {
  // Routers all the way, and an hour between probes: only a stop that is
  // seen between probes ends this in time.
  network_->script = [](uint32_t, int) { return Hop::kTimeExceeded; };
  Start(network_->Options(std::chrono::hours(1)));
  worker_->offer_peers({Peer(3, kTraced)});
  // Makes sure the trace is under way; a stop that came before it would prove nothing.
  ASSERT_TRUE(network_->WaitForProbes(1));
  EXPECT_TRUE(worker_->shutdown(0));
  EXPECT_FALSE(worker_->running());
  // A full trace would take 29 probes; at most one more may follow the first.
  EXPECT_LE(network_->probes().size(), 2u);
  // A pass cut short delivers nothing, so no half-measured hop count gets out.
  EXPECT_TRUE(deliveries().empty());
}

// Delivery through the root, on its I/O service.
class TracertRootTest : public testing::Test {
 protected:
  void SetUp() override {
    root_.reset(new ql::nat::root(
        io_, &exchange_, [](const boost::asio::ip::address_v4&, int) {},
        nat_test::FastDurations()));
    // Has to precede start_for() and tick(), so that the workers of this root probe the fake
    // network.
    root_->set_trace_options(network_->Options());
    root_->start();
  }
  void TearDown() override {
    // The workers were started with a plain pointer to the root, so they are stopped before it is
    // released.
    for (const std::shared_ptr<tracert>& worker : workers_)
      EXPECT_TRUE(worker->shutdown(0));
    nat_test::StopAndRelease(io_, root_);
  }
  std::deque<PeerEntry> Known(uint64 task_id) {
    std::deque<PeerEntry> known;
    root_->get_peer_list(task_id, known);
    return known;
  }

  boost::asio::io_service io_;
  nat_test::FakeExchange exchange_;
  std::shared_ptr<FakeIcmpNetwork> network_ = std::make_shared<FakeIcmpNetwork>();
  std::unique_ptr<ql::nat::root> root_;
  std::vector<std::shared_ptr<tracert>> workers_;
};

TEST_F(TracertRootTest, MeasuredHopCountsReachTheTasksKnownPeers) {
  network_->script = Hops({Hop::kTimeExceeded, Hop::kTimeExceeded}, Hop::kEchoReply);
  root_->add_download(9);
  root_->add_peer(9, Peer(1, kTraced, false));
  root_->add_peer(9, Peer(2, kTraced, true, 5));
  root_->add_peer(9, Peer(3, kTraced));
  workers_.push_back(tracert::start_for(root_.get(), 9));
  ASSERT_TRUE(workers_.back());
  workers_.back()->offer_peers(Known(9));
  // The measured entries are applied on |io_|, which runs only inside RunUntil. Index 2 is peer 3,
  // the third one added; an unset hop count reads as 0.
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return Known(9)[2].ttl() != 0; }));
  const std::deque<PeerEntry> known = Known(9);
  EXPECT_EQ(4u, known[2].ttl());
  EXPECT_EQ(0u, known[0].ttl());
  EXPECT_EQ(5u, known[1].ttl());
}

TEST_F(TracertRootTest, MeasuredEntriesOfAGoneTaskAreDropped) {
  // Task 77 was never added. The worker starts all the same, and the missing task is noticed only
  // when the result is delivered.
  workers_.push_back(tracert::start_for(root_.get(), 77));
  ASSERT_TRUE(workers_.back());
  workers_.back()->offer_peers({Peer(3, kTraced)});
  EXPECT_TRUE(nat_test::RunUntil(io_, [&] {
    return exchange_.Count(
               "[Nat]: don't find tid[77], in function[ql::nat::root::set_peer_list]!") ==
           1;
  }));
}

TEST_F(TracertRootTest, EachTickOffersTheKnownPeersToTheTasksWorker) {
  ql::nat::download item(root_.get(), 9);
  item.add_peer(Peer(3, kTraced));
  item.tick();
  ASSERT_TRUE(network_->WaitForProbes(1));
  EXPECT_EQ(htonl(kTraced), network_->probes()[0].destination);
  item.stop();
  // The release completes on |io_|, and |item| is a local, so it must be reached before the test
  // returns.
  EXPECT_TRUE(nat_test::RunUntil(io_, [&] { return item.released(); }));
}

TEST(TracertSystemTest, TheLoopbackHostAnswersTheFirstProbe) {
  std::unique_ptr<platform::IcmpProbeTransport> probe =
      platform::OpenIcmpProbeTransport(100);
  if (!probe) {
    GTEST_SKIP() << "no ICMP socket may be opened here (" << strerror(errno)
                 << "): neither net.ipv4.ping_group_range nor raw sockets allow one";
  }
  // Opened only to find out whether ICMP is allowed here; the worker opens its own.
  probe.reset();
  // The second form is the same address as one decimal number: 127 * 2^24 + 1.
  for (const char* host : {"127.0.0.1", "2130706433"}) {
    SCOPED_TRACE(host);
    tracert worker(1, nullptr);
    worker.reset();
    worker.trace(host);
    EXPECT_EQ(2, worker.ttl());
  }
}

// Disabled in the suite; run by trace_route_chain.sh inside network namespaces with
// routers on the way: QUILLON_TEST_TRACE_HOST is traced and must give
// QUILLON_TEST_TRACE_HOPS.
TEST(TracertSystemTest, DISABLED_TheHostNamedInTheEnvironmentIsAsFarAsExpected) {
  const char* host = getenv("QUILLON_TEST_TRACE_HOST");
  const char* hops = getenv("QUILLON_TEST_TRACE_HOPS");
  if (!host || !hops)
    GTEST_SKIP() << "only run by trace_route_chain.sh";
  tracert worker(1, nullptr);
  worker.reset();
  worker.trace(host);
  // The expected value is the worker's count, not the number of routers: behind three routers it
  // is 4, and since probing starts at TTL 2, a host with one router or none before it gives 2.
  EXPECT_EQ(atoi(hops), worker.ttl());
}

}  // namespace
