// PieceBuffer: a source of blocks that receives them in place, in a buffer of
// kPieceSize bytes laid out as a piece (block i of a piece at i * kBlockSize).
// When such a source completes a piece it received whole, in one stream, the
// task takes the buffer itself for the piece's check instead of keeping a
// copy of every block, and gives the source another buffer in exchange.
//
// An HTTP range connection is one (HttpConnection::piece_buffer); the task
// asks it from inside HttpCompleteBlock, on the engine's I/O thread, while
// no read of the source is under way.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_BUFFER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_BUFFER_H_

#include <memory>
#include <vector>

#include "base/basictypes.h"

class PieceBuffer {
 public:
  typedef std::vector<unsigned char> Bytes;

  // When the source's buffer holds the |size| bytes of |piece| as it
  // received them, from the piece's first byte on, swaps that buffer with
  // |*spare| (at least kPieceSize bytes) and returns true: |*spare| is then
  // the piece, and the source fills the buffer it got from its start.
  // Otherwise leaves both alone and returns false.
  virtual bool SwapPiece(int piece, uint32 size, std::shared_ptr<Bytes>* spare) = 0;

 protected:
  virtual ~PieceBuffer() {}
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_BUFFER_H_
