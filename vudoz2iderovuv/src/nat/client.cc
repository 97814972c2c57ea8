/*
 * Runs one connection to another peer, accepted or dialled: it shakes hands, trades peer lists and
 * block bitmaps, then asks for blocks and answers requests for them. A frame is read header first,
 * then body, and goes to dispatch, whose result decides whether reading goes on. Block frames move
 * in both directions as the root grants bytes, while control frames need no grant. Those paths
 * share the byte banks, the map of open requests and two write queues, and close hands unanswered
 * requests back to the engine. The class can also dial a tunnel server to learn its public port.
 */
#include "nat/client.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "nat/root.h"
#include "p2p/protocol/data_response_frame.h"
#include "p2p/protocol/frame.h"

namespace ql {
namespace nat {

namespace {

// Frames of this type are metered by the root's byte grants and are decoded where they lie, so the
// code tests for it before the general path.
const uint8 kDataFrameType = MessageTraits<DataResponseMessage>::kTypeId;

// The class name of block frames, as log lines give it.
const std::string& data_type_name() {
  // Built on the first call and kept, so that logging a block frame does not build the name again.
  static const std::string name = DataResponseMessage::default_instance().GetTypeName();
  return name;
}

// Releases a PDU however its handling ends.
class pdu_release {
 public:
  // The pointer must not be null, since the destructor uses it unchecked. dispatch creates this
  // after its null test, so that a return or an exception in a handler still releases the PDU.
  explicit pdu_release(P2SPMsg* pdu) : pdu_(pdu) {}
  ~pdu_release() { pdu_->release(); }

 private:
  P2SPMsg* pdu_;
};

// The cast is unchecked: Message has to match the frame type the PDU was created for, as the cases
// of dispatch see to.
template <class Message>
Message* message_of(P2SPMsg* pdu) {
  return static_cast<typename MessageTraits<Message>::PDU*>(pdu)->message();
}

}  // namespace

// Blocks read for answers, each into the frame it goes out in.
struct client::answer_reads : block_reads {
  // frames[i] is the frame for blocks[i], and into[i] points into its storage, so a frame must not
  // be resized or moved while its read is running.
  std::vector<std::vector<uint8>> frames;
};

client::client(root* owner, bool accepted, uint64 task_id)
    : connection(owner->io_service(), kTagPeerClient, owner->env()),
      m_public_ip(0),
      m_public_port(0),
      m_closed(false),
      m_check_timer(owner->io_service()),
      m_probe_timer(owner->io_service()),
      m_accepted(accepted),
      m_registered(false),
      m_task_id(task_id),
      m_peer_task_id(0),
      m_last_recv(owner->timing().now()),
      m_created(m_last_recv),
      m_body_received(0),
      m_download_bank(0),
      m_upload_bank(0),
      m_seq(0),
      m_requests_made(0),
      m_bitmaps(0),
      m_bitmaps_at_answer(0),
      m_granted_at_once(false),
      m_requesting_grant(false),
      m_holding_writes(false),
      m_holding_data(false),
      m_answers_reading(0),
      m_counted(false),
      m_peer_lists_expected(0),
      m_timing(owner->timing()) {
  // m_counted remembers that the count was raised here, so that the destructor lowers it for a
  // session that was really counted and not for one made without a root.
  if (live_root()) {
    local_peer& peer = the_local_peer();
    ++(m_accepted ? peer.accepted_count : peer.outgoing_count);
    m_counted = true;
  }
}

// The root was given this session as a raw pointer, so it has to forget it before the object goes.
// The registration is undone here as well for a session destroyed without close. Without a root
// there is nothing left to undo.
client::~client() {
  root* owner = live_root();
  if (!owner)
    return;
  owner->forget_download_requests(this);
  owner->forget_send_requests(this);
  if (m_registered) {
    m_registered = false;
    owner->remove_client(task_id(), this);
  }
  if (m_counted) {
    local_peer& peer = the_local_peer();
    uint32& count = m_accepted ? peer.accepted_count : peer.outgoing_count;
    // The count is unsigned: lowering it at 0 would wrap to 4294967295.
    if (count > 0)
      --count;
  }
}

// static
root* client::live_root() {
  // Looked up at each use instead of being stored, and tested for null by the callers, because a
  // completion handler can keep a session alive longer than the root.
  return root::getSingletonPtr();
}

// What this end tells others about itself. The handshake mark is not set here:
// on_handshake_response sets it on its own copy of the remote peer's entry.
PeerEntry client::own_entry() const {
  const local_peer& peer = the_local_peer();
  PeerEntry entry;
  entry.set_client_id(peer.client_id);
  entry.set_nat(peer.peer_type == PT_NP);
  entry.set_nat_ip(peer.nat_ip);
  entry.set_nat_port(peer.nat_port);
  entry.set_public_ip(peer.public_ip);
  entry.set_public_port(peer.public_port);
  entry.set_tunnel_id(static_cast<uint32>(peer.tunnel_id));
  return entry;
}

// Start, timers, close --------------------------------------------------------

void client::start(bool retain, const uint64* task_id) {
  // A session that is not to be retained is closed before a byte is sent or read.
  if (!retain) {
    close();
    return;
  }
  try {
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    boost::system::error_code error;
    // Linger with zero seconds makes closing the socket drop unsent data and reset the connection
    // at once. Failing to set it ends the session, whereas a failure of no_delay above is ignored.
    m_socket.set_option(boost::asio::socket_base::linger(true, 0), error);
    if (error)
      throw boost::system::system_error(error, "set_option");
    const boost::asio::ip::tcp::endpoint remote = m_socket.remote_endpoint(error);
    if (error)
      throw boost::system::system_error(error, "remote_endpoint");
    output_message("[Nat]: new client connected: %s ...\n",
                   remote.address().to_string().c_str());
  } catch (const boost::system::system_error& e) {
    output_message("[Nat]: %s exception [%d]:%s\n", "ql::nat::client::start",
                   e.code().value(), e.what());
    close();
    return;
  } catch (...) {
    output_message("[Nat]: %s unkown exception\n", "ql::nat::client::start");
    close();
    return;
  }
  // The dialling side speaks first; the accepting side learns its task from that request. A null
  // task id keeps the one given to the constructor.
  if (!m_accepted) {
    m_task_id = task_id ? *task_id : m_task_id;
    send_HandShakeRequest(&m_task_id);
  }
  start_read();
  arm_check_timer();
}

// The handler holds a shared pointer, so the armed timer keeps the session alive until it fires or
// close cancels it.
void client::arm_check_timer() {
  boost::system::error_code ignored;
  m_check_timer.expires_from_now(m_timing.session_check, ignored);
  boost::shared_ptr<client> self = boost::static_pointer_cast<client>(shared_from_this());
  m_check_timer.async_wait([self](const boost::system::error_code& error) {
    self->guarded("ql::nat::client::handle_check", [&] { self->handle_check(error); });
  });
}

// Runs again after each interval until the session closes or its task is paused. The test of
// m_closed is needed besides the error, since cancelling a timer cannot call back a handler that
// is already queued with success.
void client::handle_check(const boost::system::error_code& error) {
  if (error || m_closed)
    return;
  root* owner = live_root();
  if (!owner || owner->is_download_pasue(m_task_id)) {
    close();
    return;
  }
  arm_check_timer();
}

// Ends the session from whatever state it is in. A repeated call finds m_registered false and the
// lists empty, so the claims are returned and the root is told once.
void client::close() {
  root* owner = live_root();
  if (owner && m_socket.is_open()) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint remote = m_socket.remote_endpoint(error);
    if (error) {
      output_message("[Nat]: close client, not connected.\n");
    } else {
      output_message("[Nat]: Miss connection form client[%s:%d].\n",
                     remote.address().to_string().c_str(), remote.port());
    }
  }
  // Open byte requests are withdrawn first, so that the root does not go on granting budget to a
  // session that can no longer use it.
  if (owner) {
    owner->cancel_request_download_bytes(this);
    owner->cancel_request_send_bytes(this);
  }
  boost::system::error_code ignored;
  m_check_timer.cancel(ignored);
  m_probe_timer.cancel(ignored);
  m_closed = true;
  // Reads for its answers that were not made yet are not made.
  for (const std::shared_ptr<answer_reads>& reads : m_answer_reads)
    reads->dropped.store(true, std::memory_order_relaxed);
  m_answer_reads.clear();
  m_answers_reading = 0;
  if (m_registered) {
    // What it was asked for goes to the other sources.
    std::vector<uint32> claimed;
    for (const auto& entry : m_requested)
      claimed.push_back(entry.first);
    // Emptied before the engine is called, so that code reached from there finds no request still
    // open on this session.
    m_requested.clear();
    return_claims(claimed, true);
    m_registered = false;
    if (owner)
      owner->remove_client(task_id(), this);
  }
  m_reading = false;
  m_held_requests.clear();
  // Comes last, because the log above asks the socket for its remote endpoint.
  connection::close();
}

// Handshake and peer lists ----------------------------------------------------

void client::send_HandShakeRequest(const uint64* task_id) {
  PeerConnectHandShakeRequestMessage message;
  *message.mutable_client() = own_entry();
  message.set_task_id(task_id ? *task_id : m_task_id);
  async_write(message, MessageTraits<PeerConnectHandShakeRequestMessage>::kTypeId);
}

void client::send_HandShakeResponse() {
  PeerConnectHandShakeResponseMessage message;
  *message.mutable_client() = own_entry();
  message.set_task_id(task_id());
  async_write(message, MessageTraits<PeerConnectHandShakeResponseMessage>::kTypeId);
}

void client::send_PeerListRequest() {
  PeerListRequestMessage message;
  message.set_client_id(the_local_peer().client_id);
  const uint32 isp = the_local_peer().isp;
  // An isp number that the enum does not know is sent as OtherISP, so the message holds a valid
  // enum value.
  message.set_isp(ISP_IsValid(static_cast<int>(isp)) ? static_cast<ISP>(isp) : OtherISP);
  message.set_task_id(task_id());
  async_write(message, MessageTraits<PeerListRequestMessage>::kTypeId);
  // Credit for one answer: on_peer_list drops a list that comes when the count is 0.
  ++m_peer_lists_expected;
}

// Without a root the list goes out empty, still with error 0, so the other side can go on with its
// exchange.
void client::send_PeerListResponse() {
  PeerListResponseMessage message;
  message.set_error(0);
  message.set_task_id(task_id());
  std::deque<PeerEntry> peers;
  if (root* owner = live_root())
    owner->get_peer_list(task_id(), peers);
  for (const PeerEntry& entry : peers)
    *message.add_peer_list() = entry;
  async_write(message, MessageTraits<PeerListResponseMessage>::kTypeId);
}

void client::on_handshake_request(const PeerConnectHandShakeRequestMessage& message,
                                  bool* keep) {
  root* owner = live_root();
  m_peer = message.client();
  // The accepting side takes over the task the dialler names, and does so before the root is asked
  // about it. A non-zero m_peer_task_id also makes dispatch ignore a later handshake request.
  m_peer_task_id = m_task_id = message.task_id();
  if (!owner || !owner->add_peer(task_id(), m_peer)) {
    close();
    output_message("[Nat]: %s -- TASKID don't exist, close!",
                   "ql::nat::client::dispatch");
    *keep = false;
    return;
  }
  // Queued before add_client, so that whatever the root may send through the session once it is
  // listed comes after the handshake answer.
  send_HandShakeResponse();
  // The dialler sends its own list once it has ours.
  m_peer_lists_expected = 1;
  m_registered = true;
  owner->add_client(task_id(), this);
  m_last_recv = m_timing.now();
}

void client::on_handshake_response(const PeerConnectHandShakeResponseMessage& message) {
  root* owner = live_root();
  if (!owner)
    return;
  m_peer_task_id = message.task_id();
  m_peer = message.client();
  // Marks the peer as one this client has shaken hands with. on_peer_list looks at the same mark
  // in entries sent by others, and passes those so marked to add_client_peer too.
  m_peer.set_handshake(true);
  owner->add_peer(task_id(), m_peer);
  m_registered = true;
  owner->add_client(task_id(), this);
  // The root is called just before, and the session may be closed by the time that call returns.
  if (!m_closed)
    send_PeerListRequest();
  m_last_recv = m_timing.now();
}

// Each list uses up one credit. The dialler's count goes from 0 to 1 with its request and back to
// 0 here; the accepting side's is set to 1 by the handshake, for the list the dialler sends
// without being asked.
void client::on_peer_list(const PeerListResponseMessage& message) {
  if (m_peer_lists_expected == 0) {
    output_message("[Nat]: client drops a peer list it did not ask for\n");
    return;
  }
  --m_peer_lists_expected;
  root* owner = live_root();
  if (owner && message.error() == 0) {
    for (const PeerEntry& entry : message.peer_list()) {
      owner->add_peer(message.task_id(), entry);
      if (entry.handshake())
        owner->add_client_peer(message.task_id(), m_peer.client_id(), entry);
    }
  }
  // Outside the test of the error, so the dialler goes on to its own list and the bitmap request
  // even when the answer carried an error or there is no root.
  if (!m_accepted) {
    send_PeerListResponse();
    send_BBMRequest();
  }
}

// Traversal relay and tunnel probe ---------------------------------------------

bool client::relay_request(const NatToPeerRequestMessage& request) {
  // A session that is not read fast enough is not closed for what another
  // one sends it: the request is dropped instead.
  if (m_closed ||
      !has_room_for(static_cast<size_t>(request.ByteSizeLong()) + kFrameHeaderSize)) {
    return false;
  }
  async_write(request, MessageTraits<NatToPeerRequestMessage>::kTypeId);
  return true;
}

// Acts as a relay between two peers that are both connected here: the request goes unchanged to
// the session of its destination. One addressed to this client itself, to an unknown destination
// or to a session with a full queue gets no answer. The response tells the sender that the request
// was passed on, not that the destination acted on it.
void client::on_nat_to_peer_request(const NatToPeerRequestMessage& message) {
  const uint64 own_id = the_local_peer().client_id;
  if (message.dst_client_id() == own_id)
    return;
  root* owner = live_root();
  peer_session* destination =
      owner ? owner->find_client(message.task_id(), message.dst_client_id()) : nullptr;
  if (!destination || !destination->relay_request(message))
    return;
  output_message(
      "[NatTunnel]: NatToPeerRequest Trans, SrcClilent publicIp: %s , NatIp: %s \n",
      ip_to_string(message.src_client().public_ip()).c_str(),
      ip_to_string(message.src_client().nat_ip()).c_str());
  NatToPeerResponseMessage response;
  response.set_error(0);
  response.set_seq_id(message.seq_id());
  response.set_client_id(own_id);
  async_write(response, MessageTraits<NatToPeerResponseMessage>::kTypeId);
  output_message(
      "[NatTunnel]: NatToPeerResponse: Destination Client trans NatToPeerMessage "
      "Success");
}

void client::trans_nat2peer(const PeerEntry& target, uint16 public_port) {
  const local_peer& peer = the_local_peer();
  NatToPeerRequestMessage message;
  // Taken once and used both in the message and in the report to the root, so that the two can be
  // matched.
  const uint32 seq = m_seq++;
  message.set_seq_id(seq);
  message.set_task_id(m_task_id);
  *message.mutable_src_client() = own_entry();
  // Replaces the port that own_entry copied from the local peer with the one the caller gives.
  message.mutable_src_client()->set_public_port(public_port);
  message.set_dst_client_id(target.client_id());
  message.set_dst_tunnel_id(static_cast<uint32>(peer.client_id & 0xFFFFFFFFu));
  async_write(message, MessageTraits<NatToPeerRequestMessage>::kTypeId);
  output_message(
      "[NatTunnel]: trans_nat2peer. SrcClient publicPort:%d, natPort:%d, DstClient "
      "publicIP:%s !\n",
      public_port, peer.nat_port, ip_to_string(target.public_ip()).c_str());
  if (root* owner = live_root())
    owner->report_nat_to_peer(peer.client_id, seq, peer.public_ip != peer.nat_ip, 0);
}

// Picks one tunnel server at random among those that suit this client's isp and dials it. Servers
// with isp 0 suit everyone; an equal isp counts for 1 and 2. With isp 2 and servers of isp 1, 0
// and 2, the last two are candidates; with isp 3, just the server with isp 0 is.
void client::connect_tunnel(const PeerEntry& target) {
  // Kept until on_public_port, which needs to know for which peer the port was asked.
  m_traversal_peer = target;
  local_peer& peer = the_local_peer();
  std::vector<P2SPServerParam> candidates;
  for (const P2SPServerParam& server : peer.tunnel_list) {
    const bool same_isp =
        (peer.isp == 1 || peer.isp == 2) && server.isp == static_cast<int32_t>(peer.isp);
    if (same_isp || server.isp == 0)
      candidates.push_back(server);
  }
  // When no server suits, the first of the list is better than none.
  if (candidates.empty() && !peer.tunnel_list.empty())
    candidates.push_back(peer.tunnel_list.front());
  if (candidates.empty()) {
    output_message("[Nat]: tunnel address list count is 0! \n");
    return;
  }
  srand(static_cast<unsigned>(time(nullptr)));
  const P2SPServerParam& chosen = candidates[rand() % candidates.size()];
  // The step through uint32 keeps a negative id from being sign-extended: -1 becomes 4294967295
  // and not a value with 64 bits set. own_entry narrows the id to 32 bits again, without loss.
  peer.tunnel_id = static_cast<uint64>(static_cast<uint32>(chosen.id));
  try {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4(chosen.ip),
                                                  chosen.port);
    boost::shared_ptr<client> self =
        boost::static_pointer_cast<client>(shared_from_this());
    async_connect(endpoint, m_timing.connect_timeout,
                  [self](const boost::system::error_code& error) {
                    self->handle_connect_tunnel(error);
                  });
  } catch (const boost::system::system_error& e) {
    output_message("[Nat]: connect cis server exception[%s:%d] ... \n", e.what(),
                   e.code().value());
  } catch (...) {
    output_message("[Nat]: connect cis server exception[--] ... \n");
  }
}

void client::handle_connect_tunnel(const boost::system::error_code& error) {
  if (error) {
    close();
    output_message("[Nat]: %s -- tag[%d], error[%s]\n",
                   "ql::nat::client::handle_connect_tunnel", m_tag,
                   error.message().c_str());
    return;
  }
  // The connect can report success for a socket that was closed before this handler ran.
  if (!m_socket.is_open()) {
    output_message("[Nat]: handle_connect is failed socket[-1]\n");
    close();
    return;
  }
  boost::system::error_code ignored;
  m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  PublicPortRequestMessage request;
  request.set_version(the_local_peer().version);
  request.set_client_id(the_local_peer().client_id);
  async_write(request, 0);
  // Bounds the wait for the answer, so a server that stays silent does not hold the connection
  // open. The answer is frame type 17, which dispatch takes without a handshake.
  m_probe_timer.expires_from_now(m_timing.probe_timeout, ignored);
  boost::shared_ptr<client> self = boost::static_pointer_cast<client>(shared_from_this());
  m_probe_timer.async_wait([self](const boost::system::error_code& error) {
    self->guarded("ql::nat::client::handle_probe_timeout",
                  [&] { self->handle_probe_timeout(error); });
  });
  start_read();
}

// operation_aborted means that the timer was cancelled, as close does, and there is nothing left
// to end.
void client::handle_probe_timeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || m_closed)
    return;
  connection::close();
}

void client::on_public_port(const PublicPortResponseMessage& message) {
  if (m_closed)
    return;
  if (message.error() != 0) {
    close();
    return;
  }
  m_public_ip = message.public_ip();
  m_public_port = static_cast<uint16>(message.public_port());
  boost::system::error_code error;
  // Has to be read before close, since a closed socket has no local endpoint. Its port and the one
  // in the answer are handed on together; after that the connection has served its purpose.
  const boost::asio::ip::tcp::endpoint local = m_socket.local_endpoint(error);
  if (!error) {
    if (root* owner = live_root())
      owner->relay_nat_to_peer(m_task_id, m_traversal_peer, local.port(), m_public_port);
  }
  close();
}

// Block exchange ----------------------------------------------------------------

void client::send_BBMRequest() {
  BBMRequestMessage message;
  message.set_task_id(task_id());
  async_write(message, MessageTraits<BBMRequestMessage>::kTypeId);
}

// An empty bitmap, which is also what an absent root or engine leaves, is not sent. The false
// result then keeps on_bitmap from asking the peer for a block.
bool client::send_BBMResponse() {
  root* owner = live_root();
  bbm_record record;
  record.task_id = task_id();
  if (owner && owner->exchange())
    owner->exchange()->get_bbm(record);
  if (record.bbm.empty()) {
    output_message("assert(t.value.bbm.size() != 0);\n");
    return false;
  }
  BBMResponseMessage message;
  message.set_task_id(m_peer_task_id);
  message.mutable_bbm()->Reserve(static_cast<int>(record.bbm.size()));
  for (unsigned char state : record.bbm)
    message.add_bbm(state);
  async_write(message, MessageTraits<BBMResponseMessage>::kTypeId);
  return true;
}

// Asks the peer for one block that the engine picks from the peer's bitmap, and returns its index.
// -1 means that nothing was sent: no engine, no block to fetch, or one this session is already
// waiting for. The engine gets a pointer into m_et_bbm, which the next bitmap may resize, so it
// serves for this call.
int client::send_DataRequetst() {
  if (m_et_bbm.empty())
    output_message("m_et_bbm.size() == 0\n");
  root* owner = live_root();
  if (!owner || !owner->exchange())
    return -1;
  alloc_record record;
  record.task_id = task_id();
  record.peer_bbm = m_et_bbm.empty() ? nullptr : m_et_bbm.data();
  record.peer_bbm_length = m_et_bbm.size();
  record.index = 0;
  record.peer_id = remote_client_id();
  // An unknown task answers false and leaves the hint: nothing to ask for.
  if (!owner->exchange()->alloc_block(record) || record.index < 0)
    return -1;
  const uint32 index = static_cast<uint32>(record.index);
  // The engine hands out the first block being fetched again and again
  // once none is free: the peer is asked for it once until it answers.
  if (!m_requested.emplace(index, request{m_bitmaps, m_requests_made}).second)
    return -1;
  // The request stored above carries the count before this step, so requests are numbered 0, 1, 2
  // in the order they go out. on_data uses that order to find the requests an answer has passed
  // over.
  ++m_requests_made;
  DataRequetstMessage message;
  message.set_task_id(task_id());
  message.set_index(index);
  async_write(message, MessageTraits<DataRequetstMessage>::kTypeId);
  return record.index;
}

// Takes the request without answering it: true means that the index is held until
// release_held_data. The cap covers an answer at each stage, so 3 queued, 2 held and 4 being read
// count as 9.
bool client::send_DataResponse(uint32 index) {
  // Each answer costs a block read: a peer that asks faster than it takes
  // the answers gets none beyond the cap.
  if (m_data_queue.size() + m_held_requests.size() + m_answers_reading >=
      kMaxQueuedAnswers)
    return false;
  root* owner = live_root();
  if (!owner || !owner->exchange())
    return false;
  // Held until the requests that came with it are taken: they are answered
  // together, runs of consecutive blocks with one read.
  m_holding_data = true;
  m_held_requests.push_back(index);
  return true;
}

void client::answer_held_requests() {
  if (m_held_requests.empty())
    return;
  std::shared_ptr<answer_reads> reads = std::make_shared<answer_reads>();
  // The swap leaves the held list empty, so requests that come while this batch is being read form
  // a batch of their own.
  reads->blocks.swap(m_held_requests);
  root* owner = live_root();
  if (!owner || !owner->exchange()) {
    for (size_t i = 0; i < reads->blocks.size(); ++i)
      log_unanswered();
    return;
  }
  // Each block is read straight into a frame whose storage a written one
  // left behind: one read, no clearing, no copy. The engine reads them
  // where a file that does not answer holds up nothing but its download.
  const size_t count = reads->blocks.size();
  reads->task_id = task_id();
  reads->room = kMaxBlockSize;
  // Both vectors get their final size before a pointer is taken, because growing frames afterwards
  // could move what into refers to.
  reads->frames.resize(count);
  reads->into.resize(count);
  for (size_t i = 0; i < count; ++i) {
    reads->frames[i] = owner->frames().take();
    // Laid out for the largest block, as the real size is known after the read;
    // FinishDataResponseFrame is given that size in answers_read.
    reads->into[i] = DataResponseFrameData(reads->task_id, reads->blocks[i],
                                           kMaxBlockSize, &reads->frames[i]);
  }
  // Being listed is what marks the batch as wanted: close empties the list, and answers_read then
  // finds the batch gone.
  m_answer_reads.push_back(reads);
  m_answers_reading += count;
  // A weak pointer, so that a slow read does not keep a finished session alive. If the session is
  // gone, the callback gives the frames' storage back to the root. The batch itself is held by the
  // callback, so its buffers outlive the read.
  boost::weak_ptr<client> weak(boost::static_pointer_cast<client>(shared_from_this()));
  owner->exchange()->read_blocks_later(reads, [weak, reads] {
    if (boost::shared_ptr<client> self = weak.lock()) {
      self->guarded("ql::nat::client::answers_read", [&] { self->answers_read(reads); });
    } else if (root* owner = live_root()) {
      for (std::vector<uint8>& frame : reads->frames)
        owner->frames().put_back(std::move(frame));
    }
  });
}

// Completes one batch. A read that gave a size is finished into a frame and queued for writing;
// the storage of the others goes back to the root, as it does for the whole batch when the session
// closed meanwhile.
void client::answers_read(const std::shared_ptr<answer_reads>& reads) {
  auto listed = std::find(m_answer_reads.begin(), m_answer_reads.end(), reads);
  const bool wanted = listed != m_answer_reads.end();
  if (wanted) {
    m_answer_reads.erase(listed);
    // The subtraction is bounded because the counter is unsigned and would wrap below 0.
    m_answers_reading -= std::min(m_answers_reading, reads->blocks.size());
  }
  root* owner = live_root();
  const bool take = wanted && !m_closed && owner;
  // Grants that come while the answers are queued are banked: they go out
  // together.
  const bool holding = m_holding_data;
  m_holding_data = true;
  try {
    for (size_t i = 0; i < reads->frames.size(); ++i) {
      // A block without an entry in sizes counts as size 0, that is, as one that could not be
      // read.
      const uint32 size = i < reads->sizes.size() ? reads->sizes[i] : 0;
      if (take && size != 0 &&
          FinishDataResponseFrame(reads->task_id, reads->blocks[i], kMaxBlockSize, size,
                                  &reads->frames[i])) {
        Packet frame;
        // The storage moves into the queued frame, and the continue below skips put_back;
        // handle_write gives it back once the frame is written.
        frame.bytes() = std::move(reads->frames[i]);
        queue_answer(std::move(frame));
        continue;
      }
      if (take)
        log_unanswered();
      if (owner)
        owner->frames().put_back(std::move(reads->frames[i]));
    }
  } catch (...) {
    m_holding_data = holding;
    throw;
  }
  m_holding_data = holding;
  // Starts the write that was held back above. A write already running needs no start, because
  // handle_write goes on with the queue.
  if (!holding && !m_writing && !m_closed && !m_data_queue.empty())
    write_banked();
}

void client::queue_answer(Packet frame) {
  async_write_encoded(std::move(frame), kDataFrameType, data_type_name());
}

void client::log_unanswered() {
  output_message("[Nat]: %s -- send_DataResponse send failed!\n",
                 "ql::nat::client::dispatch");
}

// Asks for one block at most, and for none while the task is paused. Having no free block is
// logged and does not end the session.
void client::next_request(uint64 task_id) {
  root* owner = live_root();
  if (!owner || owner->is_download_pasue(task_id))
    return;
  if (send_DataRequetst() == -1) {
    output_message("[Nat]: %s -- send DataRequetst failed, don't get free block!\n",
                   "ql::nat::client::dispatch");
  }
}

// Called after a block was taken. When bytes are not granted at once, one answer leads to one new
// request, so the requests keep pace with the budget.
void client::request_more(uint64 task_id) {
  root* owner = live_root();
  if (!m_granted_at_once || m_closed || !owner || owner->is_download_pasue(task_id)) {
    next_request(task_id);
    return;
  }
  // Unthrottled, the requests go in batches: once half of them are answered,
  // up to the limit in one write.
  if (m_requested.size() > kMaxRequestsInFlight / 2)
    return;
  // While this is set, async_write_packet queues control frames without starting a write, and
  // write_control sends them together. It has to be cleared on an exception too, or later control
  // frames would wait in the queue.
  m_holding_writes = true;
  try {
    next_request(task_id);
    while (m_requested.size() < kMaxRequestsInFlight && send_DataRequetst() != -1) {
    }
  } catch (...) {
    m_holding_writes = false;
    throw;
  }
  m_holding_writes = false;
  write_control();
}

void client::ask_again() {
  // One that has seen no bitmap has nothing to ask for; one whose requests
  // fill its window asks on as their answers come.
  if (m_closed || !m_registered || m_et_bbm.empty() ||
      m_requested.size() >= kMaxRequestsInFlight) {
    return;
  }
  root* owner = live_root();
  if (!owner || owner->is_download_pasue(task_id()))
    return;
  // Unthrottled, up to the window in one write; throttled, one more.
  m_holding_writes = true;
  try {
    // The request comes first in the condition, so a throttled session still sends one before
    // m_granted_at_once ends the loop.
    while (send_DataRequetst() != -1 && m_granted_at_once &&
           m_requested.size() < kMaxRequestsInFlight) {
    }
  } catch (...) {
    m_holding_writes = false;
    throw;
  }
  m_holding_writes = false;
  write_control();
}

// Gives blocks claimed for this peer back to the engine, so that other sources can fetch them.
// close passes true for |ended|, as the session itself stops there.
void client::return_claims(const std::vector<uint32>& blocks, bool ended) {
  root* owner = live_root();
  if (owner && owner->exchange())
    owner->exchange()->return_claims(task_id(), remote_client_id(), blocks, ended);
}

// Collects the matching requests first and hands them to the engine in one call. They leave
// m_requested before that, since an entry left there would keep this session from asking for the
// block again.
template <typename Predicate>
void client::return_lost_requests(Predicate is_lost) {
  std::vector<uint32> lost;
  for (auto it = m_requested.begin(); it != m_requested.end();) {
    if (is_lost(it->second)) {
      lost.push_back(it->first);
      it = m_requested.erase(it);
    } else {
      ++it;
    }
  }
  if (!lost.empty())
    return_claims(lost);
}

// Relies on answers coming in the order of the requests. With orders 4, 5 and 6 open, an answer to
// 6 means that 4 and 5 were passed over, and both go back.
void client::forget_lost_requests(uint64 order) {
  return_lost_requests([order](const request& asked) { return asked.order < order; });
}

void client::on_bitmap(const BBMResponseMessage& message) {
  ++m_bitmaps;
  // What stayed unanswered through a whole refresh in which no answer came
  // goes back, to be asked again if need be. While answers come (slowly,
  // when the download budget is short) the requests before them are still
  // on their way: the order of the answers tells which were lost. Bitmaps
  // say nothing of time when they come in a row: the peer sends them ahead
  // of answers that wait for this end to read, and this end reads them all
  // at the next grant.
  const bool unheard = m_timing.now() - m_last_recv >= kUnheardSeconds;
  // The count starts at the later of the request and the last answer. A request made at bitmap 3
  // stands at 1 when bitmap 4 comes and at 2 with bitmap 5, which makes it lost if the peer was
  // silent long enough. An answer taken after bitmap 4 puts that off to bitmap 6.
  return_lost_requests([this, unheard](const request& asked) {
    return unheard && m_bitmaps - std::max(asked.bitmaps, m_bitmaps_at_answer) >= 2;
  });
  // The new bitmap replaces the old one whole, and its length follows the message. An empty one
  // leaves m_et_bbm empty, which stops ask_again.
  m_et_bbm.resize(static_cast<size_t>(message.bbm_size()));
  for (int i = 0; i < message.bbm_size(); ++i)
    m_et_bbm[static_cast<size_t>(i)] = static_cast<unsigned char>(message.bbm(i) & 0xFF);
  // The dialler answers a bitmap with its own, which lets the accepting side ask for blocks as
  // well. The accepting side sends none back, or the two would trade bitmaps without end.
  if (m_accepted) {
    next_request(message.task_id());
  } else if (send_BBMResponse()) {
    next_request(message.task_id());
  }
}

void client::on_data(const DataResponseView& data) {
  // Set before the checks, so a block that is dropped below still counts as a sign of life from
  // the peer.
  m_last_recv = m_timing.now();
  // Only an answer to a request of this connection, for its own task, is
  // taken; anything else is dropped and asks for nothing more.
  auto asked = m_requested.find(data.index);
  if (data.task_id != task_id() || asked == m_requested.end())
    return;
  // Copied before the erase, which makes the iterator invalid.
  const uint64 order = asked->second.order;
  m_requested.erase(asked);
  // Moves the starting point for on_bitmap's count, so an answer renews the patience for the
  // requests still open.
  m_bitmaps_at_answer = m_bitmaps;
  forget_lost_requests(order);
  root* owner = live_root();
  if (!owner || !owner->exchange())
    return;
  // A block of the wrong size ends the session: its requests go to others.
  bool wrong_size = data.size == 0 || data.size > kMaxBlockSize;
  if (wrong_size) {
    // The request has already left m_requested, so close would not return this block; it has to be
    // given back here.
    return_claims(std::vector<uint32>{data.index});
  } else {
    wrong_size = owner->exchange()->write_block_bytes(data.task_id, data.index, data.data,
                                                      data.size, remote_client_id()) ==
                 block_write::kWrongSize;
  }
  if (wrong_size) {
    output_message("[Nat]: client[%lld] sent a block of the wrong size, close!\n",
                   static_cast<long long>(task_id()));
    close();
    return;
  }
  // The session may have been closed from within the engine's handling of the block, and must then
  // ask for nothing more.
  if (!m_closed)
    request_more(task_id());
}

// Dispatch ------------------------------------------------------------------------

bool client::dispatch(const Packet& packet) {
  // The type byte is at offset 5 of the header. Block frames leave here before the factory is
  // used, which spares building a message around their data.
  const uint8 type = packet.bytes()[5];
  if (type == kDataFrameType)
    return dispatch_data(packet);
  // A type for which the factory makes no PDU closes the session. One that it makes but that has
  // no case below is ignored, and reading goes on.
  P2SPMsg* pdu = m_env.factory->Create(type, shared_from_this(), &packet);
  if (!pdu) {
    output_message("[Nat]: client P2SPFactory::Create packet[type:%d] error!\n", type);
    close();
    return false;
  }
  pdu_release release(pdu);
  if (type == 13)
    output_message("[Nat]: client recv [%s]\n", pdu->GetTypeName().c_str());
  bool keep = true;
  // Before the handshake a session takes nothing but the handshake (and the
  // probe's answer); a second handshake is ignored.
  const bool before_handshake = !m_registered;
  switch (type) {
    case 10:
      if (m_accepted && before_handshake && m_peer_task_id == 0)
        on_handshake_request(*message_of<PeerConnectHandShakeRequestMessage>(pdu), &keep);
      break;
    case 11:
      if (!m_accepted && before_handshake && !m_closed)
        on_handshake_response(*message_of<PeerConnectHandShakeResponseMessage>(pdu));
      break;
    case 17:
      on_public_port(*message_of<PublicPortResponseMessage>(pdu));
      break;
    default:
      if (before_handshake)
        break;
      // Reached by registered sessions alone, so these handlers can rely on a task and a peer that
      // the handshake has set.
      switch (type) {
        case 4:
          send_PeerListResponse();
          break;
        case 5:
          on_peer_list(*message_of<PeerListResponseMessage>(pdu));
          break;
        case 8:
          on_nat_to_peer_request(*message_of<NatToPeerRequestMessage>(pdu));
          break;
        case 9: {
          const NatToPeerResponseMessage& response =
              *message_of<NatToPeerResponseMessage>(pdu);
          output_message(response.error() != 0
                             ? "[NatTunnel]: %s -- Destination Client trans "
                               "NatToPeerMessage Failed!\n"
                             : "[NatTunnel]: %s -- Destination Client trans "
                               "NatToPeerMessage Success!\n",
                         "ql::nat::client::dispatch");
          // The root sees the PDU while |release| still holds it; it is released when dispatch
          // returns.
          if (root* owner = live_root())
            owner->on_message(9, pdu);
          break;
        }
        case 12:
          send_BBMResponse();
          break;
        case 13:
          on_bitmap(*message_of<BBMResponseMessage>(pdu));
          break;
        case 14:
          // false means that the cap is reached or there is no engine. The request is then dropped
          // with a log line, and the session stays open.
          if (!send_DataResponse(message_of<DataRequetstMessage>(pdu)->index()))
            log_unanswered();
          break;
        default:
          break;
      }
  }
  if (!keep)
    release_held_data();
  // true lets the caller read the next frame. m_closed is tested as well, since a handler may have
  // closed the session without touching |keep|.
  return keep && !m_closed;
}

// |data| points into the packet instead of owning a copy, so on_data has to be done with the bytes
// before the buffer takes the next frame. A malformed block frame closes the session; one that
// comes before the handshake is just dropped.
bool client::dispatch_data(const Packet& packet) {
  // Decoded where it lies: the block goes from this frame to the file.
  DataResponseView data;
  if (!packet.valid() ||
      !DecodeDataResponseBody(packet.body(), packet.body_size(), &data)) {
    output_message("[Nat]: client P2SPFactory::Create packet[type:%d] error!\n",
                   kDataFrameType);
    close();
    return false;
  }
  output_message("[Nat]: client recv [%s]\n", data_type_name().c_str());
  // Before the handshake a session takes nothing but the handshake.
  if (m_registered)
    on_data(data);
  return !m_closed;
}

// Throttled reading -------------------------------------------------------------

uint32 client::max_body_size(uint8 type) const {
  // The limit is checked before the body is read, and so bounds the buffer a header can ask for.
  if (type == kDataFrameType)
    return kMaxDataFrameBody;
  if (type == MessageTraits<BBMResponseMessage>::kTypeId && m_registered) {
    // A bitmap holds one element (at most 6 bytes) per block of the task.
    root* owner = live_root();
    bbm_record record;
    record.task_id = task_id();
    if (owner && owner->exchange())
      owner->exchange()->get_bbm(record);
    // A task of 100000 blocks allows 100000 * 6 + 32 = 600032 bytes, or the control limit if that
    // is larger. Before the handshake a bitmap has just the control limit.
    return std::max<uint32>(kMaxControlFrameBody,
                            static_cast<uint32>(record.bbm.size()) * 6 + 32);
  }
  return kMaxControlFrameBody;
}

void client::handle_read_header(const boost::system::error_code& error, size_t bytes) {
  if (error) {
    close();
    output_message("[Nat]: client function[%s] error[%s]!\n",
                   "ql::nat::client::handle_read_header", error.message().c_str());
    return;
  }
  const FrameHeader header = ReadFrameHeader(m_read_buffer.bytes().data());
  // A length below the header's size wraps here: one byte too short gives 4294967295, which the
  // limits below refuse. A frame without a body is refused by the comparison for equality.
  const uint32 body = header.length - static_cast<uint32>(kFrameHeaderSize);
  if (header.length == kFrameHeaderSize || body > kMaxPeerFrameBodySize ||
      body > max_body_size(header.type)) {
    close();
    return;
  }
  m_body_received = 0;
  // Control frames are read at once and in full, so a spent download budget does not delay them.
  if (header.type != kDataFrameType) {
    read_body(body);
    return;
  }
  root* owner = live_root();
  if (!owner) {
    close();
    return;
  }
  // A grant that comes within the request starts the body's read in it.
  m_granted_at_once = false;
  // OnDownloadQuota can run inside the call below; read_body then sees this flag and records that
  // the bytes came at once. A grant that comes later finds it cleared.
  m_requesting_grant = true;
  owner->request_download_bytes(this, body);
  m_requesting_grant = false;
  // Under a limit the budget of a second may hold a frame or two, not the
  // answers to a batch of requests: those would wait for it in the socket
  // and for other sources too.
  if (m_granted_at_once && owner->exchange() && owner->exchange()->download_limited())
    m_granted_at_once = false;
}

// Reads as much of the current body as |size| allows and returns what the frame did not need. With
// a body of 1000 bytes, 300 of them received, and a grant of 900, it reads 700 and returns 200.
unsigned client::read_body(unsigned size) {
  // Zero bytes end the session, which is why handle_read_body tests the bank before it spends it.
  if (size == 0) {
    close();
    return 0;
  }
  // One read at a time: bytes granted during a read are banked, and handle_read_body uses them for
  // the next part.
  if (m_reading) {
    m_download_bank += size;
    return size;
  }
  const uint32 length = ReadFrameHeader(m_read_buffer.bytes().data()).length;
  const uint32 missing = length - static_cast<uint32>(kFrameHeaderSize) - m_body_received;
  const uint32 now = std::min<uint32>(size, missing);
  if (now == 0)
    return size;
  m_reading = true;
  // Happens with the first part of a body; the resize keeps the header, which is read again for
  // the later parts. It may move the storage, so the target address is taken after it.
  if (m_read_buffer.bytes().size() != length)
    m_read_buffer.bytes().resize(length);
  unsigned char* at = m_read_buffer.bytes().data() + kFrameHeaderSize + m_body_received;
  if (m_requesting_grant)
    m_granted_at_once = true;
  // The frame's end reads ahead into the frames after it; a part of the body
  // (as much as was granted) reads only that. Block data is read as bytes
  // are granted, from inside the grant: it never completes there.
  const bool throttled =
      ReadFrameHeader(m_read_buffer.bytes().data()).type == kDataFrameType;
  read_into(at, now, now == missing, !throttled, "ql::nat::client::handle_read_body",
            [this](const boost::system::error_code& error, size_t bytes) {
              handle_read_body(error, bytes);
            });
  return size - now;
}

void client::OnDownloadQuota(unsigned bytes) {
  if (m_closed)
    return;
  read_body(bytes);
}

void client::handle_read_body(const boost::system::error_code& error, size_t bytes) {
  m_reading = false;
  if (error) {
    output_message("[Nat]: client function[%s] error[%s]!\n",
                   "ql::nat::client::handle_read_body", error.message().c_str());
    close();
    return;
  }
  const FrameHeader header = ReadFrameHeader(m_read_buffer.bytes().data());
  if (header.type == kDataFrameType) {
    if (root* owner = live_root())
      owner->add_download_bytes(task_id(), static_cast<unsigned>(bytes));
  }
  m_body_received += static_cast<uint32>(bytes);
  const uint32 body = header.length - static_cast<uint32>(kFrameHeaderSize);
  // The body is incomplete, so the bank pays for the next part. With 500 bytes to go, a bank of
  // 800 reads 500 and keeps 300, while a bank of 200 reads 200. An empty bank starts nothing, and
  // the next OnDownloadQuota continues the frame.
  if (m_body_received < body) {
    const uint32 missing = body - m_body_received;
    if (m_download_bank < missing) {
      if (m_download_bank != 0) {
        const uint32 banked = m_download_bank;
        m_download_bank = 0;
        read_body(banked);
      }
    } else {
      m_download_bank -= missing;
      read_body(missing);
    }
    return;
  }
  // The next read starts after dispatch, because both use m_read_buffer and a block is handled
  // where it lies in it.
  if (dispatch(m_read_buffer))
    start_read();
}

// Throttled writing -------------------------------------------------------------

bool client::has_room_for(size_t bytes) const {
  // An empty queue takes a frame of whatever size, so a single one above kMaxQueuedBytes, such as
  // a long bitmap, can still be sent. Block frames are not counted here; the cap in
  // send_DataResponse bounds those.
  if (m_write_queue.empty())
    return true;
  if (m_write_queue.size() >= kMaxQueuedFrames)
    return false;
  size_t queued = 0;
  for (const std::unique_ptr<SendPacket>& frame : m_write_queue)
    queued += frame->packet.size();
  return queued + bytes <= kMaxQueuedBytes;
}

void client::async_write_packet(SendPacket* packet) {
  // The raw pointer is owned from the first line on, so the early returns below free the frame.
  std::unique_ptr<SendPacket> owned(packet);
  if (m_closed)
    return;
  if (owned->packet.size() <= kFrameHeaderSize) {
    output_message("[Nat]: client drops a frame that could not be encoded\n");
    return;
  }
  if (owned->packet.bytes()[5] == kDataFrameType) {
    const unsigned size = static_cast<unsigned>(owned->packet.size());
    // Queued before the bytes are requested: the grant may come inside that call, and
    // OnUploadQuota ignores one that finds the queue empty.
    m_data_queue.push_back(std::move(owned));
    if (root* owner = live_root())
      owner->request_send_bytes(this, size);
    return;
  }
  // A peer that does not read would let this queue grow without bound, so the session ends
  // instead. relay_request makes the same test beforehand to avoid this close.
  if (!has_room_for(owned->packet.size())) {
    output_message("[Nat]: client[%lld] does not take what it asks for, close!\n",
                   static_cast<long long>(task_id()));
    close();
    return;
  }
  m_write_queue.push_back(std::move(owned));
  if (!m_holding_writes)
    write_control();
}

void client::write_control() {
  // A block frame half sent goes on first: frames never interleave.
  const bool data_in_progress = !m_data_queue.empty() && m_data_queue.front()->sent != 0;
  // If a write is running or a block frame is half sent, the control frames stay queued, and
  // handle_write sends them when that frame is complete.
  if (!m_writing && !data_in_progress && !m_write_queue.empty())
    write_front();
}

// Returns the bytes that no frame could use. With 400 of 1000 bytes of the first frame sent and a
// second frame of 1000, 900 bytes write 600 and 300 and return 0, while 2000 bytes write 600 and
// 1000 and return 400. No other write may be running.
unsigned client::write_data(unsigned bytes) {
  // The frames |bytes| reach, from the front on, go out in one gather write:
  // those it covers whole, and the first one it does not as far as it goes.
  // Entries left over stay empty and write nothing.
  std::array<boost::asio::const_buffer, kMaxDataFramesPerWrite> buffers;
  size_t count = 0;
  for (const std::unique_ptr<SendPacket>& frame : m_data_queue) {
    if (bytes == 0 || count == buffers.size())
      break;
    const uint32 unsent = static_cast<uint32>(frame->packet.size()) - frame->sent;
    const uint32 now = std::min<uint32>(bytes, unsent);
    buffers[count++] =
        boost::asio::buffer(frame->packet.bytes().data() + frame->sent, now);
    bytes -= now;
    if (now < unsent)
      break;
  }
  if (count == 0)
    return bytes;
  m_writing = true;
  boost::shared_ptr<client> self = boost::static_pointer_cast<client>(shared_from_this());
  // The buffers point into the queued frames, which therefore have to stay in the queue until
  // handle_write. Each frame is a heap object of its own, so adding to the queue does not move its
  // bytes. |sent| is advanced on completion, not here.
  boost::asio::async_write(
      m_socket, buffers, [self](const boost::system::error_code& error, size_t written) {
        self->guarded("ql::nat::client::handle_write",
                      [&] { self->handle_write(error, written, kDataFrameType); });
      });
  return bytes;
}

void client::OnUploadQuota(unsigned bytes) {
  // With no block frame waiting, a grant is dropped and not banked for a later one.
  if (m_data_queue.empty() || m_closed)
    return;
  // Two writes at once could mix their frames, so bytes that come during a write or while answers
  // are collected are banked for write_banked or handle_write.
  if (m_writing || m_holding_data) {
    m_upload_bank += bytes;
    return;
  }
  write_data(bytes);
}

void client::read_loop_ended() {
  release_held_data();
}

void client::release_held_data() {
  if (!m_holding_data)
    return;
  // Their grants are banked while the answers are queued.
  answer_held_requests();
  m_holding_data = false;
  // Sends what was queued and granted during the hold. Answers whose blocks are still being read
  // are sent by answers_read.
  if (!m_writing && !m_closed && !m_data_queue.empty())
    write_banked();
}

// Spends the bank on the queued block frames and puts the rest back: a bank of 1500 with 1200
// bytes unsent leaves 300. An empty bank starts no write, and the frames wait for the next grant.
void client::write_banked() {
  const unsigned banked = m_upload_bank;
  m_upload_bank = 0;
  m_upload_bank += write_data(banked);
}

// Continues the output after a write. A half-sent block frame comes first, then the control
// frames, then whole block frames as far as the bank reaches. |type| tells which of the two queues
// the finished write came from.
void client::handle_write(const boost::system::error_code& error,
                          size_t bytes,
                          unsigned type) {
  m_writing = false;
  if (error) {
    close();
    output_message("[Nat]: client function[%s] error[%s]!\n",
                   "ql::nat::client::handle_write", error.message().c_str());
    return;
  }
  if (type == kDataFrameType) {
    if (m_data_queue.empty())
      return;
    root* owner = live_root();
    if (owner)
      owner->add_upload_bytes(task_id(), static_cast<unsigned>(bytes));
    // The bytes written complete the frames at the front, the last perhaps
    // in part; the storage of a complete one serves the next answer.
    size_t left = bytes;
    // If 900 bytes were written with 600 left of the first frame and 1000 in the second, the first
    // frame is complete and leaves the queue, and the second stays with 300 sent.
    while (left != 0 && !m_data_queue.empty()) {
      SendPacket* front = m_data_queue.front().get();
      const uint32 unsent = static_cast<uint32>(front->packet.size()) - front->sent;
      const uint32 now = static_cast<uint32>(std::min<size_t>(left, unsent));
      front->sent += now;
      left -= now;
      if (now < unsent)
        break;
      std::unique_ptr<SendPacket> written = std::move(m_data_queue.front());
      m_data_queue.pop_front();
      if (owner)
        owner->frames().put_back(std::move(written->packet.bytes()));
    }
    if (!m_data_queue.empty() && m_data_queue.front()->sent != 0) {
      SendPacket* front = m_data_queue.front().get();
      // Takes no more from the bank than this frame still needs: 700 bytes unsent and a bank of
      // 500 write 500. With an empty bank the frame waits for the next grant, and the control
      // frames wait behind it.
      const uint32 now = std::min<uint32>(
          static_cast<uint32>(front->packet.size()) - front->sent, m_upload_bank);
      if (now != 0) {
        m_upload_bank -= now;
        write_data(now);
      }
      return;
    }
  } else {
    pop_written_frames();
  }
  if (m_write_queue.empty()) {
    if (m_data_queue.empty())
      return;
    // What was granted meanwhile sends the frames it covers together.
    write_banked();
    return;
  }
  // Control frames go ahead of block frames that have not been started. Their completion comes
  // back to this handler, which turns to the blocks once no control frame is left.
  write_front();
}

}  // namespace nat
}  // namespace ql
