// Reader of a game's index document (<gid>/index.xml): the game's server
// version and its packages (full installs and patches) with their versions,
// sizes and texts, typed against the server version.
//
// Runs on the caller's thread; the caller owns the game map for the parse.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_XMLGAMEINDEX_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_XMLGAMEINDEX_H_

#include <stddef.h>

#include <string>

#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

// The most packages a game keeps from its index; the packages beyond are
// dropped and counted in the log.
constexpr size_t kMaxPackagesPerIndex = 1000;

// Package types (game_task::type_) as the index reader derives them.
enum package_type {
  package_full = 1,         // full install ending at or below the server version
  package_full_pre = 11,    // full install ending above it
  package_patch_older = 2,  // patch ending below the server version
  package_patch = 3,        // patch ending at the server version
  package_patch_pre = 31,   // patch ending above it
};

// Reads |text| into the game |id| of |games|: its server_ver_ and tasks_
// (packages keyed by their lower-cased filemd5; a package whose filemd5 is
// not 32 hexadecimal digits is dropped, as is one whose name is not one plain
// file name (base::IsPlainFileName), one whose file_size is above
// piece_layout::k_max_file_size, a second one with the same digest, and one
// that would give the game more than kMaxPackagesPerIndex packages).
// False when the text does not parse; the game is then unchanged.
bool parse_game_index(XmlParser& parser,
                      const std::string& text,
                      game_map* games,
                      gid id);

// The type of a package from |sver| to |ever| for a game at |server|.
int package_type_of(const version& sver, const version& ever, const version& server);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_XMLGAMEINDEX_H_
