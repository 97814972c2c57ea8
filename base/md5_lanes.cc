#include "base/md5_lanes.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "base/logging.h"
#include "base/md5_lanes_kernels.h"

namespace base {

namespace {

using internal::kMD5MostLanes;
using internal::MD5LaneKernel;
using internal::MD5LaneState;

const int kNoForcedTier = -1;
std::atomic<int> g_forced_tier(kNoForcedTier);

MD5LaneTier DetectTier() {
#if defined(BASE_HAVE_MD5_LANE_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl"))
    return MD5LaneTier::kAVX512;
  if (__builtin_cpu_supports("avx2"))
    return MD5LaneTier::kAVX2;
  return MD5LaneTier::kSSE2;
#else
  return MD5LaneTier::kScalar;
#endif
}

MD5LaneTier DetectedTier() {
  static const MD5LaneTier detected = DetectTier();
  return detected;
}

// A lane runs as long as one message hashed alone, whichever the tier: one or
// two messages are done sooner one after the other.
const size_t kFewestMessagesForLanes = 3;

MD5LaneTier TierForBatch(MD5LaneTier tier, size_t count) {
  return count < kFewestMessagesForLanes ? MD5LaneTier::kScalar : tier;
}

void StoreWord(uint8* p, uint32 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  memcpy(p, &v, sizeof(v));
}

// One lane's message: its whole blocks are read where they are, the rest
// with the padding from |tail|.
struct Lane {
  size_t message = 0;
  bool busy = false;
  const uint8* data = nullptr;
  size_t whole_blocks = 0;
  size_t blocks = 0;  // all blocks, the padded tail included
  size_t done = 0;    // blocks run so far
  uint8 tail[128];

  void Start(size_t index, StringSlice text) {
    message = index;
    busy = true;
    data = reinterpret_cast<const uint8*>(text.data());
    const size_t length = text.size();
    whole_blocks = length / 64;
    const size_t rest = length % 64;
    // The 0x80 byte and the 8-byte length must fit after the rest.
    const size_t tail_blocks = rest < 56 ? 1 : 2;
    blocks = whole_blocks + tail_blocks;
    done = 0;
    memset(tail, 0, sizeof(tail));
    if (rest != 0)
      memcpy(tail, data + whole_blocks * 64, rest);
    tail[rest] = 0x80;
    const uint64 bits = static_cast<uint64>(length) << 3;
    uint8* end = tail + 64 * tail_blocks;
    StoreWord(end - 8, static_cast<uint32>(bits));
    StoreWord(end - 4, static_cast<uint32>(bits >> 32));
  }

  // The blocks that follow each other in memory from the next one on.
  size_t Run() const { return done < whole_blocks ? whole_blocks - done : blocks - done; }
  const uint8* Next() const {
    return done < whole_blocks ? data + 64 * done : tail + 64 * (done - whole_blocks);
  }
};

void SetInitialState(MD5LaneState* state, size_t lane) {
  state->a[lane] = 0x67452301;
  state->b[lane] = 0xefcdab89;
  state->c[lane] = 0x98badcfe;
  state->d[lane] = 0x10325476;
}

void StoreDigest(const MD5LaneState& state, size_t lane, MD5Digest* digest) {
  StoreWord(digest->a + 0, state.a[lane]);
  StoreWord(digest->a + 4, state.b[lane]);
  StoreWord(digest->a + 8, state.c[lane]);
  StoreWord(digest->a + 12, state.d[lane]);
}

// Hashes the messages |lanes| at a time with |kernel|. Each pass runs the
// blocks every busy lane has in one stretch of memory; a lane whose message
// is done takes the next one.
void SumWithKernel(MD5LaneKernel kernel,
                   size_t lane_count,
                   const StringSlice* messages,
                   size_t count,
                   MD5Digest* digests) {
  // What an idle lane runs through, its result unused.
  static const uint8 kIdleBlock[64] = {};
  Lane lanes[kMD5MostLanes];
  MD5LaneState state;
  memset(&state, 0, sizeof(state));
  size_t next = 0;
  for (;;) {
    size_t run = 0;
    for (size_t l = 0; l < lane_count; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy && next < count) {
        lane.Start(next, messages[next]);
        SetInitialState(&state, l);
        ++next;
      }
      if (lane.busy)
        run = run == 0 ? lane.Run() : std::min(run, lane.Run());
    }
    if (run == 0)
      return;

    const uint8* blocks[kMD5MostLanes];
    size_t strides[kMD5MostLanes];
    for (size_t l = 0; l < lane_count; ++l) {
      blocks[l] = lanes[l].busy ? lanes[l].Next() : kIdleBlock;
      strides[l] = lanes[l].busy ? 64 : 0;
    }
    kernel(&state, blocks, strides, run);

    for (size_t l = 0; l < lane_count; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy)
        continue;
      lane.done += run;
      if (lane.done == lane.blocks) {
        StoreDigest(state, l, &digests[lane.message]);
        lane.busy = false;
      }
    }
  }
}

}  // namespace

void MD5SumMany(const StringSlice* messages, size_t count, MD5Digest* digests) {
  MD5SumManyWithTier(TierForBatch(MD5ChosenLaneTier(), count), messages, count, digests);
}

size_t MD5LaneCount() {
  return MD5LanesOf(MD5ChosenLaneTier());
}

MD5LaneTier MD5ChosenLaneTier() {
  const int forced = g_forced_tier.load(std::memory_order_relaxed);
  if (forced != kNoForcedTier)
    return static_cast<MD5LaneTier>(forced);
  return DetectedTier();
}

bool MD5LaneTierSupported(MD5LaneTier tier) {
  return static_cast<int>(tier) <= static_cast<int>(DetectedTier());
}

size_t MD5LanesOf(MD5LaneTier tier) {
  switch (tier) {
    case MD5LaneTier::kScalar:
      return 1;
    case MD5LaneTier::kSSE2:
      return 4;
    case MD5LaneTier::kAVX2:
    case MD5LaneTier::kAVX512:
      return 8;
  }
  return 1;
}

void MD5SumManyWithTier(MD5LaneTier tier,
                        const StringSlice* messages,
                        size_t count,
                        MD5Digest* digests) {
  DCHECK(MD5LaneTierSupported(tier));
  MD5LaneKernel kernel = nullptr;
#if defined(BASE_HAVE_MD5_LANE_KERNELS)
  if (tier == MD5LaneTier::kAVX512)
    kernel = internal::MD5TransformLanesAVX512;
  else if (tier == MD5LaneTier::kAVX2)
    kernel = internal::MD5TransformLanesAVX2;
  else if (tier == MD5LaneTier::kSSE2)
    kernel = internal::MD5TransformLanesSSE2;
#endif
  if (!kernel) {
    for (size_t i = 0; i < count; ++i)
      MD5Sum(messages[i].data(), messages[i].size(), &digests[i]);
    return;
  }
  SumWithKernel(kernel, MD5LanesOf(tier), messages, count, digests);
}

ScopedMD5LaneTierForTesting::ScopedMD5LaneTierForTesting(MD5LaneTier tier)
    : previous_(g_forced_tier.exchange(static_cast<int>(tier))) {
  CHECK(MD5LaneTierSupported(tier));
}

ScopedMD5LaneTierForTesting::~ScopedMD5LaneTierForTesting() {
  g_forced_tier.store(previous_);
}

}  // namespace base
