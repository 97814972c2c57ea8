// PeerTaskOperations: what the engine asks of the peer network for one task,
// named by its 64-bit id: hand it over (a peer manager is made for it),
// resume and pause its peer traffic, drop it, and tell it that blocks went
// back to a claimable state (a piece failed its check, a peer's claims came
// back), so that its sessions that found nothing to fetch ask again, and
// that a peer sent wrong bytes, so that it is not asked again. The peer
// network's root implements these; the engine calls them on its I/O thread
// only.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_PEER_TASK_OPERATIONS_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_PEER_TASK_OPERATIONS_H_

#include "base/basictypes.h"

class PeerTaskOperations {
 public:
  virtual ~PeerTaskOperations() {}

  virtual void add_download(uint64 task_id) = 0;
  virtual void resume_download(uint64 task_id) = 0;
  virtual void pause_download(uint64 task_id) = 0;
  virtual void remove_download(uint64 task_id) = 0;
  virtual void blocks_returned(uint64 task_id) = 0;
  // Peer |client_id| sent a piece that failed its check: its sessions of the
  // task are closed and it is neither dialled nor taken for the task again.
  virtual void peer_given_up(uint64 task_id, uint64 client_id) = 0;
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_PEER_TASK_OPERATIONS_H_
