// Forward declaration of the peer network's connection, for code that only
// passes connections around by shared pointer (the message framework's
// creators and the PDUs they build). Include the connection's own header to
// use one.
#ifndef P2P_CONNECTION_FWD_H_
#define P2P_CONNECTION_FWD_H_

#include <boost/shared_ptr.hpp>

namespace ql {
namespace nat {

class connection;

}  // namespace nat
}  // namespace ql

#endif  // P2P_CONNECTION_FWD_H_
