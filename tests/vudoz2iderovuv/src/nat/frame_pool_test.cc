#include "nat/frame_pool.h"

#include <vector>

#include "gtest/gtest.h"

namespace {

std::vector<uint8> Storage(size_t size) {
  return std::vector<uint8>(size, 0xAB);
}

TEST(FramePoolTest, StoragePutBackIsTakenAgainWithItsBytes) {
  ql::nat::frame_pool pool(4);
  EXPECT_TRUE(pool.take().empty());
  std::vector<uint8> storage = Storage(1000);
  const uint8* bytes = storage.data();
  pool.put_back(std::move(storage));
  EXPECT_EQ(1u, pool.spare());
  std::vector<uint8> again = pool.take();
  EXPECT_EQ(bytes, again.data());
  EXPECT_EQ(Storage(1000), again);
  EXPECT_EQ(0u, pool.spare());
}

TEST(FramePoolTest, KeepsAtMostItsBoundAndNoEmptyStorage) {
  ql::nat::frame_pool pool(2);
  pool.put_back(std::vector<uint8>());
  EXPECT_EQ(0u, pool.spare());
  for (int i = 0; i < 3; ++i)
    pool.put_back(Storage(10));
  EXPECT_EQ(2u, pool.spare());
}

TEST(FramePoolTest, ReleaseIdleFreesOnlyWhatNoFrameNeededSinceTheLastRelease) {
  ql::nat::frame_pool pool(8);
  for (int i = 0; i < 4; ++i)
    pool.put_back(Storage(10));
  // Nothing was kept over a whole period yet.
  pool.release_idle();
  EXPECT_EQ(4u, pool.spare());
  // Three were taken and given back: one stayed idle all along.
  std::vector<std::vector<uint8>> taken;
  for (int i = 0; i < 3; ++i)
    taken.push_back(pool.take());
  for (std::vector<uint8>& storage : taken)
    pool.put_back(std::move(storage));
  pool.release_idle();
  EXPECT_EQ(3u, pool.spare());
  // None taken over the next period: all of them go.
  pool.release_idle();
  EXPECT_EQ(0u, pool.spare());
}

}  // namespace
