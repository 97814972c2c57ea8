/*
 * Settles where a game stands between download and install by combining the root's installed
 * state, a copy of the shown download and the hand install record. InstallPending and
 * UpdatePending need the first two; AwaitsOwnInstaller then matches the record to the download by
 * package MD5, and HandInstallExtracted judges the matched package by its file name.
 * InstallWayOnOf chains them in that order for a game not installed. Nothing is kept between
 * calls, so two answers may reflect different moments.
 */
#include "cvgame30/mygame_row_offer.h"

#include <string>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

HandInstallLookup DefaultHandInstallLookup() {
  return [store = ProgramHandInstalls()](p2sp::gid game_id, HandInstall* record) {
    return store->Find(game_id, record);
  };
}

bool InstallPending(p2sp::interface_root* root, p2sp::gid game_id, p2sp::did id) {
  p2sp::download download;
  return root && id != p2sp::k_no_did && root->game_not_installed(game_id) &&
         root->get_shown_download(id, &download) &&
         download.status_ == p2sp::download_completed;
}

bool UpdatePending(p2sp::interface_root* root, p2sp::gid game_id, p2sp::did id) {
  p2sp::download download;
  return root && id != p2sp::k_no_did && root->game_need_upgrade(game_id) &&
         root->get_shown_download(id, &download) &&
         download.status_ == p2sp::download_completed;
}

bool InstalledAtLeast(p2sp::interface_root* root,
                      p2sp::gid game_id,
                      const p2sp::version& version) {
  p2sp::game game;
  return root && !root->game_not_installed(game_id) && root->get_game(game_id, &game) &&
         game.local_ver_ >= version;
}

bool HandInstallDone(p2sp::interface_root* root, const HandInstall& record) {
  p2sp::game game;
  if (!root || root->game_not_installed(record.game_id) ||
      !root->get_game(record.game_id, &game))
    return false;
  // A package the index no longer lists has no end version to compare with, so being installed at
  // all settles it; otherwise a local version equal to the end version already counts.
  const auto package = game.tasks_.find(record.package_md5);
  return package == game.tasks_.end() || game.local_ver_ >= package->second.ever_;
}

// |record| may be filled although the answer is false, since the lookup runs before the packages
// are compared: read it only after true.
bool AwaitsOwnInstaller(p2sp::interface_root* root,
                        p2sp::gid game_id,
                        p2sp::did id,
                        const HandInstallLookup& lookup,
                        HandInstall* record) {
  p2sp::download download;
  if (!root || !lookup || !lookup(game_id, record) ||
      !root->get_shown_download(id, &download))
    return false;
  for (const auto& package : download.packages_) {
    if (package.second.md5_ == record->package_md5)
      return true;
  }
  return false;
}

bool HandInstallExtracted(p2sp::interface_root* root,
                          p2sp::did id,
                          const HandInstall& record) {
  p2sp::download download;
  if (!root || !root->get_shown_download(id, &download))
    return false;
  for (const auto& package : download.packages_) {
    if (package.second.md5_ == record.package_md5)
      return IsArchiveFileName(package.second.filename_);
  }
  return false;
}

InstallWayOn InstallWayOnOf(p2sp::interface_root* root,
                            p2sp::gid game_id,
                            const HandInstallLookup& lookup) {
  p2sp::game game;
  if (!root || !root->get_game(game_id, &game))
    return InstallWayOn::kInstallGame;
  // Decided before any download is looked at, so the hand install checks below concern only games
  // not installed.
  if (!root->game_not_installed(game_id))
    return InstallWayOn::kUpdateGame;
  p2sp::did id = p2sp::k_no_did;
  HandInstall record;
  if (root->get_did(game_id, false, &id) && InstallPending(root, game_id, id) &&
      AwaitsOwnInstaller(root, game_id, id, lookup, &record)) {
    return HandInstallExtracted(root, id, record) ? InstallWayOn::kOwnInstaller
                                                  : InstallWayOn::kInstallerAgain;
  }
  return InstallWayOn::kInstallGame;
}
