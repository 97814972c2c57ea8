// ql::nat::client: one TCP session with another client of the same task.
// Made by a task's peer manager for an outgoing connection and by the
// listening server for an accepted one; after the handshake both ends swap
// peer lists and block bitmaps and fetch 32 KiB blocks from each other,
// reading block data only as the engine grants download bytes and sending it
// only as it grants upload bytes. A client whose direct connect failed may
// be reused as a probe that asks a tunnel server for its public port.
//
// Owned by boost::shared_ptr (every pending operation holds one); the root
// and the task's registry hold plain pointers that the client removes before
// it goes. Engine I/O thread only.
#ifndef NAT_CLIENT_H_
#define NAT_CLIENT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "engine/throttleable.h"
#include "nat/connection.h"
#include "nat/download.h"
#include "p2p/protocol/data_response_frame.h"
#include "p2p/protocol/peer_messages.h"

namespace ql {
namespace nat {

class root;

class client : public connection,
               public peer_session,
               public IDownloadThrottleable,
               public IUploadThrottleable {
 public:
  // Largest body of a block-data frame: a block and its message fields.
  static constexpr uint32 kMaxDataFrameBody = 32816;
  // Largest block a data message may carry.
  static constexpr uint32 kMaxBlockSize = 32768;
  // Block answers held, being read or queued for sending at most; requests
  // beyond get no answer.
  static constexpr size_t kMaxQueuedAnswers = 32;
  // Other frames (bitmaps, peer lists, relayed requests and their answers,
  // requests) queued for sending at most, in count and in bytes. A peer that
  // keeps asking and does not read what it asked for is closed there. One
  // frame is always taken into an empty queue, however large (the bitmap of
  // a large file).
  static constexpr size_t kMaxQueuedFrames = 64;
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
  // Requests kept in flight while download bytes are granted at once (no
  // download limit), asked again in one batch once half of them are
  // answered; otherwise each received block asks for one more. A megabyte
  // in flight keeps a session moving while either end waits for a
  // processor; it stays within what a serving session answers.
  static constexpr size_t kMaxRequestsInFlight = 32;
  static_assert(kMaxRequestsInFlight <= kMaxQueuedAnswers,
                "requests beyond the serving side's answer queue go unanswered");
  // Block-data frames written together at most (one gather write): the
  // answers to a batch of requests.
  static constexpr size_t kMaxDataFramesPerWrite = kMaxRequestsInFlight / 2;
  // Requests are taken as lost through bitmap refreshes only after this
  // many seconds without an answer.
  static constexpr int64 kUnheardSeconds = 2;

  // |owner| is the live root; |accepted| for a connection that the listening
  // server accepted (its task comes with the handshake).
  client(root* owner, bool accepted, uint64 task_id);
  ~client() override;

  // After the connect or accept completed; |retain| false closes at once.
  // An outgoing client takes |*task_id| and sends its handshake.
  void start(bool retain, const uint64* task_id);
  void close() override;
  bool dispatch(const Packet& packet) override;

  // The public-port probe to a tunnel server on behalf of |target|.
  void connect_tunnel(const PeerEntry& target);
  void handle_connect_tunnel(const boost::system::error_code& error);
  // Asks the peer to pass a traversal request on to |target|.
  void trans_nat2peer(const PeerEntry& target, uint16 public_port) override;
  // Queues a traversal request that another session relays through this
  // one; false, with nothing queued, when the queue has no room for it.
  bool relay_request(const NatToPeerRequestMessage& request) override;

  void send_HandShakeRequest(const uint64* task_id);
  void send_HandShakeResponse();
  void send_PeerListRequest();
  void send_PeerListResponse();
  void send_BBMRequest() override;
  bool send_BBMResponse();
  // Asks the peer for the block the engine picks; -1 when there is none or
  // when that block is asked of this peer already: one request for a block
  // at a time.
  int send_DataRequetst();
  // Blocks of the task became claimable again: a session with room for more
  // requests in flight asks for them, also while others are outstanding.
  void ask_again() override;
  // Holds a request for block |index| until the requests that came with it
  // are taken, then answered together; false when it gets no answer.
  bool send_DataResponse(uint32 index);

  // The task this connection serves: the one the peer named for an accepted
  // client, the own one otherwise.
  uint64 task_id() const { return m_accepted ? m_peer_task_id : m_task_id; }
  uint64 remote_client_id() const override { return m_peer.client_id(); }
  bool registered() const { return m_registered; }
  bool accepted() const { return m_accepted; }
  bool closed() const { return m_closed; }
  bool dialled_here() const override { return !m_accepted; }
  bool live() const override { return !m_closed && m_socket.is_open(); }
  int64 last_recv() const override { return m_last_recv; }
  int64 created() const { return m_created; }
  const PeerEntry& dial_peer() const { return m_dial_peer; }
  // What the tunnel server answered to the probe (0 before).
  uint32 public_ip() const { return m_public_ip; }
  uint16 public_port() const { return m_public_port; }
  void set_dial_peer(const PeerEntry& peer) { m_dial_peer = peer; }

  // Frame reading and writing, throttled for block data.
  void handle_read_header(const boost::system::error_code& error, size_t bytes) override;
  void handle_read_body(const boost::system::error_code& error, size_t bytes) override;
  unsigned read_body(unsigned size) override;
  void async_write_packet(SendPacket* packet) override;
  void handle_write(const boost::system::error_code& error,
                    size_t bytes,
                    unsigned type) override;
  void OnDownloadQuota(unsigned bytes) override;
  void OnUploadQuota(unsigned bytes) override;

 protected:
  uint32 max_body_size(uint8 type) const override;

 private:
  // The root while it exists, else null.
  static root* live_root();
  PeerEntry own_entry() const;
  void arm_check_timer();
  void handle_check(const boost::system::error_code& error);
  void handle_probe_timeout(const boost::system::error_code& error);
  // Writes the next |bytes| unsent bytes of the block-data frames, from the
  // front on, up to kMaxDataFramesPerWrite frames in one gather write; the
  // bytes it could not use.
  unsigned write_data(unsigned bytes);
  // Writes as much as the banked upload bytes cover, banking what is left.
  void write_banked();
  // Writes the queued control frames when nothing else is being written.
  void write_control();
  // The answers held while a batch of requests was taken go out together.
  void read_loop_ended() override;
  // Answers the held requests and writes what was granted for them.
  void release_held_data();
  // Has the held requests' blocks read into frames, off the I/O thread
  // (ExchangeInterface::read_blocks_later); answers_read queues them.
  void answer_held_requests();
  struct answer_reads;
  // The blocks of |reads| were read: those read are answered, in the order
  // asked, unless the session ended meanwhile; the others are logged as
  // unanswered.
  void answers_read(const std::shared_ptr<answer_reads>& reads);
  void queue_answer(Packet frame);
  // Logs a request that gets no answer.
  void log_unanswered();
  void next_request(uint64 task_id);
  // After an answer: one more request, or, unthrottled, a batch up to the
  // limit once half of those in flight are answered.
  void request_more(uint64 task_id);
  // The control queue takes |bytes| more within its bounds.
  bool has_room_for(size_t bytes) const;
  // Hands |blocks| back to the engine: this session will not deliver them;
  // |ended|: it fetches nothing more.
  void return_claims(const std::vector<uint32>& blocks, bool ended = false);
  // Requests made before the answered |order| are taken as lost.
  void forget_lost_requests(uint64 order);
  // The requests |is_lost| picks are forgotten and their blocks handed back.
  template <typename Predicate>
  void return_lost_requests(Predicate is_lost);

  void on_handshake_request(const PeerConnectHandShakeRequestMessage& message,
                            bool* keep);
  void on_handshake_response(const PeerConnectHandShakeResponseMessage& message);
  void on_peer_list(const PeerListResponseMessage& message);
  void on_nat_to_peer_request(const NatToPeerRequestMessage& message);
  void on_public_port(const PublicPortResponseMessage& message);
  void on_bitmap(const BBMResponseMessage& message);
  // A block frame, decoded where it lies.
  bool dispatch_data(const Packet& packet);
  void on_data(const DataResponseView& data);

  uint32 m_public_ip;
  uint16 m_public_port;
  bool m_closed;
  boost::asio::steady_timer m_check_timer;
  boost::asio::steady_timer m_probe_timer;
  bool m_accepted;
  bool m_registered;
  PeerEntry m_dial_peer;
  PeerEntry m_traversal_peer;
  uint64 m_task_id;
  uint64 m_peer_task_id;
  std::vector<unsigned char> m_et_bbm;
  PeerEntry m_peer;
  int64 m_last_recv;
  int64 m_created;
  uint32 m_body_received;
  uint32 m_download_bank;
  uint32 m_upload_bank;
  uint32 m_seq;
  // A block asked of the peer and not answered yet.
  struct request {
    // Bitmaps received when it was asked.
    uint32 bitmaps;
    // Its place among the requests of this session.
    uint64 order;
  };
  // Blocks asked of the peer and not answered yet; an answer for any other
  // block is dropped. A request still unanswered when the second bitmap
  // after it, and after the last answer, arrives kUnheardSeconds or more
  // after the last answer (a whole refresh without an answer), or when a
  // request made after it is answered (peers answer in order), is taken as
  // lost: its block goes back to the engine and may be asked again. When
  // the session ends, the blocks of its requests go back.
  std::map<uint32, request> m_requested;
  uint64 m_requests_made;
  // Bitmaps received from the peer, and their count when the last answer
  // came.
  uint32 m_bitmaps;
  uint32 m_bitmaps_at_answer;
  // The last block frame's download bytes were granted at once, with no
  // download limit set.
  bool m_granted_at_once;
  // Set while the client asks the root for a block frame's download bytes.
  bool m_requesting_grant;
  // Set while control frames are queued to go out in one write.
  bool m_holding_writes;
  // Set while the requests that came together are taken: they are held,
  // then answered together, and the bytes granted for the answers wait
  // until the last of them is queued.
  bool m_holding_data;
  std::vector<uint32> m_held_requests;
  // Block reads under way for answers, and the blocks they hold; a close
  // drops them (the reads not made yet are not made).
  std::vector<std::shared_ptr<answer_reads>> m_answer_reads;
  size_t m_answers_reading;
  // Set while the client counts in the root's accepted or outgoing count.
  bool m_counted;
  // Peer lists the peer may still send: one for each list asked of it, and
  // on the accepting side the one the dialler sends after the handshake.
  uint32 m_peer_lists_expected;
  const durations m_timing;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_CLIENT_H_
