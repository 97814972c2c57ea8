// ql::nat::frame_pool: storage of block-data frames that have been written,
// kept for the next ones. A seeder then serves blocks without allocating and
// freeing a frame per block, so the heap does not shrink under it and grow
// again (each regrowth faults its pages in anew). At most |max_spare|
// buffers are kept; release_idle, called with the root's periodic memory
// trim, frees those that no frame needed since the previous call.
//
// Owned by the root; engine I/O thread only.
#ifndef NAT_FRAME_POOL_H_
#define NAT_FRAME_POOL_H_

#include <stddef.h>

#include <vector>

#include "base/basictypes.h"

namespace ql {
namespace nat {

class frame_pool {
 public:
  explicit frame_pool(size_t max_spare);
  frame_pool(const frame_pool&) = delete;
  frame_pool& operator=(const frame_pool&) = delete;

  // Storage for a frame: a kept buffer, its old bytes still in it, or an
  // empty one when none is kept.
  std::vector<uint8> take();
  // Keeps |storage| for a later take() while fewer than max_spare are kept;
  // frees it otherwise.
  void put_back(std::vector<uint8> storage);
  // Frees the buffers that stayed kept since the previous call.
  void release_idle();

  size_t spare() const { return spare_.size(); }

 private:
  const size_t max_spare_;
  std::vector<std::vector<uint8>> spare_;
  // The fewest buffers kept at any time since the last release_idle.
  size_t fewest_spare_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_FRAME_POOL_H_
