// The 6-byte frame header shared by the peer protocol and the account
// protocol: a little-endian u32 length, the version byte 0x01 and the message
// type id, followed by the protocol-buffer body. The two protocols differ only
// in what the length counts (see FrameLength).
#ifndef P2P_PROTOCOL_FRAME_H_
#define P2P_PROTOCOL_FRAME_H_

#include <stddef.h>

#include "base/basictypes.h"

// What a frame's length field counts.
enum class FrameLength {
  // Peer protocol: the whole frame, header included (body size + 6).
  kWholeFrame,
  // Account protocol: the body only.
  kBodyOnly,
};

const size_t kFrameHeaderSize = 6;
const uint8 kFrameVersion = 0x01;

// Largest body a peer connection reads (20 MiB).
const uint32 kMaxPeerFrameBodySize = 20 * 1024 * 1024;
// Largest body the account connection reads (1 MiB).
const uint32 kMaxAccountFrameBodySize = 1024 * 1024;

// The largest body size a frame of |rule| may carry.
uint32 MaxFrameBodySize(FrameLength rule);

struct FrameHeader {
  uint32 length;
  uint8 version;
  uint8 type;
};

// Reads the header from the first kFrameHeaderSize bytes at |bytes|.
FrameHeader ReadFrameHeader(const uint8* bytes);
// Writes a header with |length|, the version byte and |type| into the first
// kFrameHeaderSize bytes at |bytes|.
void WriteFrameHeader(uint32 length, uint8 type, uint8* bytes);

// The body size that the length field |length| announces, or -1 when no such
// body may be read: a peer length below 6 (it would wrap) and any body above
// the protocol's bound are refused. Readers call this on the header before
// they allocate or read anything of the body. Peer connections further close
// on an empty body (a frame that is only a header); that is their decision.
int64 FrameBodySizeToRead(FrameLength rule, uint32 length);

// The frame check of a received frame of |size| bytes at |bytes|: at least a
// header, a length field that matches |size| under |rule| and announces a body
// within the protocol's bound, and the version byte 0x01. The type byte is not
// checked.
bool IsValidFrame(FrameLength rule, const uint8* bytes, size_t size);

#endif  // P2P_PROTOCOL_FRAME_H_
