// Reads the input as the game list. A text that does not parse adds nothing;
// one that parses numbers its classes 0, 1, 2... and every game names one.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/p2sp_document_fuzzer.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  p2sp::XmlParser parser;
  p2sp::game_map games;
  p2sp::class_map classes;
  if (!p2sp::parse_game_list(parser, input, &games, &classes)) {
    p2sp_fuzz::Require(games.empty() && classes.empty(), "a failed read added games");
    return 0;
  }
  int expected = 0;
  for (const auto& entry : classes)
    p2sp_fuzz::Require(entry.first == expected++, "class ids not contiguous");
  for (const auto& entry : games) {
    p2sp_fuzz::Require(entry.first == entry.second.gid_, "game under another id");
    p2sp_fuzz::Require(classes.count(entry.second.class_) == 1, "game of no class");
  }
  return 0;
}
