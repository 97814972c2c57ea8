/*
 * Gives the game views their default host and the shared rule for when a download button is
 * enabled.
 */
#include "cvgame30/game_card_host.h"

#include "cvgame30/app_delegate.h"

GameCardHost::~GameCardHost() = default;

GameCardHost* GameCardHost::Default() {
  return cvgameAppDelegate::instance();
}

bool GameDownloadEnabled(p2sp::interface_root* root, p2sp::gid id, bool without_root) {
  if (!root)
    return without_root;
  return root->game_not_installed(id) && !root->game_has_download(id);
}
