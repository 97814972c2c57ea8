// How the engine cuts a task's file: blocks, the unit a connection or a peer
// fetches and the block bitmap keeps a state for, and pieces, the unit
// checked against the seed's MD5. Part of the interface the engine library
// exports: the engine counts in these units, and the host sizes its own files
// and bitmaps the same way. Constants only.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEBLOCKLAYOUT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEBLOCKLAYOUT_H_

#include <stdint.h>

// Bytes of a block (every block but the last one of a file).
constexpr uint32_t kBlockSize = 32768;
constexpr uint32_t kBlocksPerPiece = 8;
// Bytes of a piece (every piece but the last one of a file).
constexpr uint32_t kPieceSize = kBlockSize * kBlocksPerPiece;
// Block indices are signed 32-bit numbers: the most blocks, and so bytes, a
// file can have.
constexpr int64_t kMaxBlockCount = 0x7fffffff;
constexpr int64_t kMaxFileSize = kMaxBlockCount * kBlockSize;

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEBLOCKLAYOUT_H_
