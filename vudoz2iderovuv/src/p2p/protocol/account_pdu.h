// A received account-protocol message: the account client's instance of the
// message framework. Its frames' length counts the body only, its creators take
// the frame alone and its PDUs hold no connection.
#ifndef P2P_PROTOCOL_ACCOUNT_PDU_H_
#define P2P_PROTOCOL_ACCOUNT_PDU_H_

#include "p2p/protocol/factory.h"
#include "p2p/protocol/message_traits.h"
#include "p2p/protocol/p2sp_msg.h"
#include "p2p/protocol/packet.h"

namespace account {

template <class Message>
class P2SPPDU : public P2SPMsg {
 public:
  // Registers, in the factory given, the creation of the message's PDU class
  // under the message's account type id.
  class Creator : public P2SPFactory::Creator1<const Packet*> {
   public:
    explicit Creator(P2SPFactory* factory)
        : P2SPFactory::Creator1<const Packet*>(factory, MessageTraits<Message>::kTypeId) {
    }
    ~Creator() override {}

    // The PDU of |packet|, or null when the frame fails its check or its body
    // does not parse.
    P2SPMsg* operator()(const Packet* packet) override {
      P2SPMsg* pdu = new typename MessageTraits<Message>::PDU(packet);
      if (pdu->ok())
        return pdu;
      delete pdu;
      return nullptr;
    }
  };

  explicit P2SPPDU(const Packet* packet)
      : P2SPMsg(MessageTraits<Message>::kTypeId, new Message),
        ok_(false),
        typed_message_(static_cast<Message*>(message_)) {
    if (packet && packet->valid()) {
      ok_ = typed_message_->ParseFromArray(packet->body(),
                                           static_cast<int>(packet->body_size()));
    }
  }
  ~P2SPPDU() override {}

  bool ok() const override { return ok_; }
  void release() override {
    handler();
    delete this;
  }
  virtual Message* message() const { return typed_message_; }
  virtual void handler() {}

 protected:
  bool ok_;
  Message* typed_message_;
};

}  // namespace account

#endif  // P2P_PROTOCOL_ACCOUNT_PDU_H_
