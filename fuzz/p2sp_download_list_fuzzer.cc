// Reads the input as the saved download list. What was read, written again
// and read back, is written the same way a second time.
#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <string>

#include "fuzz/p2sp_document_fuzzer.h"
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

namespace {

std::string Print(p2sp::XmlParser& parser, const p2sp::download_records& records) {
  p2sp::download_views views;
  for (const auto& entry : records) {
    if (!entry.second->packages_.empty())
      views[entry.first] = entry.second.get();
  }
  return p2sp::print_downloads(parser, views);
}

// The records with their dids numbered from 0, so that two reads compare.
std::string Renumbered(p2sp::XmlParser& parser, p2sp::download_records* records) {
  p2sp::download_records renumbered;
  p2sp::did next = 0;
  for (auto& entry : *records)
    renumbered[next++] = std::move(entry.second);
  return Print(parser, renumbered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  p2sp::XmlParser parser;
  p2sp::download_records first;
  if (!p2sp::parse_downloads(parser, input, &first)) {
    p2sp_fuzz::Require(first.empty(), "a failed read restored downloads");
    return 0;
  }
  for (const auto& entry : first) {
    p2sp_fuzz::Require(entry.first == entry.second->did_, "download under another id");
    p2sp_fuzz::Require(entry.second->status_ == p2sp::download_loaded,
                       "status not loaded");
    p2sp_fuzz::Require(!entry.second->ever_.to_string().empty(), "no end version");
  }
  // Packages without a digest or index are written but not read back (their
  // downloads could never be matched with an index either): leave them out.
  for (auto it = first.begin(); it != first.end();) {
    bool readable = true;
    for (const auto& package : it->second->packages_)
      readable &= !package.second.md5_.empty() && package.first != -1;
    it = readable ? std::next(it) : first.erase(it);
  }
  const std::string written = Renumbered(parser, &first);
  p2sp::download_records second;
  p2sp_fuzz::Require(p2sp::parse_downloads(parser, written, &second),
                     "a written list does not read back", written);
  const std::string rewritten = Renumbered(parser, &second);
  p2sp_fuzz::Require(written == rewritten, "the list changed on a second round",
                     written + "\n----\n" + rewritten);
  return 0;
}
