// The peer protocol written out by hand for tests: reading fields out of a
// message body split by ParseWireFields (account_wire.h, the wire form both
// protocols share) and the peer frame around a body. Test doubles speak the
// peer protocol with it without the engine's generated classes: a process
// that loads the engine library must not register the engine's message
// descriptors a second time, and an encoding of their own checks the
// engine's. Plain functions, any thread.
#ifndef TESTS_SUPPORT_PEER_WIRE_H_
#define TESTS_SUPPORT_PEER_WIRE_H_

#include <functional>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "tests/support/account_wire.h"

namespace test {

// The last varint of field |number|, or |fallback|.
uint64 WireVarint(const std::vector<WireField>& fields, int number, uint64 fallback = 0);
// Every varint of repeated field |number| (not packed), in order.
std::vector<uint64> WireVarints(const std::vector<WireField>& fields, int number);
// Every length-delimited value of field |number| (embedded messages).
std::vector<std::string> WireMessages(const std::vector<WireField>& fields, int number);

// A peer-protocol frame: length (whole frame, little-endian), 0x01, type,
// body. The second form writes |length| as given, right or wrong.
std::string PeerFrame(int type, const std::string& body);
std::string PeerFrame(uint32 length, int type, const std::string& body);

// Blocking socket I/O of whole peer frames. SendAllBytes: false when the
// peer went away. ReadPeerFrame: false at the end of the stream or on an
// error, with |*bad| set for a header that is no peer frame (a length below
// 6 or a body above |max_body|, a version byte other than 1).
bool SendAllBytes(int fd, const std::string& bytes);
// A listening TCP socket on 127.0.0.1:|port| (0: any free port) with its
// port in |*bound|, or -1 with errno set.
int ListenOnLoopback(uint16 port, uint16* bound);
// Accepts connections on |listen_fd| until it fails (as it does once shut
// down), handing each with the IPv4 address (host order) and port it came
// from to |take|; a connection that |take| refuses is closed and ends the
// loop.
void AcceptEach(int listen_fd,
                const std::function<bool(int fd, uint32 ip, uint16 port)>& take);
// A TCP connection to 127.0.0.1:|port|, or -1.
int ConnectToLoopback(uint16 port);
bool ReadPeerFrame(int fd, uint32 max_body, int* type, std::string* body, bool* bad);

}  // namespace test

#endif  // TESTS_SUPPORT_PEER_WIRE_H_
