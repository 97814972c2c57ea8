// Feeds arbitrary bytes to the peer protocol's frame layer and message factory
// the way a peer connection does: a stream of frames, each checked by its
// header before it is taken whole, handed to the factory under its type byte,
// dispatched by type and released. Every message that parses must encode back
// to a valid frame that parses to the same message, and every released PDU
// must have let go of its connection. Every valid frame's body is also
// decoded in place as a block answer, with the verdict and fields the message
// parse gives. The whole input is also checked as one frame of each protocol.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <boost/shared_ptr.hpp>

#include "p2p/protocol/data_response_frame.h"
#include "p2p/protocol/frame.h"
#include "p2p/protocol/packet.h"
#include "p2p/protocol/peer_messages.h"

namespace {

struct Registry {
  Registry() : creators(RegisterPeerMessages(&factory)) {
    // Missing required fields are reported by the runtime on every refusal.
    google::protobuf::SetLogHandler(nullptr);
  }
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators;
};

void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

// Re-encodes |message| and parses the frame again through the factory.
template <class Message>
void CheckRoundTrip(const P2SPFactory& factory, const Message& message) {
  Packet packet = Packet::Encode(&message);
  Check(!packet.bytes().empty());
  Check(packet.valid());
  Check(packet.bytes()[5] == MessageTraits<Message>::kTypeId);
  P2SPMsg* again = factory.Create(packet.bytes()[5], nullptr, &packet);
  Check(again != nullptr);
  Check(static_cast<typename MessageTraits<Message>::PDU*>(again)
            ->message()
            ->SerializeAsString() == message.SerializeAsString());
  again->release();
}

void Dispatch(const P2SPFactory& factory, P2SPMsg* pdu) {
  switch (pdu->type()) {
#define DISPATCH_PEER_MESSAGE(type_id, name)                           \
  case type_id:                                                        \
    CheckRoundTrip(factory, *static_cast<name##PDU*>(pdu)->message()); \
    break;
    PEER_PROTOCOL_MESSAGES(DISPATCH_PEER_MESSAGE)
#undef DISPATCH_PEER_MESSAGE
    default:
      Check(false);
  }
  Check(!pdu->GetTypeName().empty());
}

// Decodes |packet|'s body in place as a block answer and as the message.
void CheckDataResponseDecoding(const Packet& packet) {
  if (!packet.valid())
    return;
  DataResponseMessage message;
  const bool parsed =
      message.ParseFromArray(packet.body(), static_cast<int>(packet.body_size()));
  DataResponseView view;
  Check(DecodeDataResponseBody(packet.body(), packet.body_size(), &view) == parsed);
  if (!parsed)
    return;
  Check(view.task_id == message.task_id());
  Check(view.index == message.index());
  Check(view.size == message.data().size());
  Check(view.size == 0 || memcmp(view.data, message.data().data(), view.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Registry* registry = new Registry;
  const P2SPFactory& factory = registry->factory;

  boost::shared_ptr<int> owner(new int(0));
  boost::shared_ptr<ql::nat::connection> connection(
      owner, static_cast<ql::nat::connection*>(nullptr));
  const long references = owner.use_count();

  Packet packet;
  size_t offset = 0;
  while (size - offset >= kFrameHeaderSize) {
    const FrameHeader header = ReadFrameHeader(data + offset);
    const int64 body_size = FrameBodySizeToRead(FrameLength::kWholeFrame, header.length);
    if (body_size < 0)
      break;
    // A frame cut short by the end of the input is handed over as it is: the
    // frame check must refuse it.
    const size_t frame_size =
        std::min(kFrameHeaderSize + static_cast<size_t>(body_size), size - offset);
    packet.bytes().assign(data + offset, data + offset + frame_size);
    offset += frame_size;

    CheckDataResponseDecoding(packet);
    P2SPMsg* pdu = factory.Create(header.type, connection, &packet);
    if (!pdu)
      continue;
    Check(packet.valid());
    Check(pdu->type() == header.type);
    Check(pdu->ok());
    Dispatch(factory, pdu);
    pdu->release();
    Check(owner.use_count() == references);
  }

  Packet peer_frame;
  peer_frame.bytes().assign(data, data + size);
  if (peer_frame.valid())
    Check(peer_frame.body_size() + kFrameHeaderSize == size);
  account::Packet account_frame;
  account_frame.bytes().assign(data, data + size);
  if (account_frame.valid())
    Check(account_frame.body_size() + kFrameHeaderSize == size);
  return 0;
}
