// A received peer-protocol message: the PDU that the factory builds from one
// frame. It parses the frame's body into a message of its own while it is
// constructed (the packet may be reused as soon as the factory returns) and
// keeps the connection the frame arrived on alive while it lives.
#ifndef P2P_PROTOCOL_P2SP_PDU_H_
#define P2P_PROTOCOL_P2SP_PDU_H_

#include <boost/shared_ptr.hpp>

#include "p2p/connection_fwd.h"
#include "p2p/protocol/factory.h"
#include "p2p/protocol/message_traits.h"
#include "p2p/protocol/p2sp_msg.h"
#include "p2p/protocol/packet.h"

template <class Message>
class P2SPPDU : public P2SPMsg {
 public:
  // Registers, in the factory given, the creation of the message's PDU class
  // under the message's type id.
  class Creator : public P2SPFactory::Creator2<boost::shared_ptr<ql::nat::connection>,
                                               const Packet*> {
   public:
    explicit Creator(P2SPFactory* factory)
        : P2SPFactory::Creator2<boost::shared_ptr<ql::nat::connection>, const Packet*>(
              factory,
              MessageTraits<Message>::kTypeId) {}
    ~Creator() override {}

    // The PDU of |packet|, or null when the frame fails its check or its body
    // does not parse.
    P2SPMsg* operator()(boost::shared_ptr<ql::nat::connection> connection,
                        const Packet* packet) override {
      P2SPMsg* pdu = new typename MessageTraits<Message>::PDU(connection, packet);
      if (pdu->ok())
        return pdu;
      delete pdu;
      return nullptr;
    }
  };

  P2SPPDU(boost::shared_ptr<ql::nat::connection> connection, const Packet* packet)
      : P2SPMsg(MessageTraits<Message>::kTypeId, new Message),
        ok_(false),
        connection_(connection),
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
  virtual void handler() {}

  const boost::shared_ptr<ql::nat::connection>& connection() const { return connection_; }

 protected:
  bool ok_;
  boost::shared_ptr<ql::nat::connection> connection_;
  Message* typed_message_;
};

// The layer through which a receiving connection reads the typed message.
template <class Message>
class CMessageHandler : public P2SPPDU<Message> {
 public:
  CMessageHandler(boost::shared_ptr<ql::nat::connection> connection, const Packet* packet)
      : P2SPPDU<Message>(connection, packet) {}

  virtual Message* message() const { return this->typed_message_; }
};

#endif  // P2P_PROTOCOL_P2SP_PDU_H_
