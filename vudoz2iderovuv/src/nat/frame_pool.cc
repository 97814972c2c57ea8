/*
 * Recycles byte buffers as a stack, with a low-water mark of its size telling release_idle how
 * many went unused.
 */
#include "nat/frame_pool.h"

#include <algorithm>
#include <utility>

namespace ql {
namespace nat {

frame_pool::frame_pool(size_t max_spare) : max_spare_(max_spare), fewest_spare_(0) {}

std::vector<uint8> frame_pool::take() {
  if (spare_.empty())
    return std::vector<uint8>();
  std::vector<uint8> storage = std::move(spare_.back());
  spare_.pop_back();
  fewest_spare_ = std::min(fewest_spare_, spare_.size());
  return storage;
}

void frame_pool::put_back(std::vector<uint8> storage) {
  if (spare_.size() >= max_spare_ || storage.capacity() == 0)
    return;
  spare_.push_back(std::move(storage));
}

void frame_pool::release_idle() {
  const size_t idle = std::min(fewest_spare_, spare_.size());
  // take and put_back work at the back, so untouched buffers sit in front: with 5 kept and a low
  // of 2, the first 2 go.
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<ptrdiff_t>(idle));
  fewest_spare_ = spare_.size();
}

}  // namespace nat
}  // namespace ql
