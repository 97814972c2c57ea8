// The base of every received message (PDU): its type id and the parsed
// protocol-buffer message, which it owns. Whoever gets a PDU from the factory
// ends it with release(), exactly once.
#ifndef P2P_PROTOCOL_P2SP_MSG_H_
#define P2P_PROTOCOL_P2SP_MSG_H_

#include <string>

#include <boost/noncopyable.hpp>

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

class P2SPMsg : private boost::noncopyable {
 public:
  // Takes ownership of |message|, which may be null.
  P2SPMsg(unsigned int type, google::protobuf::Message* message);
  virtual ~P2SPMsg();

  virtual bool ok() const;
  // Runs the PDU's handler, then deletes the PDU.
  virtual void release() = 0;

  unsigned int type() const { return type_; }

  // The carried message's protocol-buffer type name ("PingMessage"), or
  // "No Message" when the PDU carries none.
  std::string GetTypeName() const;
  // The carried message's protocol-buffer debug text, or "" without one.
  std::string DebugString() const;

 protected:
  unsigned int type_;
  google::protobuf::Message* message_;
};

#endif  // P2P_PROTOCOL_P2SP_MSG_H_
