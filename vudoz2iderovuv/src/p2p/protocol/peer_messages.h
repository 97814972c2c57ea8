// The peer protocol's registered messages: the type id each message class
// travels under, its PDU class, and the registration of all their creators in
// an owner's factory. Include this header to encode or receive peer messages.
#ifndef P2P_PROTOCOL_PEER_MESSAGES_H_
#define P2P_PROTOCOL_PEER_MESSAGES_H_

#include <memory>
#include <vector>

#include "p2p/protocol/factory.h"
#include "p2p/protocol/msg.pb.h"
#include "p2p/protocol/p2sp_msg.h"
#include "p2p/protocol/p2sp_pdu.h"

// X(type id, message name without its "Message" suffix), for every message
// registered with the factory, in type id order.
#define PEER_PROTOCOL_MESSAGES(X)     \
  X(1, Ping)                          \
  X(2, LoginCisRequest)               \
  X(3, LoginCisResponse)              \
  X(4, PeerListRequest)               \
  X(5, PeerListResponse)              \
  X(6, LoginTunnelRequest)            \
  X(7, LoginTunnelResponse)           \
  X(8, NatToPeerRequest)              \
  X(9, NatToPeerResponse)             \
  X(10, PeerConnectHandShakeRequest)  \
  X(11, PeerConnectHandShakeResponse) \
  X(12, BBMRequest)                   \
  X(13, BBMResponse)                  \
  X(14, DataRequetst)                 \
  X(15, DataResponse)                 \
  X(16, PublicPortRequest)            \
  X(17, PublicPortResponse)

const unsigned int kPeerMessageCount = 17;

#define DECLARE_PEER_PDU(type_id, name)                                                \
  class name##PDU : public CMessageHandler<name##Message> {                            \
   public:                                                                             \
    name##PDU(boost::shared_ptr<ql::nat::connection> connection, const Packet* packet) \
        : CMessageHandler<name##Message>(connection, packet) {}                        \
    void handler() override {}                                                         \
  };                                                                                   \
  template <>                                                                          \
  struct MessageTraits<name##Message> {                                                \
    static constexpr unsigned int kTypeId = type_id;                                   \
    typedef name##PDU PDU;                                                             \
  };
PEER_PROTOCOL_MESSAGES(DECLARE_PEER_PDU)
#undef DECLARE_PEER_PDU

// The creators of every peer message, registered in one factory for as long
// as this object lives; destroying it puts back what each displaced. The
// factory must outlive it.
class PeerMessageCreators {
 public:
  explicit PeerMessageCreators(P2SPFactory* factory);
  ~PeerMessageCreators();
  PeerMessageCreators(const PeerMessageCreators&) = delete;
  PeerMessageCreators& operator=(const PeerMessageCreators&) = delete;

 private:
  std::vector<std::unique_ptr<Functor<P2SPMsg*>>> creators_;
};

// Registers the creators of all peer messages in |factory|; they stay
// registered until the returned object is destroyed. The engine's peer network
// calls this once for its factory.
std::unique_ptr<PeerMessageCreators> RegisterPeerMessages(P2SPFactory* factory);

#endif  // P2P_PROTOCOL_PEER_MESSAGES_H_
