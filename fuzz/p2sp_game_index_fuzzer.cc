// Reads the input as one game's index.xml. Every package kept is keyed by
// its digest, 32 lower-case hexadecimal digits, is named by one plain file
// name and is no larger than the engine's largest file; a text that does not
// parse changes nothing.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/plain_file_name.h"
#include "base/utf_string_conversions.h"
#include "fuzz/p2sp_document_fuzzer.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  p2sp::XmlParser parser;
  p2sp::game_map games;
  games[1].gid_ = 1;
  if (!p2sp::parse_game_index(parser, input, &games, 1)) {
    p2sp_fuzz::Require(games[1].tasks_.empty() && games[1].server_ver_.empty(),
                       "a failed read changed the game");
    return 0;
  }
  p2sp_fuzz::Require(games.size() == 1, "another game appeared");
  for (const auto& entry : games[1].tasks_) {
    const std::string& key = entry.first;
    p2sp_fuzz::Require(key == entry.second.md5_, "package under another key", key);
    p2sp_fuzz::Require(key.size() == 32, "digest of the wrong length", key);
    for (char c : key) {
      p2sp_fuzz::Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'),
                         "digest not lower-case hexadecimal", key);
    }
    p2sp_fuzz::Require(entry.second.gid_ == 1, "package of another game");
    const std::string name = base::UTF16ToUTF8(entry.second.name_);
    p2sp_fuzz::Require(base::IsPlainFileName(name), "a name outside the folder", name);
    p2sp_fuzz::Require(entry.second.size_ <= p2sp::piece_layout::k_max_file_size,
                       "a size above the largest file");
  }
  return 0;
}
