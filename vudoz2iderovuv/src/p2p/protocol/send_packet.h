// One peer frame queued for sending on a connection. The connection's write
// queue owns it and deletes it once it has been written or when the connection
// goes away.
#ifndef P2P_PROTOCOL_SEND_PACKET_H_
#define P2P_PROTOCOL_SEND_PACKET_H_

#include <utility>

#include "base/basictypes.h"
#include "p2p/protocol/packet.h"

struct SendPacket {
  // Encodes |message| (an empty packet when it cannot be encoded). |type| is
  // the id the sender gives the frame, as a rule the message's own.
  template <class Message>
  SendPacket(const Message* message, unsigned int type)
      : packet(Packet::Encode(message)), type(type), sent(0) {}
  // A frame encoded already.
  SendPacket(Packet encoded, unsigned int type)
      : packet(std::move(encoded)), type(type), sent(0) {}
  SendPacket(const SendPacket&) = delete;
  SendPacket& operator=(const SendPacket&) = delete;

  Packet packet;
  uint32 type;
  // Bytes of |packet| already written.
  uint32 sent;
};

#endif  // P2P_PROTOCOL_SEND_PACKET_H_
