// Reads the input as p2sp.xml. A text that does not parse leaves the record
// as it was; one that parses goes through the configuration store and comes
// back with the same servers and ping attributes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/p2sp_document_fuzzer.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace {

bool SameServers(const p2sp::server_list& a, const p2sp::server_list& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].ip != b[i].ip || a[i].port != b[i].port ||
        a[i].isp != b[i].isp)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2sp::set_host_resolver(&p2sp_fuzz::ResolveLiteral);
  const std::string input(reinterpret_cast<const char*>(data), size);
  p2sp::XmlParser parser;
  p2sp::settings read;
  read.url_ = "untouched";
  if (!p2sp::parse_p2sp_xml(parser, input, &read)) {
    p2sp_fuzz::Require(
        read.url_ == "untouched" && read.cis_.empty() && read.ping_.empty(),
        "a failed read changed the record");
    return 0;
  }
  p2sp::save_settings(read);
  p2sp::settings loaded;
  p2sp::load_settings(&loaded);
  p2sp_fuzz::Require(SameServers(read.cis_, loaded.cis_), "rendezvous servers changed");
  p2sp_fuzz::Require(SameServers(read.tunnel_, loaded.tunnel_), "tunnel servers changed");
  p2sp_fuzz::Require(read.listen_port_ == loaded.listen_port_, "listen port changed");
  p2sp_fuzz::Require(read.url_ == loaded.url_, "beacon URL changed");
  for (const auto& entry : read.ping_) {
    if (entry.first.find('.') == std::string::npos && !entry.first.empty()) {
      p2sp_fuzz::Require(loaded.ping_.count(entry.first) == 1, "ping attribute lost",
                         entry.first);
    }
  }
  return 0;
}
