/*
 * Expands the message list into one self-registering creator per type id and owns them until they
 * unregister.
 */
#include "p2p/protocol/peer_messages.h"

PeerMessageCreators::PeerMessageCreators(P2SPFactory* factory) {
  creators_.reserve(kPeerMessageCount);
// The creator's constructor registers it in the factory; the vector only keeps it alive.
#define ADD_PEER_CREATOR(type_id, name) \
  creators_.emplace_back(new P2SPPDU<name##Message>::Creator(factory));
  PEER_PROTOCOL_MESSAGES(ADD_PEER_CREATOR)
#undef ADD_PEER_CREATOR
}

PeerMessageCreators::~PeerMessageCreators() {
  // Newest first, so that each creator puts back what it displaced.
  while (!creators_.empty())
    creators_.pop_back();
}

std::unique_ptr<PeerMessageCreators> RegisterPeerMessages(P2SPFactory* factory) {
  return std::make_unique<PeerMessageCreators>(factory);
}
