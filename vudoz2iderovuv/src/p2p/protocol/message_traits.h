// Binds a protocol-buffer message class to the type id it travels under and to
// its PDU class. Each protocol specialises its own template once per message
// it registers; using a message that has no specialisation does not compile.
#ifndef P2P_PROTOCOL_MESSAGE_TRAITS_H_
#define P2P_PROTOCOL_MESSAGE_TRAITS_H_

#include "p2p/protocol/frame.h"

// Peer protocol. A specialisation provides:
//   static constexpr unsigned int kTypeId;  // the frame's type byte
//   typedef ... PDU;                    // built by the message's creator
template <class Message>
struct MessageTraits;

namespace account {

// Account protocol; same members as the peer protocol's MessageTraits.
template <class Message>
struct MessageTraits;

}  // namespace account

namespace internal {

// The type id of |Message| in the protocol whose frames follow |kRule|.
template <FrameLength kRule, class Message>
struct FrameTypeId;

template <class Message>
struct FrameTypeId<FrameLength::kWholeFrame, Message> {
  static constexpr unsigned int kValue = MessageTraits<Message>::kTypeId;
};

template <class Message>
struct FrameTypeId<FrameLength::kBodyOnly, Message> {
  static constexpr unsigned int kValue = account::MessageTraits<Message>::kTypeId;
};

}  // namespace internal

#endif  // P2P_PROTOCOL_MESSAGE_TRAITS_H_
