// What a game's my-games row offers for a completed download of a game not
// installed, read from the P2SP root: the install again ("安装游戏"), or the
// wait for the game's own setup in the folder an earlier extraction left it
// in, or that an installer opened before it exited 0 (a HandInstall; the
// start button opens that folder); an installed game's update left to its
// own setup waits the same way. Whether such a package is installed is
// decided here for the install worker and the hand-install watch too. The
// row shows it, and the installer window names it as the way on of an
// install that ended without the game. The root queries may run on any
// thread; the default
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
// Whether download |id| of game |game_id| is completed and the game is
// installed and needs an update: an update waiting for the game's own setup
// (AwaitsOwnInstaller) waits in the row. False without a root and for
// k_no_did.
bool UpdatePending(p2sp::interface_root* root, p2sp::gid game_id, p2sp::did id);
// Whether game |game_id| is installed at |version| or above, as |root|
// knows it now: a package that ends at |version| is installed (the root
// plans the packages after it).
bool InstalledAtLeast(p2sp::interface_root* root,
                      p2sp::gid game_id,
                      const p2sp::version& version);
// Whether the package of |record|, left to the user, is installed: the game
// is installed at the package's end version or above (installed at all when
// the game's index no longer names the package).
bool HandInstallDone(p2sp::interface_root* root, const HandInstall& record);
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
