// Games left to the user to install by hand: when the install worker has
// extracted a game's archive for the user to run the game's own setup, the
// folder it went into and the setup program found in it are kept in the file
// "config/hand_installs.json" of the program folder, so that the game's
// my-games row waits for that setup (and opens the folder) instead of
// offering a new extraction, until the game is found installed. A record
// counts only for the package it was extracted from. After a restart the
// game has no row (completed downloads are not kept in the list) until it
// is found installed, the record still watched for its setup; the library's
// "下载" extracts the kept package again.
//
// HandInstallStore reads the file afresh for each query and replaces it whole
// for each change; any thread (changes are serialised within the process).
#ifndef CVGAME30_HAND_INSTALL_H_
#define CVGAME30_HAND_INSTALL_H_

#include <string>
#include <vector>

#include <QString>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

struct HandInstall {
  p2sp::gid game_id = 0;
  // The MD5 of the package that was extracted.
  std::string package_md5;
  // The absolute folder it was extracted into.
  std::string folder;
  // The setup program, relative to |folder| ('/' separated); empty when the
  // archive has none.
  std::string setup;

  bool operator==(const HandInstall& other) const {
    return game_id == other.game_id && package_md5 == other.package_md5 &&
           folder == other.folder && setup == other.setup;
  }
};

// The setup program among an archive's file paths ('/' separated): the
// least deep file named "setup", "setup.exe" or "install.exe" (ignoring
// ASCII case), the first in path order of those; empty when there is none.
std::string SetupProgramOf(const std::vector<std::string>& paths);

// The file: a JSON object whose "hand_installs" is a list of objects with
// "game" (a number), "package", "folder" and "setup" (texts), one per game.
std::string FormatHandInstalls(const std::vector<HandInstall>& records);
// False for a text that is no such object; entries without a game, a
// package or an absolute folder are skipped.
bool ParseHandInstalls(const std::string& text, std::vector<HandInstall>* records);

class HandInstallStore {
 public:
  explicit HandInstallStore(std::string path);

  // The records; none when the file is missing or unreadable.
  std::vector<HandInstall> All() const;
  // The record of |game_id|; false when there is none.
  bool Find(p2sp::gid game_id, HandInstall* record) const;
  // Keeps |record| in place of the game's earlier one.
  [[nodiscard]] bool Remember(const HandInstall& record);
  // Drops the record of |game_id| (true when there is none).
  [[nodiscard]] bool Forget(p2sp::gid game_id);

 private:
  [[nodiscard]] bool Write(const std::vector<HandInstall>& records);

  const std::string path_;
};

// config/hand_installs.json in the program folder. GUI thread.
QString HandInstallFilePath();

#endif  // CVGAME30_HAND_INSTALL_H_
