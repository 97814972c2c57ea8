/*
 * Connects the engine to the peer network on one I/O thread. A repeating timer drives the work: a
 * step tries to log in until that succeeds, and from then on ticks the rendezvous connection and
 * the downloads that are not paused. Calls about a task find its download by id and pass the work
 * on. A login answer fills the shared local_peer and opens or moves the listening server. Shutdown
 * is gradual: stop cancels, pending completions then drop their shared pointers, and release may
 * follow once downloads_deleted returns true.
 */
#include "nat/root.h"

#include <malloc.h>
#include <stdarg.h>
#include <stdlib.h>

#include <chrono>

#include <google/protobuf/stubs/common.h>

#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "nat/server.h"

namespace ql {
namespace nat {

namespace {

// Goes into both slots of session_limits, and server::handle_accept compares with their sum, so
// accepted connections are retained while fewer than 200 are counted.
const int kSessionLimit = 100;
// Written block-data frames kept for reuse at most: a seeder's sessions keep
// a few requests each in flight (4 MiB).
const size_t kMaxSpareFrames = 128;

}  // namespace

// The exchange may be null; calls to it are then skipped. creators_ is built from factory_, so
// factory_ has to stay declared before it in the class.
root::root(boost::asio::io_service& io_service,
           ExchangeInterface* exchange,
           public_address_callback on_public_address,
           const durations& timing)
    : stopping_(false),
      io_service_(io_service),
      timer_(new boost::asio::steady_timer(io_service)),
      exchange_(exchange),
      address_reported_(false),
      on_public_address_(on_public_address),
      has_test_dial_(false),
      timing_(timing),
      creators_(RegisterPeerMessages(&factory_)),
      frames_(kMaxSpareFrames) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  env_.factory = &factory_;
  env_.log = this;
}

// Members die in reverse order of declaration, which would destroy frames_, env_ and factory_
// before the server, the rendezvous connection and the downloads. Dropping these here keeps the
// shared parts alive for as long as their users.
root::~root() {
  server_.reset();
  cis_.reset();
  timer_.reset();
  downloads_.clear();
}

void root::start() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A root starts from a clean state, also when an engine started earlier in
  // this process left its lists behind.
  local_peer& peer = the_local_peer();
  peer = local_peer();
  peer.session_limits[0] = peer.session_limits[1] = kSessionLimit;
  peer.accepted_count = peer.outgoing_count = 0;

  peer_config config;
  if (exchange_)
    exchange_->get_config(config);
  peer.client_id = config.client_id;
  peer.version = kProtocolVersion;
  peer.public_port = 0;
  peer.public_ip = 0;
  peer.cis_list.insert(peer.cis_list.end(), config.cis_list.begin(),
                       config.cis_list.end());
  peer.tunnel_list.insert(peer.tunnel_list.end(), config.tunnel_list.begin(),
                          config.tunnel_list.end());

  // The order counts: cis gets a pointer to the peer state filled in above, and step uses cis_
  // without a null test, so it must exist before the timer is armed.
  cis_.reset(new cis(io_service_, env_, &peer, this, timing_));
  read_test_dial();
  arm_timer();
  output_message("[Nat]: root id[%lld] start ...\n",
                 static_cast<long long>(peer.client_id));
}

void root::set_server_lists(const std::vector<P2SPServerParam>& cis,
                            const std::vector<P2SPServerParam>& tunnel) {
  local_peer& peer = the_local_peer();
  peer.cis_list = cis;
  peer.tunnel_list = tunnel;
  output_message("[Nat]: server lists now %u cis, %u tunnel\n",
                 static_cast<unsigned>(cis.size()), static_cast<unsigned>(tunnel.size()));
}

// Arms a single wait; the repetition comes from handle_timer arming again. The handler holds a
// copy of timer_, so the use_count is 2 while a wait is pending, which is how downloads_deleted
// notices it. The handler also uses the raw this pointer, so the root must not be deleted while it
// can still run.
void root::arm_timer() {
  boost::system::error_code error;
  timer_->expires_from_now(timing_.tick, error);
  if (error)
    throw boost::system::system_error(error, "expires_from_now");
  boost::shared_ptr<boost::asio::steady_timer> timer = timer_;
  timer_->async_wait(
      [this, timer](const boost::system::error_code& error) { handle_timer(error); });
}

// stopping_ is tested besides the error because a wait that expired just before stop cancelled it
// completes without one. An exception from a step is logged and the timer is armed all the same,
// so one failure does not end the stepping. Arming after the step keeps slow steps from piling up.
void root::handle_timer(const boost::system::error_code& error) {
  if (stopping_ || error)
    return;
  try {
    step();
  } catch (const std::exception& e) {
    output_message("[Nat]: root step exception[%s]\n", e.what());
  } catch (...) {
    output_message("[Nat]: root step exception[--]\n");
  }
  try {
    arm_timer();
  } catch (const std::exception& e) {
    output_message("[Nat]: root timer exception[%s]\n", e.what());
  }
}

// login is called again on each step until on_login_response sets the flag, so it has to bear
// repeated calls while an attempt is under way.
void root::step() {
  if (!cis_->logged_in()) {
    cis_->login();
    return;
  }
  cis_->tick(boost::system::error_code());
  // A tick may add or remove nothing here, but walk a copy of the ids all the
  // same: later parts of a download's tick reach back into the root.
  std::vector<uint64> ids;
  get_download_list(ids);
  for (uint64 id : ids) {
    // An earlier tick may have removed this id; looking it up again gives null then, where a
    // stored pointer could dangle.
    download* item = find(id);
    if (item && !item->paused())
      item->tick();
  }
  // Every ten seconds the process gives its free memory back to the system,
  // frame storage that stayed unused included.
  const int64 seconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  // The test is on whole seconds of the steady clock, not on the time since the last trim: a step
  // in second 130 trims, steps in 131 to 139 do not. Idle frames go first because malloc_trim
  // returns only memory that is already free.
  if (seconds % 10 == 0) {
    frames_.release_idle();
    malloc_trim(0);
  }
}

// Begins the shutdown and returns without waiting for it. stopping_ is set first so that a timer
// completion already queued does nothing. The downloads stay in the map because downloads_deleted
// still has to ask them whether they are released.
void root::stop() {
  DCHECK(thread_checker_.CalledOnValidThread());
  stopping_ = true;
  boost::system::error_code ignored;
  if (timer_)
    timer_->cancel(ignored);
  for (auto& entry : downloads_)
    entry.second->stop();
  if (cis_)
    cis_->close();
  if (server_) {
    // server::close throws when its acceptor fails to close; that must not leave stop.
    try {
      server_->close();
    } catch (const std::exception& e) {
      output_message("[Nat]: server close exception[%s]\n", e.what());
    }
  }
}

// Polled after stop. A use_count of 1 means that the root holds the last pointer, so no pending
// handler keeps the object. Sessions must have cancelled or forgotten their bandwidth requests,
// and each removal begun by remove_download must have been confirmed through remove_impl. A
// pointer that is null counts as let go.
bool root::downloads_deleted() {
  DCHECK(thread_checker_.CalledOnValidThread());
  bool deleted = (!timer_ || timer_.use_count() == 1) &&
                 (!cis_ || cis_.use_count() == 1) && download_requests_.empty() &&
                 send_requests_.empty() && removed_.empty() &&
                 (!server_ || server_.use_count() == 1);
  for (auto& entry : downloads_)
    deleted = deleted && entry.second->released();
  output_message(deleted ? "[NatStop]: delete downloads return true!\n"
                         : "[NatStop]: delete downloads return false!\n");
  return deleted;
}

// Destroys the downloads, so it belongs after downloads_deleted has returned true. cis_ and timer_
// stay until the destructor.
void root::release() {
  DCHECK(thread_checker_.CalledOnValidThread());
  downloads_.clear();
  server_.reset();
  output_message("[Nat]: trace function %s.\n", "ql::nat::root::release");
}

// The pointer is borrowed and ends with the map entry. A download that waits in removed_ is not
// found, so routed calls no longer reach it.
download* root::find(const uint64& task_id) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  auto it = downloads_.find(task_id);
  return it == downloads_.end() ? nullptr : it->second.get();
}

// Tasks -----------------------------------------------------------------------

void root::add_download(uint64 task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (find(task_id)) {
    output_message("[Nat]: task[%lld] has start!\n", static_cast<long long>(task_id));
    return;
  }
  // Built outside the map, so that a throwing constructor leaves no null entry for stop to
  // dereference.
  std::unique_ptr<download> item;
  try {
    item.reset(new download(this, task_id));
  } catch (const std::exception& e) {
    // The engine calls this from its own handlers: nothing may leave it.
    output_message("[Nat]: new download tid[%lld] failed[%s]\n",
                   static_cast<long long>(task_id), e.what());
    return;
  }
  downloads_[task_id] = std::move(item);
  output_message("[Nat]: new download tid[%lld]\n", static_cast<long long>(task_id));
  if (has_test_dial_)
    find(task_id)->dial(test_dial_);
}

// Takes text of the form address:port. Searching for the last colon lets IPv6 addresses through:
// "::1:8080" splits at index 3 into "::1" and 8080. Text that does not parse is ignored; atoi
// gives 0 for a port without leading digits, which the range test rejects.
void root::read_test_dial() {
  const char* text = getenv(kTestDialVariable);
  if (!text)
    return;
  const std::string value = text;
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos)
    return;
  boost::system::error_code error;
  const boost::asio::ip::address address =
      boost::asio::ip::address::from_string(value.substr(0, colon), error);
  const int port = atoi(value.c_str() + colon + 1);
  if (error || port <= 0 || port > 65535)
    return;
  test_dial_ = boost::asio::ip::tcp::endpoint(address, static_cast<uint16>(port));
  has_test_dial_ = true;
}

// The download leaves downloads_ at once, but its deletion waits until it is released. Ownership
// passes from the unique_ptr to delete_when_released; the pointer in removed_ owns nothing and
// just marks the deletion as open.
void root::remove_download(uint64 task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = nullptr;
  auto it = downloads_.find(task_id);
  if (it != downloads_.end()) {
    item = it->second.release();
    downloads_.erase(it);
  }
  if (!item) {
    output_message("[Nat]: don't find tid[%lld], do not remove!\n",
                   static_cast<long long>(task_id));
    return;
  }
  // Entered before stop and delete_when_released: if either led to remove_impl first, that call
  // would find nothing to erase, and the entry made afterwards would keep downloads_deleted false.
  removed_[task_id] = item;
  item->stop();
  download::delete_when_released(item);
  output_message("[Nat]: remove download tid[%lld]!\n", static_cast<long long>(task_id));
}

void root::remove_impl(const uint64& task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (removed_.erase(task_id) == 0)
    return;
  output_message("[Nat]: remove_impl download tid[%lld]!\n",
                 static_cast<long long>(task_id));
}

void root::pause_download(uint64 task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    output_message("[Nat]: don't find tid[%lld], do not pause!\n",
                   static_cast<long long>(task_id));
    return;
  }
  item->set_paused(true);
  item->stop();
  // The server closes accepted clients by task id from its own list, which also covers ones not
  // yet registered with the download.
  if (server_)
    server_->close_task_clients(task_id);
  output_message("[Nat]: pause download tid[%lld]!\n", static_cast<long long>(task_id));
}

void root::resume_download(uint64 task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    output_message("[Nat]: don't find tid[%lld], do not resume!\n",
                   static_cast<long long>(task_id));
    return;
  }
  item->resume();
  output_message("[Nat]: resume download tid[%lld]!\n", static_cast<long long>(task_id));
}

void root::blocks_returned(uint64 task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (download* item = find(task_id))
    item->blocks_returned();
}

void root::peer_given_up(uint64 task_id, uint64 client_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (download* item = find(task_id))
    item->give_up_peer(client_id);
}

// The function argument must be a string literal, because it is joined to the prefix by literal
// concatenation.
#define LOG_NOT_FOUND(task_id, function)                            \
  output_message("[Nat]: don't find tid[%lld], in function[%s]!\n", \
                 static_cast<long long>(task_id), "ql::nat::root::" function)

bool root::is_download_pasue(const uint64& task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "is_download_pasue");
    return true;
  }
  return item->paused();
}

// Appends in ascending id order without clearing out; paused tasks are included.
void root::get_download_list(std::vector<uint64>& out) {
  DCHECK(thread_checker_.CalledOnValidThread());
  for (const auto& entry : downloads_)
    out.push_back(entry.first);
}

// True says that the task exists, not that the peer was taken: an entry with this client's own id
// is skipped and still gives true.
bool root::add_peer(const uint64& task_id, const PeerEntry& entry) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "add_peer");
    return false;
  }
  if (!is_own(entry.client_id()))
    item->add_peer(entry);
  return true;
}

bool root::set_peer_list(const uint64& task_id, const std::deque<PeerEntry>& peers) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "set_peer_list");
    return false;
  }
  return item->set_peer_list(peers);
}

unsigned root::get_peer_list(const uint64& task_id, std::deque<PeerEntry>& out) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "get_peer_list");
    return 0;
  }
  item->peer_list(out);
  return static_cast<unsigned>(out.size());
}

void root::add_client(const uint64& task_id, peer_session* session) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "add_client");
    session->close();
    return;
  }
  if (!is_own(session->remote_client_id()))
    item->add_client(session);
}

void root::remove_client(const uint64& task_id, peer_session* session) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item) {
    LOG_NOT_FOUND(task_id, "remove_client");
    return;
  }
  if (!is_own(session->remote_client_id()))
    item->remove_client(session);
}

#undef LOG_NOT_FOUND

bool root::add_client_peer(const uint64& task_id,
                           uint64 reporter_id,
                           const PeerEntry& entry) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item)
    return false;
  if (!is_own(entry.client_id()))
    item->add_client_peer(reporter_id, entry);
  return true;
}

peer_session* root::find_client(const uint64& task_id, uint64 client_id) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  return item ? item->find_client(client_id) : nullptr;
}

void root::report_nat_to_peer(uint64 client_id,
                              uint64 task_id,
                              bool behind_nat,
                              int stage) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (exchange_)
    exchange_->on_nat_to_peer(client_id, task_id, behind_nat, stage);
}

bool root::relay_nat_to_peer(const uint64& task_id,
                             const PeerEntry& target,
                             uint16 local_port,
                             uint16 public_port) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download* item = find(task_id);
  if (!item)
    return false;
  item->relay_nat_to_peer(target, local_port, public_port);
  return true;
}

// Rendezvous answers ----------------------------------------------------------

void root::on_message(unsigned type, P2SPMsg* pdu) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!pdu)
    return;
  // The casts are not checked at run time, so type must be the id of pdu's real class. Other types
  // are ignored.
  if (type == MessageTraits<LoginCisResponseMessage>::kTypeId) {
    on_login_response(*static_cast<LoginCisResponsePDU*>(pdu)->message());
  } else if (type == MessageTraits<PeerListResponseMessage>::kTypeId) {
    const PeerListResponseMessage& response =
        *static_cast<PeerListResponsePDU*>(pdu)->message();
    if (response.error() != 0)
      return;
    for (const PeerEntry& entry : response.peer_list())
      add_peer(response.task_id(), entry);
  }
}

// After an error the flag is false, so the next step calls login again. On success the peer fields
// are filled before the flag is set and the server listens.
void root::on_login_response(const LoginCisResponseMessage& response) {
  if (response.error() != 0) {
    cis_->set_logged_in(false);
    output_message("[Nat]: Login CIS error:%d, at [%s], at line [%d]", response.error(),
                   "ql::nat::root::on_message", 189);
    return;
  }
  local_peer& peer = the_local_peer();
  peer.session_id = response.session_id();
  peer.isp = static_cast<uint32>(response.isp());
  peer.public_port = static_cast<uint16>(response.public_port());
  // Compares with the address held before this answer, so the test has to precede the assignment.
  // With 0 held, an answer with a nonzero address gives PT_NP and is stored.
  if (response.public_ip() == peer.public_ip) {
    peer.peer_type = PT_SP;
  } else {
    peer.peer_type = PT_NP;
    peer.public_ip = response.public_ip();
  }
  cis_->set_logged_in(true);
  output_message(
      "[Nat]: Login CIS OK: public ip[%s], public port[%d],peer type[%s], "
      "session[%lld]\n",
      ip_to_string(peer.public_ip).c_str(), peer.public_port,
      peer.peer_type == PT_NP ? "PT_NP" : "PT_SP",
      static_cast<long long>(peer.session_id));
  listen_after_login();
  // The callback runs at the first successful login and not at later ones. Its port is the local
  // nat_port on which the server listens, not public_port.
  if (!address_reported_) {
    address_reported_ = true;
    if (on_public_address_)
      on_public_address_(boost::asio::ip::address_v4(peer.public_ip), peer.nat_port);
  }
}

// The server constructor logs a failed listen without throwing, so server_ is set even then and
// the next login tries again through restart. If the constructor does throw, server_ stays null
// and the next login builds a new server.
void root::listen_after_login() {
  const local_peer& peer = the_local_peer();
  const std::string ip = ip_to_string(peer.nat_ip);
  try {
    if (!server_) {
      server_.reset(new server(this, server::role::kMain, ip.c_str(), peer.nat_port));
      server_->start_accept();
    } else {
      server_->restart(ip.c_str(), peer.nat_port);
    }
  } catch (const std::exception& e) {
    // Peers cannot connect in until the next login moves the server again.
    output_message("[Nat]: listen on [%s:%d] failed[%s]\n", ip.c_str(), peer.nat_port,
                   e.what());
  }
}

// Engine door -----------------------------------------------------------------

void root::request_download_bytes(IDownloadThrottleable* requester, unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  ++download_requests_[requester];
  output_message("[Nat]: request download bytes[%u]\n", bytes);
  if (exchange_)
    exchange_->request_download_bytes(requester, bytes);
}

void root::request_send_bytes(IUploadThrottleable* requester, unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  ++send_requests_[requester];
  output_message("[Nat]: request send bytes[%u]\n", bytes);
  if (exchange_)
    exchange_->request_send_bytes(requester, bytes);
}

void root::cancel_request_download_bytes(IDownloadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Takes back one request: with two counted, the first cancel leaves 1 and the entry stays, the
  // second reaches 0 and erases it. The engine is told both times.
  auto it = download_requests_.find(requester);
  if (it != download_requests_.end() && --it->second <= 0)
    download_requests_.erase(it);
  output_message("[Nat]: cancel request download bytes\n");
  if (exchange_)
    exchange_->cancel_request_download_bytes(requester);
}

void root::cancel_request_send_bytes(IUploadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  auto it = send_requests_.find(requester);
  if (it != send_requests_.end() && --it->second <= 0)
    send_requests_.erase(it);
  output_message("[Nat]: cancel request send bytes\n");
  if (exchange_)
    exchange_->cancel_request_send_bytes(requester);
}

void root::forget_download_requests(IDownloadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Erases the entry whatever its count. The key is a raw pointer, so an entry that outlived its
  // requester would dangle and keep downloads_deleted false.
  download_requests_.erase(requester);
  output_message("[Nat]: cancel request download bytes\n");
  if (exchange_)
    exchange_->cancel_request_download_bytes(requester);
}

void root::forget_send_requests(IUploadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  send_requests_.erase(requester);
  output_message("[Nat]: cancel request send bytes\n");
  if (exchange_)
    exchange_->cancel_request_send_bytes(requester);
}

void root::add_download_bytes(const uint64& task_id, unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (exchange_)
    exchange_->add_download_bytes(task_id, bytes);
}

void root::add_upload_bytes(const uint64& task_id, unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (exchange_)
    exchange_->add_upload_bytes(task_id, bytes);
}

// Callable from other threads, so it has no thread check and must stay off the maps. The formatted
// text comes back through write_log.
void root::output_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  nat_vlog(this, format, args);
  va_end(args);
}

void root::write_log(const char* text) {
  if (!exchange_)
    return;
  // A log line that cannot be delivered is dropped: logging never ends the
  // operation that logs.
  try {
    exchange_->output_message(text);
  } catch (...) {
  }
}

}  // namespace nat
}  // namespace ql
