// The account protocol's registered messages: the type id each message of
// P2spAu.proto travels under, its PDU class, and the registration of the nine
// creators in the account client's factory. Used on the account I/O thread.
#ifndef AU_ACCOUNT_MESSAGES_H_
#define AU_ACCOUNT_MESSAGES_H_

#include <memory>
#include <vector>

#include "p2p/protocol/account_pdu.h"
#include "p2p/protocol/factory.h"
#include "p2p/protocol/packet.h"
#include "protobuf/P2spAu.pb.h"

namespace au {

// X(type id, message name without its "Message" suffix), in the order the
// creators are registered (requests and replies by type, the heartbeat last).
#define ACCOUNT_PROTOCOL_MESSAGES(X) \
  X(2, LoginReq)                     \
  X(3, LoginRep)                     \
  X(4, LogoutReq)                    \
  X(5, LogoutRep)                    \
  X(6, TokenReq)                     \
  X(7, TokenRep)                     \
  X(8, BussinessTokenReq)            \
  X(9, BussinessTokenRep)            \
  X(1, Heartbeat)

const unsigned int kAccountMessageCount = 9;

// The type ids as the client's dispatcher names them.
enum AccountMessageType : unsigned int {
  kHeartbeatType = 1,
  kLoginReqType = 2,
  kLoginRepType = 3,
  kLogoutReqType = 4,
  kLogoutRepType = 5,
  kTokenReqType = 6,
  kTokenRepType = 7,
  kBussinessTokenReqType = 8,
  kBussinessTokenRepType = 9,
};

using CRVN::P2SPAU::PROTOCOL::BussinessTokenRepMessage;
using CRVN::P2SPAU::PROTOCOL::BussinessTokenReqMessage;
using CRVN::P2SPAU::PROTOCOL::HeartbeatMessage;
using CRVN::P2SPAU::PROTOCOL::LoginRepMessage;
using CRVN::P2SPAU::PROTOCOL::LoginReqMessage;
using CRVN::P2SPAU::PROTOCOL::LogoutRepMessage;
using CRVN::P2SPAU::PROTOCOL::LogoutReqMessage;
using CRVN::P2SPAU::PROTOCOL::TokenRepMessage;
using CRVN::P2SPAU::PROTOCOL::TokenReqMessage;

}  // namespace au

#define DECLARE_ACCOUNT_PDU(type_id, name)                   \
  namespace au {                                             \
  class name##PDU : public account::P2SPPDU<name##Message> { \
   public:                                                   \
    explicit name##PDU(const account::Packet* packet)        \
        : account::P2SPPDU<name##Message>(packet) {}         \
    void handler() override {}                               \
  };                                                         \
  }                                                          \
  namespace account {                                        \
  template <>                                                \
  struct MessageTraits<au::name##Message> {                  \
    static constexpr unsigned int kTypeId = type_id;         \
    typedef au::name##PDU PDU;                               \
  };                                                         \
  }
ACCOUNT_PROTOCOL_MESSAGES(DECLARE_ACCOUNT_PDU)
#undef DECLARE_ACCOUNT_PDU

namespace au {

// The creators of the nine account messages, registered in one factory for as
// long as this object lives; destroying it withdraws them newest first, each
// putting back what it displaced. The factory must outlive it.
class AccountMessageCreators {
 public:
  explicit AccountMessageCreators(P2SPFactory* factory);
  ~AccountMessageCreators();
  AccountMessageCreators(const AccountMessageCreators&) = delete;
  AccountMessageCreators& operator=(const AccountMessageCreators&) = delete;

 private:
  std::vector<std::unique_ptr<Functor<P2SPMsg*>>> creators_;
};

// Registers the creators of all account messages in |factory|; they stay
// registered until the returned object is destroyed.
std::unique_ptr<AccountMessageCreators> RegisterAccountMessages(P2SPFactory* factory);

// The account frame of |message| (body length, 0x01, its type id, body);
// empty when the message cannot be encoded.
template <class Message>
std::vector<char> EncodeAccountFrame(const Message& message) {
  const account::Packet packet = account::Packet::Encode(&message);
  return std::vector<char>(packet.bytes().begin(), packet.bytes().end());
}

}  // namespace au

#endif  // AU_ACCOUNT_MESSAGES_H_
