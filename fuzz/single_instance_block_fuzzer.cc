// The single-instance block's reader over arbitrary bytes, once as a whole
// block (the input cut or padded with zeros to 1024 bytes) and once as a
// block of exactly the input's size on the heap, so that AddressSanitizer
// sees any read beyond it. A message must be reported only for a
// well-formed, non-empty string lying inside the block, with exactly its
// UTF-16 big-endian units; taking it must zero the block, and a block
// without one must stay as it was.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QString>

#include "cvgame30/single_instance_block.h"

namespace {

void Check(bool condition) {
  if (!condition)
    abort();
}

// The string a block holds, decoded here without QDataStream; false when it
// holds no message.
bool Expected(const uint8_t* block, size_t size, QString* text) {
  if (size < 4)
    return false;
  const uint32_t count = (uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) |
                         (uint32_t{block[2]} << 8) | block[3];
  if (count == 0xFFFFFFFFu || count == 0 || count % 2 != 0 || count > size - 4)
    return false;
  text->clear();
  for (size_t i = 4; i < 4 + count; i += 2)
    text->append(QChar(static_cast<ushort>((block[i] << 8) | block[i + 1])));
  return true;
}

void CheckBlock(char* block, size_t size) {
  const std::vector<char> before(block, block + size);
  QString expected;
  const bool has_message =
      Expected(reinterpret_cast<const uint8_t*>(block), size, &expected);

  QString message;
  Check(ReadSingleInstanceMessage(block, size, &message) == has_message);
  Check(!has_message || message == expected);
  Check(std::equal(before.begin(), before.end(), block));

  QString taken;
  Check(TakeSingleInstanceMessage(block, size, &taken) == has_message);
  if (has_message) {
    Check(taken == expected);
    Check(std::all_of(block, block + size, [](char c) { return c == 0; }));
  } else {
    Check(std::equal(before.begin(), before.end(), block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> whole(new char[kSingleInstanceBlockSize]());
  memcpy(whole.get(), data, std::min(size, kSingleInstanceBlockSize));
  CheckBlock(whole.get(), kSingleInstanceBlockSize);

  if (size <= kSingleInstanceBlockSize) {
    std::unique_ptr<char[]> own(new char[size]);
    if (size > 0)
      memcpy(own.get(), data, size);
    CheckBlock(own.get(), size);
  }
  return 0;
}
