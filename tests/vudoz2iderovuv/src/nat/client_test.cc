// One peer session (ql::nat::client) inside a started root, its peer played
// by the test over a socket pair, grants given by hand: block frames up to
// their bound, partial and banked download and upload grants, an upload
// grant with nothing to send, the requests kept in flight without a
// download limit, one request for a block at a time (asked again after its
// answer, after a refresh without one, or on returned blocks, also with a
// request out), lost requests, a wrong-sized answer and a closed session
// handing their blocks back, requests that
// came together answered in one write, a block asked for under another task,
// the relay of a traversal request to another session and its answers
// (dropped when that session is not read), and the handshake for an unknown
// task or answered under another task id.

#include "nat/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nat/root.h"
#include "tests/vudoz2iderovuv/src/nat/fake_icmp.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using nat_test::RunUntil;

const uint64 kTask = 7;
const uint64 kOwnId = 55;
const uint32 kBlock = 32768;

// A task of 8 blocks, the even ones held; blocks to ask for are handed out
// from |to_ask|; bandwidth is granted by the test.
class Engine : public nat_test::FakeExchange {
 public:
  void get_bbm(ql::nat::bbm_record& record) override {
    record.bbm.clear();
    if (record.task_id == kTask) {
      for (int i = 0; i < 8; ++i)
        record.bbm.push_back(i % 2 == 0 ? 8 : 0);
    }
  }
  bool alloc_block(ql::nat::alloc_record& record) override {
    if (to_ask.empty()) {
      record.index = again;
      return again != -1;
    }
    record.index = to_ask.front();
    to_ask.pop_front();
    return true;
  }
  bool read_block(ql::nat::read_block_record& record) override {
    read_tasks.push_back(record.task_id);
    record.data.clear();
    if (record.task_id == kTask && record.index < 8 &&
        (record.index % 2 == 0 || all_held))
      record.data.assign(kBlock, static_cast<char>('a' + record.index));
    return !record.data.empty();
  }
  bool read_blocks_into(uint64 task_id,
                        uint32 first,
                        uint32 count,
                        uint32 size,
                        unsigned char* const* into) override {
    runs_read.push_back({first, count});
    return FakeExchange::read_blocks_into(task_id, first, count, size, into);
  }
  void read_blocks_later(const std::shared_ptr<ql::nat::block_reads>& reads,
                         std::function<void()> done) override {
    if (!defer_reads) {
      FakeExchange::read_blocks_later(reads, std::move(done));
      return;
    }
    deferred.emplace_back(reads, std::move(done));
  }
  // Makes the reads kept in |deferred| from its |i|th on, as the engine
  // does once a file answers.
  void MakeDeferredReads(size_t i) {
    for (; i < deferred.size(); ++i)
      FakeExchange::read_blocks_later(deferred[i].first, deferred[i].second);
  }
  size_t DeferredBlocks() const {
    size_t blocks = 0;
    for (const auto& reads : deferred)
      blocks += reads.first->blocks.size();
    return blocks;
  }
  void write_block(ql::nat::write_block_record& record) override {
    written.push_back(record.index);
    written_bytes.push_back(record.data.size());
  }
  ql::nat::block_write write_block_bytes(uint64 task_id,
                                         uint32 index,
                                         const unsigned char* data,
                                         uint32 size,
                                         uint64 peer_id) override {
    FakeExchange::write_block_bytes(task_id, index, data, size, peer_id);
    return wrong_size ? ql::nat::block_write::kWrongSize : ql::nat::block_write::kTaken;
  }
  void return_claims(uint64 task_id,
                     uint64 peer_id,
                     const std::vector<uint32>& blocks,
                     bool session_ended) override {
    returned.insert(returned.end(), blocks.begin(), blocks.end());
  }
  void request_download_bytes(IDownloadThrottleable* requester, unsigned bytes) override {
    download_asks.push_back(bytes);
    // As the engine does without a download limit.
    if (grant_at_once)
      requester->OnDownloadQuota(bytes);
  }
  void request_send_bytes(IUploadThrottleable* requester, unsigned bytes) override {
    send_asks.push_back(bytes);
    // As the engine does without an upload limit.
    if (grant_sends_at_once)
      requester->OnUploadQuota(bytes);
  }
  void add_download_bytes(uint64, unsigned bytes) override { downloaded += bytes; }
  void add_upload_bytes(uint64, unsigned bytes) override { uploads.push_back(bytes); }

  bool grant_at_once = false;
  bool grant_sends_at_once = false;
  // Reads are kept, with what runs once they are made, until the test
  // makes them (a file that does not answer).
  bool defer_reads = false;
  std::vector<std::pair<std::shared_ptr<ql::nat::block_reads>, std::function<void()>>>
      deferred;
  // Every block written has the wrong size.
  bool wrong_size = false;
  // Blocks handed back by sessions that will not deliver them.
  std::vector<uint32> returned;
  // Every block is held, not only the even ones.
  bool all_held = false;
  // The runs of blocks read together: first and count.
  std::vector<std::pair<uint32, uint32>> runs_read;
  std::deque<int> to_ask;
  // Handed out every time once |to_ask| is empty, as the engine hands out
  // the first block being fetched once none is free; -1: nothing.
  int again = -1;
  std::vector<uint64> read_tasks;
  std::vector<int> written;
  std::vector<size_t> written_bytes;
  std::vector<unsigned> download_asks;
  std::vector<unsigned> send_asks;
  // The bytes of each block-data write, as counted when it completed.
  std::vector<unsigned> uploads;
  uint64 downloaded = 0;
};

std::string BitmapFrame(const std::vector<int>& states) {
  test::WireWriter bitmap;
  bitmap.Varint(1, kTask);
  for (int state : states)
    bitmap.Varint(2, static_cast<uint64>(state));
  return test::PeerFrame(13, bitmap.bytes());
}

// A block answer whose body has |body| bytes: a whole block, padded with a
// field the message does not know.
std::string DataFrameOfBody(uint32 index, size_t body) {
  test::WireWriter data;
  data.Varint(1, kTask).Varint(2, index).String(3, std::string(kBlock, 'z'));
  const size_t padding = body - data.bytes().size() - 2;
  data.String(15, std::string(padding, 'p'));
  return test::PeerFrame(15, data.bytes());
}

std::string DataFrame(uint32 index) {
  test::WireWriter data;
  data.Varint(1, kTask).Varint(2, index).String(3, std::string(kBlock, 'b'));
  return test::PeerFrame(15, data.bytes());
}

std::string EmptyDataFrame(uint32 index) {
  test::WireWriter data;
  data.Varint(1, kTask).Varint(2, index).String(3, std::string());
  return test::PeerFrame(15, data.bytes());
}

std::string DataRequestFrame(uint64 task_id, uint32 index) {
  test::WireWriter request;
  request.Varint(1, task_id).Varint(2, index);
  return test::PeerFrame(14, request.bytes());
}

std::string NatToPeerFrame(uint64 seq, uint64 source, uint64 destination) {
  test::WireWriter request;
  request.Varint(1, seq)
      .Varint(2, kTask)
      .String(3, nat_test::EntryBytes(source))
      .Varint(4, destination)
      .Varint(5, 1);
  return test::PeerFrame(8, request.bytes());
}

// The test's end of a session: what it sends and the frames it gets.
struct Peer {
  int fd = -1;
  std::string received;
  ~Peer() {
    if (fd >= 0)
      close(fd);
  }
  bool Send(const std::string& bytes) { return test::SendAllBytes(fd, bytes); }
  // Takes what has arrived; false once the session closed its end.
  bool Pump() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n < 0;
    }
  }
  // The next whole frame, taken off what has arrived.
  bool TakeFrame(int* type, std::string* body) {
    if (received.size() < 6)
      return false;
    const uint32 length = static_cast<uint8>(received[0]) |
                          static_cast<uint8>(received[1]) << 8 |
                          static_cast<uint8>(received[2]) << 16 |
                          static_cast<uint32>(static_cast<uint8>(received[3])) << 24;
    if (received.size() < length)
      return false;
    *type = static_cast<uint8>(received[5]);
    *body = received.substr(6, length - 6);
    received.erase(0, length);
    return true;
  }
};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ql::nat::durations timing = nat_test::FastDurations();
    // The root never steps and sessions are never checked: the test drives.
    timing.tick = std::chrono::hours(1);
    timing.session_check = std::chrono::hours(1);
    timing.clock = [this] { return now_; };
    root_.reset(new ql::nat::root(io_, &engine_, ql::nat::root::public_address_callback(),
                                  timing));
    root_->set_trace_options(nat_test::SilentTraceOptions());
    root_->start();
    root_->add_download(kTask);
  }
  void TearDown() override {
    for (auto& session : sessions_)
      session->close();
    sessions_.clear();
    nat_test::StopAndRelease(io_, root_);
  }

  // A session over a socket pair whose other end |peer| gets; accepted, or
  // dialled for kTask.
  ql::nat::client* Open(Peer* peer, bool accepted, int buffer_bytes = 0) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    if (buffer_bytes != 0) {
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
      setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    }
    boost::shared_ptr<ql::nat::client> session(
        new ql::nat::client(root_.get(), accepted, accepted ? 0 : kTask));
    session->socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
    peer->fd = fds[1];
    sessions_.push_back(session);
    return session.get();
  }
  // An accepted session that shook hands with peer |client_id| for |task|.
  ql::nat::client* Accept(Peer* peer,
                          uint64 client_id,
                          uint64 task = kTask,
                          int buffer_bytes = 0) {
    ql::nat::client* session = Open(peer, true, buffer_bytes);
    session->start_read();
    EXPECT_TRUE(peer->Send(nat_test::HandshakeFrame(client_id, task)));
    EXPECT_TRUE(
        RunUntil(io_, [&] { return session->registered() || session->closed(); }));
    return session;
  }
  // Runs the I/O service until |peer| has a frame of |type| (others are
  // skipped); its body.
  bool NextFrameOf(Peer* peer, int type, std::string* body) {
    return RunUntil(io_, [&] {
      peer->Pump();
      int got = 0;
      while (peer->TakeFrame(&got, body)) {
        if (got == type)
          return true;
      }
      return false;
    });
  }
  // Runs what is ready on the I/O service, taking what arrives at |peer|.
  void Settle(Peer* peer) {
    for (int turn = 0; turn < 20; ++turn) {
      io_.poll();
      io_.restart();
      peer->Pump();
    }
  }
  // Runs what is ready; the indices of the block requests that arrived at
  // |peer| since the last call.
  std::vector<uint64> NewRequestsAt(Peer* peer) {
    Settle(peer);
    std::vector<uint64> indices;
    int type = 0;
    std::string body;
    while (peer->TakeFrame(&type, &body)) {
      std::vector<test::WireField> fields;
      if (type == 14 && test::ParseWireFields(body, &fields))
        indices.push_back(test::WireVarint(fields, 2));
    }
    return indices;
  }
  // A block asked of |peer| by an accepted session: the peer's bitmap says it
  // holds every block, and the engine picks |index|.
  ql::nat::client* AcceptAndAsk(Peer* peer, uint32 index) {
    ql::nat::client* session = Accept(peer, 801);
    engine_.to_ask.push_back(static_cast<int>(index));
    EXPECT_TRUE(peer->Send(BitmapFrame(std::vector<int>(8, 8))));
    std::string body;
    EXPECT_TRUE(NextFrameOf(peer, 14, &body));
    return session;
  }

  // Runs the I/O service until |peer| has the answer for block |index|, which
  // the test engine fills with one letter.
  void ExpectBlockAnswer(Peer* peer, uint32 index) {
    std::string body;
    ASSERT_TRUE(NextFrameOf(peer, 15, &body));
    std::vector<test::WireField> fields;
    ASSERT_TRUE(test::ParseWireFields(body, &fields));
    EXPECT_EQ(index, test::WireVarint(fields, 2));
    EXPECT_EQ(std::string(kBlock, static_cast<char>('a' + index)),
              test::WireMessages(fields, 3).at(0));
  }

  // Sends requests for |indexes| in one write and expects their answers in
  // that order.
  void AskTogetherAndExpectAnswers(Peer* peer, const std::vector<uint32>& indexes) {
    std::string batch;
    for (uint32 index : indexes)
      batch += DataRequestFrame(kTask, index);
    ASSERT_TRUE(peer->Send(batch));
    for (uint32 index : indexes) {
      SCOPED_TRACE(index);
      ExpectBlockAnswer(peer, index);
    }
  }

  boost::asio::io_service io_;
  Engine engine_;
  std::unique_ptr<ql::nat::root> root_;
  std::vector<boost::shared_ptr<ql::nat::client>> sessions_;
  // The sessions' clock in seconds.
  int64 now_ = 1000;
};

TEST_F(ClientTest, ABlockBodyUpToTheBoundIsTakenAndOneByteMoreClosesTheSession) {
  const struct Case {
    size_t body;
    bool taken;
  } cases[] = {{ql::nat::client::kMaxDataFrameBody, true},
               {ql::nat::client::kMaxDataFrameBody + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Peer peer;
    ql::nat::client* session = AcceptAndAsk(&peer, 1);
    engine_.written.clear();
    engine_.download_asks.clear();
    ASSERT_TRUE(peer.Send(DataFrameOfBody(1, c.body)));
    if (!c.taken) {
      EXPECT_TRUE(RunUntil(io_, [&] { return session->closed(); }));
      EXPECT_TRUE(engine_.download_asks.empty());
      continue;
    }
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.download_asks.size() == 1; }));
    EXPECT_EQ(c.body, engine_.download_asks[0]);
    session->OnDownloadQuota(static_cast<unsigned>(c.body));
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.written.size() == 1; }));
    EXPECT_EQ(1, engine_.written[0]);
    EXPECT_EQ(kBlock, engine_.written_bytes[0]);
    EXPECT_FALSE(session->closed());
  }
}

TEST_F(ClientTest, ABlockIsReadAsDownloadBytesAreGrantedAndAGrantDuringAReadIsBanked) {
  const size_t body = ql::nat::client::kMaxDataFrameBody;
  const struct Case {
    const char* name;
    // The second grant comes before the first one's read has run.
    bool during_the_read;
  } cases[] = {{"partial grants", false}, {"a grant banked during a read", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    ql::nat::client* session = AcceptAndAsk(&peer, 3);
    engine_.written.clear();
    engine_.download_asks.clear();
    engine_.downloaded = 0;
    ASSERT_TRUE(peer.Send(DataFrameOfBody(3, body)));
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.download_asks.size() == 1; }));
    session->OnDownloadQuota(10000);
    if (!c.during_the_read) {
      // That much is read, and nothing more until the next grant.
      ASSERT_TRUE(RunUntil(io_, [&] { return engine_.downloaded == 10000; }));
      Settle(&peer);
      EXPECT_EQ(10000u, engine_.downloaded);
      EXPECT_TRUE(engine_.written.empty());
    }
    session->OnDownloadQuota(static_cast<unsigned>(body));
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.written.size() == 1; }));
    EXPECT_EQ(body, engine_.downloaded);
    EXPECT_EQ(3, engine_.written[0]);
  }
}

TEST_F(ClientTest,
       ABlockAnswerGoesOutAsUploadBytesAreGrantedAndAGrantDuringAWriteIsBanked) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801);
  Settle(&peer);
  peer.received.clear();
  // Nothing to send: a grant is not kept.
  session->OnUploadQuota(1 << 20);
  ASSERT_TRUE(peer.Send(DataRequestFrame(kTask, 2)));
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.send_asks.size() == 1; }));
  const size_t frame = engine_.send_asks[0];
  Settle(&peer);
  EXPECT_EQ(0u, peer.received.size());
  // A partial grant sends that much.
  session->OnUploadQuota(1000);
  ASSERT_TRUE(RunUntil(io_, [&] {
    peer.Pump();
    return peer.received.size() >= 1000;
  }));
  Settle(&peer);
  EXPECT_EQ(1000u, peer.received.size());
  // The second of two grants in a row comes while the first one's write is
  // under way: it is banked and sent after it.
  session->OnUploadQuota(2000);
  session->OnUploadQuota(3000);
  ASSERT_TRUE(RunUntil(io_, [&] {
    peer.Pump();
    return peer.received.size() >= 6000;
  }));
  Settle(&peer);
  EXPECT_EQ(6000u, peer.received.size());
  session->OnUploadQuota(static_cast<unsigned>(frame));
  std::string body;
  ASSERT_TRUE(NextFrameOf(&peer, 15, &body));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(kTask, test::WireVarint(fields, 1));
  EXPECT_EQ(2u, test::WireVarint(fields, 2));
  EXPECT_EQ(std::string(kBlock, 'c'), test::WireMessages(fields, 3).at(0));
}

TEST_F(ClientTest, UnthrottledASessionKeepsItsRequestsInFlightAndAsksAgainAtHalf) {
  const size_t kInFlight = ql::nat::client::kMaxRequestsInFlight;
  // A serving session answers every request of a full batch.
  EXPECT_LE(kInFlight, ql::nat::client::kMaxQueuedAnswers);
  engine_.grant_at_once = true;
  Peer peer;
  AcceptAndAsk(&peer, 0);
  for (int i = 1; i <= 100; ++i)
    engine_.to_ask.push_back(i);
  // One at a time: the socket pair holds little.
  auto answer = [&](uint32 first, uint32 end) {
    for (uint32 index = first; index < end; ++index) {
      ASSERT_TRUE(peer.Send(DataFrame(index)));
      ASSERT_TRUE(RunUntil(io_, [&] { return engine_.written.size() == index + 1; }));
    }
  };
  // The first answer brings a whole batch.
  answer(0, 1);
  std::vector<uint64> asked = NewRequestsAt(&peer);
  ASSERT_EQ(kInFlight, asked.size());
  EXPECT_EQ(1u, asked.front());
  EXPECT_EQ(kInFlight, asked.back());
  // While more than half are outstanding nothing more is asked; at half the
  // batch fills up again.
  const uint32 half = static_cast<uint32>(kInFlight / 2);
  answer(1, half);
  EXPECT_TRUE(NewRequestsAt(&peer).empty());
  answer(half, half + 1);
  asked = NewRequestsAt(&peer);
  ASSERT_EQ(kInFlight / 2, asked.size());
  EXPECT_EQ(kInFlight + 1, asked.front());
}

TEST_F(ClientTest, ABlockIsAskedOfThePeerOnceUntilItAnswersOrARefreshPassesWithout) {
  engine_.grant_at_once = true;
  Peer peer;
  ql::nat::client* session = AcceptAndAsk(&peer, 0);
  auto answer = [&](uint32 index) {
    const size_t written = engine_.written.size();
    ASSERT_TRUE(peer.Send(DataFrame(index)));
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.written.size() == written + 1; }));
  };
  // Once block 1 is out, the engine hands out block 5 whatever is asked: it
  // is asked for once, and again only after its answer.
  engine_.to_ask.push_back(1);
  engine_.again = 5;
  answer(0);
  EXPECT_EQ(std::vector<uint64>({1, 5}), NewRequestsAt(&peer));
  answer(1);
  EXPECT_TRUE(NewRequestsAt(&peer).empty());
  answer(5);
  EXPECT_EQ(std::vector<uint64>({5}), NewRequestsAt(&peer));
  // Bitmaps that come in a row right after an answer were sent ahead of
  // answers still on their way (the download budget held them back): the
  // request stays.
  const std::string bitmap = BitmapFrame(std::vector<int>(8, 8));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peer.Send(bitmap));
  EXPECT_TRUE(NewRequestsAt(&peer).empty());
  EXPECT_TRUE(engine_.returned.empty());
  // Unanswered, it is asked again once a whole bitmap refresh has passed
  // without an answer, also in time: the peer may have dropped the request.
  now_ += ql::nat::client::kUnheardSeconds;
  ASSERT_TRUE(peer.Send(bitmap));
  EXPECT_EQ(std::vector<uint64>({5}), NewRequestsAt(&peer));
  // Its block went back to the engine before it was asked again.
  EXPECT_EQ(std::vector<uint32>({5}), engine_.returned);
  // Asked to ask again while a request is in flight, it asks nothing more;
  // once idle, it asks for what the engine hands out now.
  engine_.again = -1;
  session->ask_again();
  EXPECT_TRUE(NewRequestsAt(&peer).empty());
  answer(5);
  EXPECT_TRUE(NewRequestsAt(&peer).empty());
  engine_.to_ask.push_back(6);
  session->ask_again();
  EXPECT_EQ(std::vector<uint64>({6}), NewRequestsAt(&peer));
}

TEST_F(ClientTest, WokenWithARequestOutASessionAsksForMoreAndALostRequestGoesBack) {
  engine_.grant_at_once = true;
  Peer peer;
  // The peer never answers block 0.
  ql::nat::client* session = AcceptAndAsk(&peer, 0);
  engine_.to_ask.push_back(3);
  session->ask_again();
  EXPECT_EQ(std::vector<uint64>({3}), NewRequestsAt(&peer));
  // The answer to the later request shows the first one lost: its block
  // goes back to the engine, to be handed out again.
  ASSERT_TRUE(peer.Send(DataFrame(3)));
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.written.size() == 1; }));
  EXPECT_EQ(std::vector<uint32>({0}), engine_.returned);
  engine_.to_ask.push_back(0);
  session->ask_again();
  EXPECT_EQ(std::vector<uint64>({0}), NewRequestsAt(&peer));
}

TEST_F(ClientTest, AnAnswerOfTheWrongSizeClosesTheSessionAndItsBlocksGoBack) {
  const struct Case {
    const char* name;
    std::string answer;
    // The engine finds the block's size wrong.
    bool engine_says_wrong;
    std::vector<uint32> returned;
  } cases[] = {
      {"no bytes", EmptyDataFrame(1), false, {1, 2}},
      {"a size the block does not have", DataFrame(1), true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.returned.clear();
    engine_.wrong_size = c.engine_says_wrong;
    engine_.grant_at_once = true;
    Peer peer;
    ql::nat::client* session = AcceptAndAsk(&peer, 1);
    engine_.to_ask.push_back(2);
    session->ask_again();
    ASSERT_EQ(std::vector<uint64>({2}), NewRequestsAt(&peer));
    ASSERT_TRUE(peer.Send(c.answer));
    ASSERT_TRUE(RunUntil(io_, [&] { return session->closed(); }));
    std::vector<uint32> returned = engine_.returned;
    std::sort(returned.begin(), returned.end());
    EXPECT_EQ(c.returned, returned);
  }
}

TEST_F(ClientTest, AClosedSessionGivesTheBlocksItWasAskingForBack) {
  engine_.grant_at_once = true;
  Peer peer;
  ql::nat::client* session = AcceptAndAsk(&peer, 4);
  engine_.to_ask.push_back(6);
  session->ask_again();
  ASSERT_EQ(std::vector<uint64>({6}), NewRequestsAt(&peer));
  session->close();
  std::vector<uint32> returned = engine_.returned;
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(std::vector<uint32>({4, 6}), returned);
  // Only once.
  session->close();
  EXPECT_EQ(2u, engine_.returned.size());
}

TEST_F(ClientTest, AWrittenBlockFrameLeavesItsStorageForTheNextAnswer) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801);
  const size_t kept = root_->frames().spare();
  for (uint32 index : {0u, 2u, 6u}) {
    SCOPED_TRACE(index);
    engine_.send_asks.clear();
    ASSERT_TRUE(peer.Send(DataRequestFrame(kTask, index)));
    ASSERT_TRUE(RunUntil(io_, [&] { return engine_.send_asks.size() == 1; }));
    // The answer is built in the storage the last one left, if any.
    EXPECT_EQ(kept, root_->frames().spare());
    session->OnUploadQuota(engine_.send_asks[0]);
    ExpectBlockAnswer(&peer, index);
    ASSERT_TRUE(RunUntil(io_, [&] { return root_->frames().spare() == kept + 1; }));
  }
}

TEST_F(ClientTest, AnswersGrantedDuringAWriteGoOutTogetherAfterIt) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801);
  const uint32 indexes[] = {0, 2, 4};
  for (uint32 index : indexes)
    ASSERT_TRUE(peer.Send(DataRequestFrame(kTask, index)));
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.send_asks.size() == 3; }));
  // The first grant starts a write; the two after it wait for its end.
  for (unsigned bytes : engine_.send_asks)
    session->OnUploadQuota(bytes);
  for (uint32 index : indexes) {
    SCOPED_TRACE(index);
    ExpectBlockAnswer(&peer, index);
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.uploads.size() == 2; }));
  EXPECT_EQ(engine_.send_asks[0], engine_.uploads[0]);
  EXPECT_EQ(engine_.send_asks[1] + engine_.send_asks[2], engine_.uploads[1]);
}

TEST_F(ClientTest, RequestsThatCameTogetherAreAnsweredInOneWrite) {
  Peer peer;
  Accept(&peer, 801);
  engine_.grant_sends_at_once = true;
  AskTogetherAndExpectAnswers(&peer, {0, 2, 4, 6});
  ASSERT_TRUE(RunUntil(io_, [&] { return !engine_.uploads.empty(); }));
  Settle(&peer);
  ASSERT_EQ(1u, engine_.uploads.size());
  EXPECT_EQ(engine_.send_asks[0] * 4, engine_.uploads[0]);
  // A request that comes alone later is answered at once.
  ASSERT_TRUE(peer.Send(DataRequestFrame(kTask, 2)));
  ExpectBlockAnswer(&peer, 2);
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.uploads.size() == 2; }));
  EXPECT_EQ(engine_.send_asks[0], engine_.uploads[1]);
}

TEST_F(ClientTest, ConsecutiveBlocksAskedForTogetherAreReadTogether) {
  Peer peer;
  Accept(&peer, 801);
  engine_.grant_sends_at_once = true;
  engine_.all_held = true;
  AskTogetherAndExpectAnswers(&peer, {0, 2, 3, 4, 5, 7});
  EXPECT_EQ((std::vector<std::pair<uint32, uint32>>{{2, 4}}), engine_.runs_read);
  // A run that cannot be read whole is answered block by block: the block
  // that is not held gets no answer, the others do.
  engine_.all_held = false;
  ASSERT_TRUE(peer.Send(DataRequestFrame(kTask, 1) + DataRequestFrame(kTask, 2) +
                        DataRequestFrame(kTask, 4)));
  ExpectBlockAnswer(&peer, 2);
  ExpectBlockAnswer(&peer, 4);
  EXPECT_EQ((std::vector<std::pair<uint32, uint32>>{{2, 4}, {1, 2}}), engine_.runs_read);
}

// Blocks whose reads wait (a file on a share that does not answer): their
// answers go out once read; requests beyond the answers held, being read or
// waiting to go get none; a session's end drops its reads not made yet, and
// what they read is not sent.
TEST_F(ClientTest, AnswersWaitForTheirReadsWhichTheSessionsEndDrops) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801);
  engine_.grant_sends_at_once = true;
  engine_.defer_reads = true;
  const std::string unanswered =
      "[Nat]: ql::nat::client::dispatch -- send_DataResponse send failed";
  size_t answers = 0;
  const auto count_answers = [&] {
    Settle(&peer);
    int type = 0;
    std::string body;
    while (peer.TakeFrame(&type, &body))
      answers += type == 15;
    return answers;
  };
  const auto ask = [&](int requests) {
    std::string batch;
    for (int i = 0; i < requests; ++i)
      batch += DataRequestFrame(kTask, static_cast<uint32>(2 * (i % 4)));
    return peer.Send(batch);
  };
  ASSERT_TRUE(ask(20));
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.DeferredBlocks() == 20; }));
  EXPECT_EQ(0u, count_answers());
  // Twelve more fill the session's 32; the other eight get no answer.
  ASSERT_TRUE(ask(20));
  ASSERT_TRUE(RunUntil(io_, [&] {
    return engine_.DeferredBlocks() == 32 && engine_.Count(unanswered) == 8;
  }));
  EXPECT_EQ(0u, count_answers());

  // The first reads are made: their answers go out.
  const size_t first = engine_.deferred.size() - 1;
  size_t made = 0;
  for (size_t i = 0; i < first; ++i)
    made += engine_.deferred[i].first->blocks.size();
  ASSERT_GT(made, 0u);
  for (size_t i = 0; i < first; ++i)
    engine_.FakeExchange::read_blocks_later(engine_.deferred[i].first,
                                            engine_.deferred[i].second);
  ASSERT_TRUE(RunUntil(io_, [&] { return count_answers() == made; }));

  // The session ends with the last reads not made: they are dropped, and
  // once made nothing of them is sent nor logged.
  session->close();
  EXPECT_TRUE(engine_.deferred[first].first->dropped.load());
  for (size_t i = 0; i < first; ++i)
    EXPECT_FALSE(engine_.deferred[i].first->dropped.load());
  engine_.MakeDeferredReads(first);
  EXPECT_EQ(made, count_answers());
  EXPECT_EQ(8u, engine_.Count(unanswered));
}

TEST_F(ClientTest, ABlockAskedForUnderAnotherTaskIsAnsweredFromTheSessionsTask) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801);
  ASSERT_TRUE(peer.Send(DataRequestFrame(99, 4)));
  ASSERT_TRUE(RunUntil(io_, [&] { return engine_.send_asks.size() == 1; }));
  EXPECT_EQ(std::vector<uint64>{kTask}, engine_.read_tasks);
  session->OnUploadQuota(engine_.send_asks[0]);
  std::string body;
  ASSERT_TRUE(NextFrameOf(&peer, 15, &body));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(kTask, test::WireVarint(fields, 1));
  EXPECT_EQ(4u, test::WireVarint(fields, 2));
}

TEST_F(ClientTest, ATraversalRequestIsRelayedToTheSessionOfItsDestination) {
  Peer source_peer, destination_peer;
  Accept(&source_peer, 801);
  Accept(&destination_peer, 802);
  ASSERT_TRUE(source_peer.Send(NatToPeerFrame(5, 801, 802)));
  std::string body;
  ASSERT_TRUE(NextFrameOf(&destination_peer, 8, &body));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(5u, test::WireVarint(fields, 1));
  EXPECT_EQ(802u, test::WireVarint(fields, 4));
  // The source hears that it was passed on.
  ASSERT_TRUE(NextFrameOf(&source_peer, 9, &body));
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(0u, test::WireVarint(fields, 1, 99));
  EXPECT_EQ(5u, test::WireVarint(fields, 2));
  EXPECT_EQ(kOwnId, test::WireVarint(fields, 3));
  EXPECT_EQ(1u, engine_.Count("[NatTunnel]: NatToPeerResponse: Destination Client trans "
                              "NatToPeerMessage Success"));
}

TEST_F(ClientTest, RequestsRelayedToASessionThatIsNotReadAreDroppedAtItsBound) {
  Peer source_peer, destination_peer;
  Accept(&source_peer, 801);
  // The destination's peer reads nothing, through small socket buffers.
  ql::nat::client* destination = Accept(&destination_peer, 802, kTask, 4096);
  const int kRequests = 1000;
  std::string requests;
  for (int seq = 0; seq < kRequests; ++seq)
    requests += NatToPeerFrame(static_cast<uint64>(seq), 801, 802);
  ASSERT_TRUE(source_peer.Send(requests + nat_test::BitmapRequestFrame(kTask)));
  // Every request was read once the bitmap behind them is answered.
  std::string body;
  ASSERT_TRUE(NextFrameOf(&source_peer, 13, &body));
  // The destination stays; the source hears of the requests passed on only.
  EXPECT_FALSE(destination->closed());
  EXPECT_EQ(0u, engine_.Count("[Nat]: client[7] does not take what it asks for"));
  const size_t relayed = engine_.Count("[NatTunnel]: NatToPeerRequest Trans");
  const size_t bound = ql::nat::client::kMaxQueuedFrames;
  EXPECT_GE(relayed, bound);
  EXPECT_LT(relayed, static_cast<size_t>(kRequests));
  EXPECT_EQ(relayed, engine_.Count("[Nat]: send message[NatToPeerResponseMessage]"));
}

TEST_F(ClientTest, ATraversalRequestForThisClientOrAnUnknownOneIsNotRelayed) {
  Peer source_peer, other_peer;
  Accept(&source_peer, 801);
  Accept(&other_peer, 802);
  const struct Case {
    const char* name;
    uint64 destination;
  } cases[] = {{"this client", kOwnId}, {"a client not connected", 803}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bitmap asked for behind it shows that the request was read.
    ASSERT_TRUE(source_peer.Send(NatToPeerFrame(6, 801, c.destination) +
                                 nat_test::BitmapRequestFrame(kTask)));
    std::string body;
    ASSERT_TRUE(RunUntil(io_, [&] {
      source_peer.Pump();
      return source_peer.received.find(std::string(1, '\x0d')) != std::string::npos &&
             engine_.Count("[Nat]: send message[BBMResponseMessage]") > 0;
    }));
    Settle(&other_peer);
    int type = 0;
    while (source_peer.TakeFrame(&type, &body))
      EXPECT_NE(9, type);
    while (other_peer.TakeFrame(&type, &body))
      EXPECT_NE(8, type);
    engine_.lines.clear();
  }
}

TEST_F(ClientTest, ATraversalAnswerIsLoggedAsItsErrorSays) {
  Peer peer;
  Accept(&peer, 801);
  const struct Case {
    uint64 error;
    const char* line;
  } cases[] = {
      {0,
       "[NatTunnel]: ql::nat::client::dispatch -- Destination Client trans "
       "NatToPeerMessage Success!\n"},
      {3,
       "[NatTunnel]: ql::nat::client::dispatch -- Destination Client trans "
       "NatToPeerMessage Failed!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::WireWriter answer;
    answer.Varint(1, c.error).Varint(2, 5).Varint(3, 802);
    ASSERT_TRUE(peer.Send(test::PeerFrame(9, answer.bytes())));
    EXPECT_TRUE(RunUntil(io_, [&] { return engine_.Count(c.line) == 1; }));
  }
}

TEST_F(ClientTest, AHandshakeForAnUnknownTaskIsClosedWithoutAnAnswer) {
  Peer peer;
  ql::nat::client* session = Accept(&peer, 801, 99);
  EXPECT_TRUE(session->closed());
  EXPECT_FALSE(session->registered());
  EXPECT_EQ(1u, engine_.Count(
                    "[Nat]: ql::nat::client::dispatch -- TASKID don't exist, close!"));
  ASSERT_TRUE(RunUntil(io_, [&] { return !peer.Pump(); }));
  EXPECT_EQ(0u, peer.received.size());
}

TEST_F(ClientTest, AHandshakeAnsweredUnderAnotherTaskKeepsTheDialledTask) {
  Peer peer;
  ql::nat::client* session = Open(&peer, false);
  session->send_HandShakeRequest(nullptr);
  session->start_read();
  std::string body;
  ASSERT_TRUE(NextFrameOf(&peer, 10, &body));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(kTask, test::WireVarint(fields, 2));
  test::WireWriter answer;
  answer.String(1, nat_test::EntryBytes(801)).Varint(2, 99);
  ASSERT_TRUE(peer.Send(test::PeerFrame(11, answer.bytes())));
  // Registered with its own task, and asks for that task's peers.
  ASSERT_TRUE(NextFrameOf(&peer, 4, &body));
  ASSERT_TRUE(test::ParseWireFields(body, &fields));
  EXPECT_EQ(kTask, test::WireVarint(fields, 3));
  EXPECT_EQ(kTask, session->task_id());
  EXPECT_EQ(session, root_->find_client(kTask, 801));
}

}  // namespace
