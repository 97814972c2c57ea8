/*
 * Supplies the shared peer record, the timing settings and the text form of addresses.
 * from_environment hands the variable's text to parse, which starts from the defaults and
 * overrides one field per valid entry. now() prefers an injected clock to the monotonic one.
 */
#include "nat/local_peer.h"

#include <stdio.h>
#include <stdlib.h>

#include "base/string_number_conversions.h"
#include "base/string_split.h"

namespace ql {
namespace nat {

const char kDurationsVariable[] = "QUILLON_NAT_DURATIONS";
const char kTestDialVariable[] = "QUILLON_NAT_TEST_DIAL";

local_peer& the_local_peer() {
  // Built on the first call; the empty braces zero the numbers and leave the lists empty.
  static local_peer peer = {};
  return peer;
}

int64 durations::now() const {
  if (clock)
    return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

durations durations::from_environment() {
  const char* text = getenv(kDurationsVariable);
  return text ? parse(text) : durations();
}

durations durations::parse(const std::string& text) {
  durations result;
  std::vector<std::string> entries;
  base::SplitString(text, ',', &entries);
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string name = entry.substr(0, equals);
    int value = 0;
    // Zero and negative values are dropped, so no period becomes zero and the casts to uint32
    // below cannot wrap: "tick_ms=0" alone keeps the one-second default.
    if (!base::StringToInt(entry.substr(equals + 1), &value) || value <= 0)
      continue;
    if (name == "tick_ms")
      result.tick = std::chrono::milliseconds(value);
    else if (name == "reply_ms")
      result.reply_timeout = std::chrono::milliseconds(value);
    else if (name == "connect_ms")
      result.connect_timeout = std::chrono::milliseconds(value);
    else if (name == "ping_ticks")
      result.ping_ticks = static_cast<uint32>(value);
    else if (name == "cycle_ticks")
      result.peer_list_cycle_ticks = static_cast<uint32>(value);
    else if (name == "check_ms")
      result.session_check = std::chrono::milliseconds(value);
    else if (name == "probe_ms")
      result.probe_timeout = std::chrono::milliseconds(value);
    else if (name == "server_idle_ms")
      result.server_idle = std::chrono::milliseconds(value);
    else if (name == "accept_retry_ms")
      result.accept_retry = std::chrono::milliseconds(value);
  }
  return result;
}

std::string ip_to_string(uint32 ip) {
  char text[16];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF,
           (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

}  // namespace nat
}  // namespace ql
