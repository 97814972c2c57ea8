// CP2SPEngine as the peer network sees it (ql::nat::ExchangeInterface): the
// configuration, the task list, block bitmaps, block allocation, reads and
// writes of blocks, and the peer network's log lines and task notices. The
// bandwidth requests are with the tick in p2sp_engine.cc, the traffic
// counters with the statistics in engine_reporting.cc.

#include <algorithm>

#include "engine/block_bitmap.h"
#include "engine/download_task.h"
#include "engine/p2sp_engine.h"
#include "enginePreferences.h"
#include "engineString.h"
#include "platform/shared_file.h"

void CP2SPEngine::get_task_list(std::vector<uint64>& ids) {
  ids.clear();
  for (CDownloadTask* task : tasks_) {
    if (task->GetState() > 0)
      ids.push_back(task->GetTaskId());
  }
}

void CP2SPEngine::get_config(ql::nat::peer_config& config) {
  config.client_id = 0;
  config.cis_list.clear();
  config.tunnel_list.clear();
  Engine::Preferences* preferences = Engine::Preferences::getSingletonPtr();
  if (!preferences)
    return;
  std::string client_id;
  if (preferences->client_id(&client_id))
    config.client_id = Engine::stringToUInt64(client_id);
  Engine::Preferences::ServerList servers;
  if (preferences->cis_list(&servers))
    config.cis_list = servers;
  servers.clear();
  if (preferences->tunnel_list(&servers))
    config.tunnel_list = servers;
}

void CP2SPEngine::get_bbm(ql::nat::bbm_record& record) {
  record.bbm.clear();
  if (CDownloadTask* task = FindTaskById(record.task_id))
    task->CopyBlockStates(record.bbm);
}

bool CP2SPEngine::alloc_block(ql::nat::alloc_record& record) {
  CDownloadTask* task = FindTaskById(record.task_id);
  if (!task)
    return false;
  // The task's writes wait for its disk: no more is asked of peers (what
  // they were asked for still comes, a window's worth a peer) until the
  // writes have room again (WriteRoomCame), as the HTTP connections stop.
  if (task->WritesFull()) {
    record.index = -1;
    return false;
  }
  // The peer has a block only when the bitmap it sent reaches that far: a
  // short bitmap is read as if the rest of its blocks were missing.
  const size_t block_count = task->bitmap().block_count();
  const size_t sent = record.peer_bbm ? record.peer_bbm_length : 0;
  const unsigned char* peer_bbm = record.peer_bbm;
  std::vector<unsigned char> padded;
  if (sent < block_count) {
    padded.assign(block_count, BBMFLAG_P2P_IDLE);
    if (sent > 0)
      std::copy(record.peer_bbm, record.peer_bbm + sent, padded.begin());
    peer_bbm = padded.data();
  }
  unsigned block = record.index > 0 ? static_cast<unsigned>(record.index) : 0;
  const bool found = task->AllocP2PBlockInfo(&block, peer_bbm, record.peer_id);
  record.index = found ? static_cast<int>(block) : -1;
  return found;
}

namespace {

// Only a block the bitmap shows peers as held is served.
bool ServesBlock(const CDownloadTask& task, uint32 index) {
  return task.bitmap().IsValidBlock(index) &&
         task.bitmap().state(index) >= BBMFLAG_P2P_COMPLETE;
}

}  // namespace

CDownloadTask* CP2SPEngine::ServedTask(uint64 task_id, uint32 index) {
  CDownloadTask* task = FindTaskById(task_id);
  return task && ServesBlock(*task, index) ? task : nullptr;
}

bool CP2SPEngine::read_block(ql::nat::read_block_record& record) {
  record.data.clear();
  CDownloadTask* task = ServedTask(record.task_id, record.index);
  if (!task)
    return false;
  if (!task->ReadBlock(static_cast<int>(record.index), record.data)) {
    record.data.clear();
    return false;
  }
  return true;
}

uint32 CP2SPEngine::read_block_into(uint64 task_id,
                                    uint32 index,
                                    unsigned char* into,
                                    uint32 room) {
  CDownloadTask* task = ServedTask(task_id, index);
  return task ? task->ReadBlock(static_cast<int>(index), into, room) : 0;
}

bool CP2SPEngine::read_blocks_into(uint64 task_id,
                                   uint32 first,
                                   uint32 count,
                                   uint32 size,
                                   unsigned char* const* into) {
  if (count == 0 || size != kBlockSize || first > UINT32_MAX - (count - 1))
    return false;
  CDownloadTask* task = FindTaskById(task_id);
  if (!task)
    return false;
  for (uint32 i = 0; i < count; ++i) {
    if (!ServesBlock(*task, first + i))
      return false;
  }
  return task->ReadBlocks(static_cast<int>(first), static_cast<int>(count), into);
}

namespace {

// Whole-size blocks read with one system call at most.
const size_t kMostBlocksPerRead = 32;

// On the write queue's thread: the blocks of |reads| whose |wanted| size is
// not 0, each read whole at that size or not at all; runs of consecutive
// whole-size blocks with one read each.
void ReadWantedBlocks(int fd,
                      const std::vector<uint32>& wanted,
                      ql::nat::block_reads* reads) {
  const size_t count = wanted.size();
  size_t at = 0;
  while (at < count) {
    if (reads->dropped.load(std::memory_order_relaxed))
      return;
    if (wanted[at] == 0) {
      ++at;
      continue;
    }
    size_t run = 1;
    while (wanted[at] == kBlockSize && at + run < count && run < kMostBlocksPerRead &&
           wanted[at + run] == kBlockSize &&
           reads->blocks[at + run] == reads->blocks[at] + run) {
      ++run;
    }
    if (run > 1 &&
        platform::ReadFileAtInto(fd, BlockBitmap::BlockOffset(reads->blocks[at]),
                                 &reads->into[at], static_cast<uint32>(run),
                                 kBlockSize) == static_cast<int64>(run) * kBlockSize) {
      std::fill(reads->sizes.begin() + static_cast<long>(at),
                reads->sizes.begin() + static_cast<long>(at + run), kBlockSize);
    } else {
      // Block by block, as a run that could not be read whole.
      for (size_t i = at; i < at + run; ++i) {
        if (platform::ReadFileAt(fd, BlockBitmap::BlockOffset(reads->blocks[i]),
                                 reads->into[i],
                                 wanted[i]) == static_cast<int64>(wanted[i]))
          reads->sizes[i] = wanted[i];
      }
    }
    at += run;
  }
}

}  // namespace

void CP2SPEngine::read_blocks_later(const std::shared_ptr<ql::nat::block_reads>& reads,
                                    std::function<void()> done) {
  const size_t count = std::min(reads->blocks.size(), reads->into.size());
  reads->sizes.assign(reads->blocks.size(), 0);
  // What each block is read as: its size, 0 for one not served.
  std::vector<uint32> wanted(count, 0);
  bool any = false;
  CDownloadTask* task = FindTaskById(reads->task_id);
  for (size_t i = 0; task && i < count; ++i) {
    const uint32 index = reads->blocks[i];
    if (!ServesBlock(*task, index))
      continue;
    const uint32 size = task->PeerReadSize(static_cast<int>(index));
    if (size != 0 && size <= reads->room) {
      wanted[i] = size;
      any = true;
    }
  }
  if (!any) {
    done();
    return;
  }
  std::shared_ptr<ql::nat::block_reads> held = reads;
  const bool queued = task->ReadForPeer(
      [held, wanted](int fd) { ReadWantedBlocks(fd, wanted, held.get()); },
      [held, done](CDownloadTask* task) {
        // What the task no longer serves (a piece dropped or doubted since,
        // the task gone) is not answered.
        for (size_t i = 0; i < held->sizes.size(); ++i) {
          if (held->sizes[i] != 0 &&
              (!task || !ServesBlock(*task, held->blocks[i]) ||
               task->PeerReadSize(static_cast<int>(held->blocks[i])) != held->sizes[i]))
            held->sizes[i] = 0;
        }
        done();
      });
  if (!queued)
    done();
}

void CP2SPEngine::write_block(ql::nat::write_block_record& record) {
  static_cast<void>(write_block_bytes(
      record.task_id, static_cast<uint32>(record.index),
      reinterpret_cast<const unsigned char*>(record.data.data()),
      static_cast<uint32>(std::min<size_t>(record.data.size(), kBlockSize + 1)),
      record.peer_id));
}

ql::nat::block_write CP2SPEngine::write_block_bytes(uint64 task_id,
                                                    uint32 index,
                                                    const unsigned char* data,
                                                    uint32 size,
                                                    uint64 peer_id) {
  CDownloadTask* task = FindTaskById(task_id);
  // Only a task that was handed to the peer network takes blocks from
  // peers, and only for blocks of its file.
  if (!task || !task->in_peer_network() || !task->bitmap().IsValidBlock(index))
    return ql::nat::block_write::kTaken;
  const std::string key = task->GetKey();
  const CDownloadTask::PeerBlock result = task->P2PCompleteBlock(
      static_cast<int>(index), data,
      static_cast<int>(std::min<uint32>(size, kBlockSize + 1)), peer_id);
  CheckTaskState(key.c_str());
  return result == CDownloadTask::PeerBlock::kWrongSize ? ql::nat::block_write::kWrongSize
                                                        : ql::nat::block_write::kTaken;
}

void CP2SPEngine::return_claims(uint64 task_id,
                                uint64 peer_id,
                                const std::vector<uint32>& blocks,
                                bool session_ended) {
  if (CDownloadTask* task = FindTaskById(task_id))
    task->ReturnPeerClaims(peer_id, blocks, session_ended);
}

void CP2SPEngine::output_message(const char* text) {
  if (callback_)
    callback_->OnReserved8(text);
}

void CP2SPEngine::notify_task(uint64 task_id, int value) {
  IP2SPTask* task = FindTaskById(task_id);
  if (task && callback_)
    callback_->OnReserved9(task->GetKey(), value);
}
