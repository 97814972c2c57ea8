// Engine::Pinger sends ICMP echo requests (pings) over IPv4 and reports the
// round-trip time.
//
// Its three ICMP entry points are those of platform/icmp.h, which needs an
// ICMP socket; without one every ping returns kPingFailed. One thread at a
// time uses a Pinger.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEPINGER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEPINGER_H_

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/logging.h"
#include "engineWinSockHelper.h"
#include "platform/error_codes.h"
#include "platform/icmp.h"

namespace Engine {

class Pinger {
 public:
  // Results of ping().
  enum {
    kPingFailed = 0,        // no ICMP handle, or an error other than below
    kPingPacketTooBig = 1,  // the request is too large to send
    kPingTimedOut = 2,      // no reply within the time-out
    kPingReplied = 3,       // a reply arrived
  };

  // Time-out of a ping without a time argument, in milliseconds.
  static constexpr int kDefaultTimeoutMs = 5000;

  Pinger()
      : fpIcmpCreateFile_(&platform::IcmpCreateFile),
        fpIcmpCloseHandle_(&platform::IcmpCloseHandle),
        fpIcmpSendEcho_(&platform::IcmpSendEcho),
        icmp_file_(platform::kInvalidIcmpHandle) {
    DCHECK(fpIcmpCreateFile_ && fpIcmpCloseHandle_ && fpIcmpSendEcho_);
    if (fpIcmpCreateFile_)
      icmp_file_ = fpIcmpCreateFile_();
    DCHECK(icmp_file_ != platform::kInvalidIcmpHandle);
  }

  ~Pinger() {
    if (icmp_file_ != platform::kInvalidIcmpHandle) {
      if (!fpIcmpCloseHandle_(icmp_file_))
        LOG(INFO) << "IcmpCloseHandle:" << platform::GetLastError();
      icmp_file_ = platform::kInvalidIcmpHandle;
    }
    std::vector<uint8>().swap(request_);
    std::vector<uint8>().swap(reply_);
  }

  // Pings |address| (IPv4, host byte order) with |size| bytes of data. |time|,
  // when given, holds the time-out in milliseconds on entry and the round-trip
  // time on return (0 unless the result is kPingReplied).
  int ping(uint32 address, unsigned short size, int* time) {
    if (!fpIcmpCreateFile_ || !fpIcmpCloseHandle_ || !fpIcmpSendEcho_ ||
        icmp_file_ == platform::kInvalidIcmpHandle) {
      return kPingFailed;
    }
    reply_.resize(std::max<size_t>(size, 8) + sizeof(platform::IcmpEchoReply));
    request_.resize(size, 'z');
    const uint32 timeout = time ? static_cast<uint32>(std::max(*time, 0))
                                : static_cast<uint32>(kDefaultTimeoutMs);
    const uint32 replies =
        fpIcmpSendEcho_(icmp_file_, htonl(address), request_.data(), size, reply_.data(),
                        static_cast<uint32>(reply_.size()), timeout);
    const platform::ErrorCode error = platform::GetLastError();

    int status = kPingFailed;
    if (replies)
      status = kPingReplied;
    else if (error == platform::kIpPacketTooBig)
      status = kPingPacketTooBig;
    else if (error == platform::kIpRequestTimedOut)
      status = kPingTimedOut;

    if (time) {
      *time = 0;
      if (status == kPingReplied) {
        platform::IcmpEchoReply reply;
        memcpy(&reply, reply_.data(), sizeof(reply));
        *time = static_cast<int>(reply.round_trip_time);
      }
    }
    if (status != kPingReplied)
      LOG(INFO) << "pinger IcmpSendEcho error : " << error;
    return status;
  }

  // Resolves |host| to an IPv4 address and pings it; kPingFailed when the name
  // does not resolve.
  int ping(const std::string& host, unsigned short size, int* time) {
    const uint32 address = WinSockHelper::resolveIPv4(host.c_str());
    if (!address) {
      if (time)
        *time = 0;
      return kPingFailed;
    }
    return ping(address, size, time);
  }

 private:
  typedef platform::IcmpHandle (*IcmpCreateFileFunction)();
  typedef bool (*IcmpCloseHandleFunction)(platform::IcmpHandle);
  typedef uint32_t (*IcmpSendEchoFunction)(platform::IcmpHandle,
                                           uint32_t,
                                           const void*,
                                           uint16_t,
                                           void*,
                                           uint32_t,
                                           uint32_t);

  IcmpCreateFileFunction fpIcmpCreateFile_;
  IcmpCloseHandleFunction fpIcmpCloseHandle_;
  IcmpSendEchoFunction fpIcmpSendEcho_;
  platform::IcmpHandle icmp_file_;
  std::vector<uint8> request_;
  std::vector<uint8> reply_;

  DISALLOW_COPY_AND_ASSIGN(Pinger);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEPINGER_H_
