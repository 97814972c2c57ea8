// ql::nat::ExchangeInterface: everything the peer network asks of the
// download engine. The peer network knows nothing of tasks, files or
// settings; through this interface it reads the engine's configuration and
// task list, a task's block bitmap, asks which block to fetch from a peer,
// reads blocks to send and hands over blocks received, asks for bandwidth,
// reports its traffic and passes its log lines on.
//
// Tasks are named by their 64-bit id. Every operation that names a task that
// does not exist (a peer may still hold the id of a deleted one) does nothing
// or answers false or an empty result. All calls come on the engine's I/O
// thread, except output_message, which the peer network's worker threads may
// call too.
//
// The engine implements the interface and is deleted through its virtual
// destructor.
#ifndef P2P_EXCHANGE_INTERFACE_H_
#define P2P_EXCHANGE_INTERFACE_H_

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "engine/throttleable.h"
#include "engineInterface.h"

namespace ql {
namespace nat {

// What the peer network needs to start: this client's id, the protocol
// version it announces, and the rendezvous and tunnel servers in
// configuration order.
struct peer_config {
  peer_config() : client_id(0), version(0) {}

  uint64 client_id;
  uint32 version;
  std::vector<P2SPServerParam> cis_list;
  std::vector<P2SPServerParam> tunnel_list;
};

// get_bbm: the block states of task |task_id|, one byte per block.
struct bbm_record {
  bbm_record() : task_id(0) {}

  uint64 task_id;
  std::vector<unsigned char> bbm;
};

// alloc_block: a peer's block bitmap (the states it last reported, one byte
// per block, |peer_bbm_length| of them; the peer has block i only when i is
// below that length and the state is 4 or more) and the block to ask it for:
// a search hint on entry, the chosen block or -1 on return. |peer_id| is the
// peer's client id (0 when unknown).
struct alloc_record {
  alloc_record()
      : task_id(0), peer_bbm(nullptr), peer_bbm_length(0), index(0), peer_id(0) {}

  uint64 task_id;
  const unsigned char* peer_bbm;
  size_t peer_bbm_length;
  int index;
  uint64 peer_id;
};

// read_block: block |index| of a task, read for a peer.
struct read_block_record {
  read_block_record() : task_id(0), index(0) {}

  uint64 task_id;
  uint32 index;
  std::string data;
};

// read_blocks_later: blocks of a task that a peer asked for, read into
// storage the asker keeps (each |into| has room for |room| bytes) while the
// record lives.
struct block_reads {
  uint64 task_id = 0;
  // The blocks, in the order they were asked for, and where each goes.
  std::vector<uint32> blocks;
  std::vector<unsigned char*> into;
  uint32 room = 0;
  // Filled by the read: the size of each block read, 0 for one not read.
  std::vector<uint32> sizes;
  // Set on the I/O thread once the asker wants them no more (its session
  // ended): reads not made yet are not made.
  std::atomic<bool> dropped{false};
};

// write_block: block |index| of a task as peer |peer_id| (its client id, 0
// when unknown) sent it.
struct write_block_record {
  write_block_record() : task_id(0), index(0), peer_id(0) {}

  uint64 task_id;
  int index;
  std::string data;
  uint64 peer_id;
};

// What became of a block a peer sent.
enum class block_write {
  kTaken,      // stored, or not needed (already received, unknown task)
  kWrongSize,  // not the block's size: the peer cannot deliver that block
};

class ExchangeInterface {
 public:
  virtual ~ExchangeInterface() {}

  // |ids| becomes the ids of every task, in the engine's order.
  virtual void get_task_list(std::vector<uint64>& ids) = 0;
  // Fills client_id and both server lists; version is left as it is.
  virtual void get_config(peer_config& config) = 0;
  // Fills bbm with the task's block states; empty for an unknown task.
  virtual void get_bbm(bbm_record& record) = 0;
  // Claims a block the peer has for fetching from it. False with index -1
  // when there is nothing to fetch from that peer; false with index
  // unchanged for an unknown task.
  virtual bool alloc_block(alloc_record& record) = 0;
  // Fills data with the block's bytes (32768, the last block shorter).
  virtual bool read_block(read_block_record& record) = 0;
  // Reads the block read_block would give straight into |into|, which has
  // room for |room| bytes: its size, 0 when the task does not serve it or it
  // does not fit. Serving calls this; the default goes through read_block.
  virtual uint32 read_block_into(uint64 task_id,
                                 uint32 index,
                                 unsigned char* into,
                                 uint32 room) {
    read_block_record record;
    record.task_id = task_id;
    record.index = index;
    if (!read_block(record) || record.data.empty() || record.data.size() > room)
      return 0;
    memcpy(into, record.data.data(), record.data.size());
    return static_cast<uint32>(record.data.size());
  }
  // Reads the |count| blocks from |first| on, each of |size| bytes, as
  // read_block_into would, into |into| (room for |size| bytes each), with as
  // few file reads as it can. True only when every one was read whole at
  // that size; the default goes block by block.
  virtual bool read_blocks_into(uint64 task_id,
                                uint32 first,
                                uint32 count,
                                uint32 size,
                                unsigned char* const* into) {
    for (uint32 i = 0; i < count; ++i) {
      if (read_block_into(task_id, first + i, into[i], size) != size)
        return false;
    }
    return count != 0;
  }
  // Reads the blocks of |reads| as read_block_into would, each block whole
  // or not at all, and then runs |done| on the I/O thread, once |reads|'s
  // sizes are filled; a block the task does not serve (then, or any more
  // when |done| runs) gets size 0. The engine reads where a file that does
  // not answer holds up nothing but its own download, never on the I/O
  // thread: |done| may run long after, or, when the engine stops first,
  // never. The default reads here, at once, and runs |done| before it
  // returns.
  virtual void read_blocks_later(const std::shared_ptr<block_reads>& reads,
                                 std::function<void()> done) {
    const size_t count = std::min(reads->blocks.size(), reads->into.size());
    reads->sizes.assign(reads->blocks.size(), 0);
    // Runs of consecutive blocks with one read_blocks_into each; a run that
    // cannot be read whole, and a block alone, block by block.
    size_t at = 0;
    while (at < count) {
      size_t run = 1;
      while (at + run < count && reads->blocks[at + run] == reads->blocks[at] + run)
        ++run;
      if (run > 1 &&
          read_blocks_into(reads->task_id, reads->blocks[at], static_cast<uint32>(run),
                           reads->room, &reads->into[at])) {
        std::fill(reads->sizes.begin() + static_cast<long>(at),
                  reads->sizes.begin() + static_cast<long>(at + run), reads->room);
      } else {
        for (size_t i = at; i < at + run; ++i)
          reads->sizes[i] = read_block_into(reads->task_id, reads->blocks[i],
                                            reads->into[i], reads->room);
      }
      at += run;
    }
    done();
  }
  // Stores a block received from a peer; a block the task does not take is
  // dropped.
  virtual void write_block(write_block_record& record) = 0;
  // Stores the |size| bytes at |data| from peer |peer_id| as write_block
  // stores a record of them, and says whether they had the block's size.
  // Receiving calls this; the default copies them into a record.
  virtual block_write write_block_bytes(uint64 task_id,
                                        uint32 index,
                                        const unsigned char* data,
                                        uint32 size,
                                        uint64 peer_id) {
    write_block_record record;
    record.task_id = task_id;
    record.index = static_cast<int>(index);
    record.data.assign(reinterpret_cast<const char*>(data), size);
    record.peer_id = peer_id;
    write_block(record);
    return block_write::kTaken;
  }
  // Peer |peer_id| will not deliver |blocks| that alloc_block handed out for
  // it (its session ended, or the requests were lost or answered wrongly):
  // they may be handed to others. |session_ended|: it fetches nothing more.
  virtual void return_claims(uint64 task_id,
                             uint64 peer_id,
                             const std::vector<uint32>& blocks,
                             bool session_ended) {}

  // Bandwidth: the requester is granted bytes through its OnDownloadQuota /
  // OnUploadQuota, perhaps at once, perhaps in slices over several seconds;
  // it cancels what it still waits for before it goes away.
  virtual void request_download_bytes(IDownloadThrottleable* requester,
                                      unsigned bytes) = 0;
  virtual void cancel_request_download_bytes(IDownloadThrottleable* requester) = 0;
  virtual void request_send_bytes(IUploadThrottleable* requester, unsigned bytes) = 0;
  virtual void cancel_request_send_bytes(IUploadThrottleable* requester) = 0;
  // Whether a download limit is set: a grant that comes at once then says
  // only that the current budget had room.
  virtual bool download_limited() { return false; }

  // Block bytes received from and sent to peers for a task, for the
  // statistics.
  virtual void add_download_bytes(uint64 task_id, unsigned bytes) = 0;
  virtual void add_upload_bytes(uint64 task_id, unsigned bytes) = 0;

  // A log line of the peer network.
  virtual void output_message(const char* text) {}
  // A value the peer network reports about a task.
  virtual void notify_task(uint64 task_id, int value) {}
  // A stage of a NAT traversal towards peer |client_id| for a task.
  virtual void on_nat_to_peer(uint64 client_id,
                              uint64 task_id,
                              bool behind_nat,
                              int stage) {}
};

}  // namespace nat
}  // namespace ql

#endif  // P2P_EXCHANGE_INTERFACE_H_
