// How a task's file is cut: blocks, the unit a connection or a peer fetches
// and the block bitmap keeps a state for, and pieces, the unit checked
// against the seed's MD5. Constants only; used by every engine part that
// counts in blocks or pieces, and by the host, which sizes its own files and
// bitmaps the same way.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_

#include "base/basictypes.h"

// Bytes of a block (every block but the last one of a file).
constexpr uint32 kBlockSize = 32768;
constexpr uint32 kBlocksPerPiece = 8;
// Bytes of a piece (every piece but the last one of a file).
constexpr uint32 kPieceSize = kBlockSize * kBlocksPerPiece;
// Block indices are signed 32-bit numbers: the most blocks, and so bytes, a
// file can have.
constexpr int64 kMaxBlockCount = 0x7fffffff;
constexpr int64 kMaxFileSize = kMaxBlockCount * kBlockSize;

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_
