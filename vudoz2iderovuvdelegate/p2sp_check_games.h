// Local game detection and update planning: whether and which version of a
// game is installed (one of six detection routines chosen by the game id),
// the game's local state, and the chain of index packages that brings one
// version to another.
//
// Free functions on a game record the caller gives them for their whole run
// (the start sequence's own copy, or the root's record under its maps lock);
// they keep no state. Detection reads through a local_game_reader
// (p2sp_local_reader.h); the overloads without one read the user's store.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_CHECK_GAMES_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_CHECK_GAMES_H_

#include <stddef.h>

#include <map>
#include <string>

#include "base/string16.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {

// Position (0, 1, 2... in the order of download and application) to the
// package's md5_.
typedef std::map<int, std::string> plan;

// Local check types (game::lc_type_).
const int lc_normal = 0;

// info1_, info2_ and details_info_ from the per-game values 29-31 when empty.
void fill_game_info(game* g);

// Sets lc_type_ and runs the game's detection routine: local_ver_ and
// exe_path_ change only when a version was found. local_state_ becomes 0.
void check_game(game* g, const local_game_reader& reader);
void check_game(game* g);

// The detection routines (game ids in brackets); each writes its default
// version file and version key into the record when they are empty.
void check_version_file(game* g, const local_game_reader& reader);     // 1-7, 11, 16, 28
void check_launcher_xml(game* g, const local_game_reader& reader);     // 8, 12
void check_launcher_config(game* g, const local_game_reader& reader);  // 9, 18
void check_update_ini(game* g, const local_game_reader& reader);       // 10, 21
void check_version_meta(game* g, const local_game_reader& reader);     // 26
void check_config_ini(game* g, const local_game_reader& reader);       // 68

// Sets local_state_ from the versions, the program's existence and the
// packages; clears local_ver_ and exe_path_ when the program is gone.
void evaluate_local_state(game* g, const local_game_reader& reader);
void evaluate_local_state(game* g);

// A chain of packages from |from| to |to| into |out|: one direct package,
// then exact steps, then covering steps, and with |search| the cheapest of
// the chains a backward search finds. Packages whose start is not below
// their end take no part. False, |out| untouched, when there is none.
bool plan_update(const game& g,
                 const version& from,
                 const version& to,
                 plan* out,
                 bool search);

// The fourth strategy alone: the cheapest (by total size; of equal totals
// the first found) of all the chains a backward search from |to| finds among
// the packages that move forward and end at or above |from|. (Steps cover
// every chain the search can find; the search decides where they do not.)
// Its work grows with the package count (times its logarithm), whatever the
// number of chains.
bool search_update_chain(const game& g,
                         const version& from,
                         const version& to,
                         plan* out);

// plan_update from local_ver_ to server_ver_ without search.
bool has_update_path(const game& g, plan* out);

// The highest end among the packages starting at or below |from| (0.0.0.0
// when none) into |to|; true when it is above |from|.
bool find_predownload_target(const game& g, const version& from, version* to);

// The packages of |type|, in key order, as a plan copied to |out| when given.
size_t count_packages_of_type(const game& g, int type, plan* out);

// The program associated with a file extension or class name; "" when none.
base::string16 get_associated_program(const base::string16& key);

// Removes spaces, tabs and carriage returns (not line feeds) from the right
// and then the left end, as asked.
void trim(std::string* text, bool left, bool right);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_CHECK_GAMES_H_
