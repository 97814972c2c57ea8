// ql::nat::root: the single object through which the engine runs the peer
// network. It keeps this client's state (local_peer), logs in to rendezvous
// servers from a repeating step, keeps one download per task the engine hands
// over and routes to it everything that concerns that task, counts the
// bandwidth requests of peer sessions, and is the peer network's only door to
// the engine (ExchangeInterface): log lines, bandwidth, byte counts.
//
// The engine creates it and calls start on its I/O thread; at stop it calls
// stop, polls downloads_deleted until every peer object has let go, calls
// release and deletes it after the I/O thread has ended. Everything runs on
// the engine's I/O thread, but output_message (any thread); the trace-route
// workers reach set_peer_list only by posting to the I/O service.
#ifndef NAT_ROOT_H_
#define NAT_ROOT_H_

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "base/threading/thread_checker.h"
#include "engine/peer_task_operations.h"
#include "engine/throttleable.h"
#include "nat/cis.h"
#include "nat/connection.h"
#include "nat/download.h"
#include "nat/frame_pool.h"
#include "nat/local_peer.h"
#include "nat/nat_log.h"
#include "nat/singleton.h"
#include "nat/tracert.h"
#include "p2p/exchange_interface.h"
#include "p2p/protocol/peer_messages.h"

namespace ql {
namespace nat {

class server;

class root : public Singleton<root>,
             public IDownloadThrottleable,
             public IUploadThrottleable,
             public PeerTaskOperations,
             public cis_delegate,
             public log_sink {
 public:
  typedef boost::function<void(const boost::asio::ip::address_v4&, int)>
      public_address_callback;

  root(boost::asio::io_service& io_service,
       ExchangeInterface* exchange,
       public_address_callback on_public_address,
       const durations& timing = durations());
  ~root();

  void start();
  void stop();
  // Replaces the rendezvous and tunnel server lists of the started root; the
  // next login attempt takes its server from the new list.
  void set_server_lists(const std::vector<P2SPServerParam>& cis,
                        const std::vector<P2SPServerParam>& tunnel);
  bool downloads_deleted();
  void release();

  // The engine's task operations.
  void add_download(uint64 task_id) override;
  void remove_download(uint64 task_id) override;
  void pause_download(uint64 task_id) override;
  void resume_download(uint64 task_id) override;
  void blocks_returned(uint64 task_id) override;
  void peer_given_up(uint64 task_id, uint64 client_id) override;
  // True for a task that is not registered.
  bool is_download_pasue(const uint64& task_id);
  // A removed download's deletion is complete.
  void remove_impl(const uint64& task_id);

  // Routing by task id; false (or 0) for a task that is not registered.
  void get_download_list(std::vector<uint64>& out) override;
  bool add_peer(const uint64& task_id, const PeerEntry& entry);
  bool set_peer_list(const uint64& task_id, const std::deque<PeerEntry>& peers);
  unsigned get_peer_list(const uint64& task_id, std::deque<PeerEntry>& out);
  // Registers a session after its handshake; one of a task that is not
  // registered is closed.
  void add_client(const uint64& task_id, peer_session* session);
  void remove_client(const uint64& task_id, peer_session* session);
  bool add_client_peer(const uint64& task_id, uint64 reporter_id, const PeerEntry& entry);
  // The registered session of peer |client_id| in task |task_id|, or null.
  peer_session* find_client(const uint64& task_id, uint64 client_id) const;
  // A stage of a traversal, reported to the engine.
  void report_nat_to_peer(uint64 client_id, uint64 task_id, bool behind_nat, int stage);
  bool relay_nat_to_peer(const uint64& task_id,
                         const PeerEntry& target,
                         uint16 local_port,
                         uint16 public_port);

  // Rendezvous answers (cis_delegate).
  void on_message(unsigned type, P2SPMsg* pdu) override;

  // The engine door for peer sessions: bandwidth requests are counted per
  // requester until it forgets them (when it is destroyed).
  void request_download_bytes(IDownloadThrottleable* requester, unsigned bytes);
  void request_send_bytes(IUploadThrottleable* requester, unsigned bytes);
  void cancel_request_download_bytes(IDownloadThrottleable* requester);
  void cancel_request_send_bytes(IUploadThrottleable* requester);
  void forget_download_requests(IDownloadThrottleable* requester);
  void forget_send_requests(IUploadThrottleable* requester);
  void add_download_bytes(const uint64& task_id, unsigned bytes);
  void add_upload_bytes(const uint64& task_id, unsigned bytes);

  // A log line, formatted printf-style, to the engine; any thread.
  void output_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void write_log(const char* text) override;

  // The root never asks bandwidth for itself.
  void OnDownloadQuota(unsigned bytes) override {}
  void OnUploadQuota(unsigned bytes) override {}

  boost::asio::io_service& io_service() { return io_service_; }
  const connection_env& env() const { return env_; }
  const durations& timing() const { return timing_; }
  local_peer& peer() { return the_local_peer(); }
  const boost::shared_ptr<cis>& rendezvous() const { return cis_; }
  ExchangeInterface* exchange() const { return exchange_; }
  // Storage of written block-data frames for the sessions' next ones.
  frame_pool& frames() { return frames_; }
  // The listening server, made at the first successful login.
  const boost::shared_ptr<server>& listener() const { return server_; }
  size_t download_count() const { return downloads_.size(); }
  // How the trace-route workers of tasks added from now on probe (tests
  // give a scripted ICMP transport).
  const tracert::options& trace_options() const { return trace_options_; }
  void set_trace_options(const tracert::options& settings) { trace_options_ = settings; }
  // The download of |task_id|, or null.
  download* find(const uint64& task_id) const;

 private:
  void arm_timer();
  void handle_timer(const boost::system::error_code& error);
  // The step's work, apart from re-arming.
  void step();
  void on_login_response(const LoginCisResponseMessage& response);
  // Listens on the login connection's local address: a new server at the
  // first login, the same one moved after later ones.
  void listen_after_login();
  // Tests: the address a new task dials, from kTestDialVariable.
  void read_test_dial();
  bool is_own(uint64 client_id) const { return client_id == the_local_peer().client_id; }

  std::map<uint64, std::unique_ptr<download>> downloads_;
  bool stopping_;
  boost::asio::io_service& io_service_;
  boost::shared_ptr<boost::asio::steady_timer> timer_;
  boost::shared_ptr<cis> cis_;
  ExchangeInterface* exchange_;
  std::map<uint64, download*> removed_;
  bool address_reported_;
  public_address_callback on_public_address_;
  std::map<IDownloadThrottleable*, int> download_requests_;
  std::map<IUploadThrottleable*, int> send_requests_;
  boost::shared_ptr<server> server_;
  bool has_test_dial_;
  boost::asio::ip::tcp::endpoint test_dial_;

  const durations timing_;
  // The peer message registry that every connection of the peer network
  // builds its PDUs from.
  P2SPFactory factory_;
  std::unique_ptr<PeerMessageCreators> creators_;
  connection_env env_;
  frame_pool frames_;
  tracert::options trace_options_;
  base::ThreadChecker thread_checker_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_ROOT_H_
