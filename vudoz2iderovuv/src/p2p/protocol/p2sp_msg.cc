/*
 * Owns a PDU's message until destruction and substitutes fixed text when there is none.
 */
#include "p2p/protocol/p2sp_msg.h"

#include <google/protobuf/message.h>

P2SPMsg::P2SPMsg(unsigned int type, google::protobuf::Message* message)
    : type_(type), message_(message) {}

P2SPMsg::~P2SPMsg() {
  delete message_;
}

// P2SPPDU overrides this with the result of its parse.
bool P2SPMsg::ok() const {
  return true;
}

std::string P2SPMsg::GetTypeName() const {
  if (!message_)
    return "No Message";
  return message_->GetTypeName();
}

std::string P2SPMsg::DebugString() const {
  return message_ ? message_->DebugString() : std::string();
}
