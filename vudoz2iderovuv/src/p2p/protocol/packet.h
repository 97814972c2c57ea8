// The bytes of one frame in memory, and the encoder that turns a message into
// a frame. `Packet` is the peer protocol's frame, `account::Packet` the account
// protocol's; they differ only in what the length field counts.
#ifndef P2P_PROTOCOL_PACKET_H_
#define P2P_PROTOCOL_PACKET_H_

#include <stddef.h>

#include <vector>

#include "base/basictypes.h"
#include "p2p/protocol/frame.h"
#include "p2p/protocol/message_traits.h"

// One frame: the 6-byte header, then the body, in one growable vector owned by
// the packet. A packet may be empty. A connection reads a received frame into
// bytes() and checks it with valid() before anything uses its body.
template <FrameLength kRule>
class BasicPacket {
 public:
  static constexpr FrameLength kLengthRule = kRule;

  BasicPacket() = default;
  BasicPacket(BasicPacket&&) = default;
  BasicPacket& operator=(BasicPacket&&) = default;
  BasicPacket(const BasicPacket&) = delete;
  BasicPacket& operator=(const BasicPacket&) = delete;

  // The frame of |message|, whose type id is the one its class is registered
  // with. Empty when |message| is null, when it lacks a required field, when
  // its body exceeds the protocol's bound or when serialising fails.
  template <class Message>
  static BasicPacket Encode(const Message* message);

  std::vector<uint8>& bytes() { return bytes_; }
  const std::vector<uint8>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // The frame check: see IsValidFrame().
  bool valid() const { return IsValidFrame(kRule, data(), bytes_.size()); }

  // The first byte, or null when the packet is empty.
  const uint8* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }

  // The first body byte (offset 6), or null when the body is empty. Meaningful
  // for a packet that passed valid().
  const uint8* body() const {
    return body_size() != 0 && bytes_.size() > kFrameHeaderSize
               ? bytes_.data() + kFrameHeaderSize
               : nullptr;
  }

  // The body size that the length field announces (peer: length - 6, account:
  // length); 0 for a packet shorter than a header. Meaningful for a packet that
  // passed valid().
  uint32 body_size() const {
    if (bytes_.size() < kFrameHeaderSize)
      return 0;
    const uint32 length = ReadFrameHeader(bytes_.data()).length;
    return kRule == FrameLength::kWholeFrame ? length - kFrameHeaderSize : length;
  }

 private:
  std::vector<uint8> bytes_;
};

template <FrameLength kRule>
template <class Message>
BasicPacket<kRule> BasicPacket<kRule>::Encode(const Message* message) {
  BasicPacket packet;
  if (!message || !message->IsInitialized())
    return packet;
  const size_t body_size = message->ByteSizeLong();
  if (body_size > MaxFrameBodySize(kRule))
    return packet;
  packet.bytes_.resize(body_size + kFrameHeaderSize);
  const uint32 length = static_cast<uint32>(
      kRule == FrameLength::kWholeFrame ? body_size + kFrameHeaderSize : body_size);
  WriteFrameHeader(length,
                   static_cast<uint8>(internal::FrameTypeId<kRule, Message>::kValue),
                   packet.bytes_.data());
  uint8* body = body_size != 0 ? packet.bytes_.data() + kFrameHeaderSize : nullptr;
  if (!message->SerializeToArray(body, static_cast<int>(body_size)))
    packet.bytes_.clear();
  return packet;
}

// The peer protocol's frame: its length counts the header too.
typedef BasicPacket<FrameLength::kWholeFrame> Packet;

namespace account {

// The account protocol's frame: its length counts the body only.
typedef BasicPacket<FrameLength::kBodyOnly> Packet;

}  // namespace account

#endif  // P2P_PROTOCOL_PACKET_H_
