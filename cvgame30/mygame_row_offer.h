// What a game's my-games row offers for a completed download of a game not
// installed, read from the P2SP root: the install again ("安装游戏"), or the
// wait for the game's own setup in the folder an earlier extraction left it
// in, or that an installer opened before it exited 0 (a HandInstall; the
// start button opens that folder). The row shows it, and the installer
// window names it as the way on of an install that ended without the
// game. The root queries may run on any thread; the default
// hand-install lookup reads the program folder's store (GUI thread).
#ifndef CVGAME30_MYGAME_ROW_OFFER_H_
#define CVGAME30_MYGAME_ROW_OFFER_H_

#include <functional>

#include "cvgame30/error_texts.h"
#include "cvgame30/hand_install.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {
class interface_root;
}

// The hand install record of a game; false when it has none.
using HandInstallLookup = std::function<bool(p2sp::gid game_id, HandInstall* record)>;
// The program's: the HandInstallStore of the program folder.
HandInstallLookup DefaultHandInstallLookup();

// Whether download |id| of game |game_id| is completed and the game not
// installed: its row offers the install again. False without a root and for
// k_no_did.
bool InstallPending(p2sp::interface_root* root, p2sp::gid game_id, p2sp::did id);
// Whether download |id| of game |game_id| was extracted for the user to run
// the game's own setup: the game's record (|record|) names one of the
// download's packages.
bool AwaitsOwnInstaller(p2sp::interface_root* root,
                        p2sp::gid game_id,
                        p2sp::did id,
                        const HandInstallLookup& lookup,
                        HandInstall* record);

// Whether the hand install |record| of download |id| came from an
// extraction: its package is an archive. False for a record an installer
// left when it exited 0 (nothing was extracted), and without the package.
bool HandInstallExtracted(p2sp::interface_root* root,
                          p2sp::did id,
                          const HandInstall& record);

// What the row of |game_id| offers now to go on after a first install (or a
// full package's install) that ended without the game: the update for an
// installed game, for a row that waits for the game's own setup the folder
// of an earlier extraction (or the installer that opened the setup, when
// nothing was extracted), else the install. kInstallGame without a root
// or a game it knows.
InstallWayOn InstallWayOnOf(p2sp::interface_root* root,
                            p2sp::gid game_id,
                            const HandInstallLookup& lookup);

#endif  // CVGAME30_MYGAME_ROW_OFFER_H_
