// Games left to the user to install by hand: when the install worker has
// extracted a game's archive for the user to run the game's own setup, the
// folder it went into and the setup program found in it are kept in the file
// "config/hand_installs.json" of the program folder, so that the game's
// my-games row waits for that setup (and opens the folder) instead of
// offering a new extraction, until the game is found installed. A record
// counts only for the package it was extracted from; it goes with its
// download's delete and with a new extraction of its game. After a restart
// the game has no row (completed downloads are not kept in the list) until
// it is found installed, the record still watched for its setup; the
// library's "下载" extracts the kept package again.
//
// HandInstallStore keeps the records in memory: it reads the file when it is
// made and again when ReloadIfChanged finds the file changed, and replaces
// the file whole for each change. It reads a regular file only, opened
// without waiting (a FIFO there holds nobody), of at most
// kMaxHandInstallFileBytes; a file that is there but holds no records it can
// read is set aside as "<file>.damaged" (".damaged.1" to ".damaged.9" when
// taken) with a log line and never overwritten. Any thread: queries wait only
// for other queries and changes of the records in memory, never for the file.
#ifndef CVGAME30_HAND_INSTALL_H_
#define CVGAME30_HAND_INSTALL_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <mutex>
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

// The largest records file read.
constexpr size_t kMaxHandInstallFileBytes = 1 << 20;

class HandInstallStore {
 public:
  // Reads |path| (see above).
  explicit HandInstallStore(std::string path);
  HandInstallStore(const HandInstallStore&) = delete;
  HandInstallStore& operator=(const HandInstallStore&) = delete;

  // The process's store of |path|: the same one for as long as anybody holds
  // it, made (and the file read) when nobody does.
  static std::shared_ptr<HandInstallStore> Shared(const std::string& path);

  // The records.
  std::vector<HandInstall> All() const;
  // The record of |game_id|; false when there is none.
  bool Find(p2sp::gid game_id, HandInstall* record) const;
  // Keeps |record| in place of the game's earlier one. False when the file
  // was not written (the record is kept in memory all the same).
  [[nodiscard]] bool Remember(const HandInstall& record);
  // Drops the record of |game_id| (true when there is none).
  [[nodiscard]] bool Forget(p2sp::gid game_id);
  // Drops |record| when it is still its game's record (true when it is not).
  [[nodiscard]] bool ForgetRecord(const HandInstall& record);
  // Reads the file again when it is not as this store last read or wrote it
  // (another file, size, modification or change time).
  void ReloadIfChanged();

 private:
  // What identifies one state of the file; all 0 when there is none.
  struct FileState {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const FileState& other) const;
  };

  // Reads the file into records_ (none when it is missing or damaged, which
  // is set aside), always or when it changed; each change of the records
  // starts with the latter, so that it writes over no change made by
  // another hand. Hold file_mutex_.
  void Load();
  void LoadIfChanged();
  // Drops the record of |game_id| when |drop| says so; false when the file
  // was not written.
  bool Drop(p2sp::gid game_id, const std::function<bool(const HandInstall&)>& drop);
  // Writes |records| as the file. Holds file_mutex_.
  [[nodiscard]] bool Write(const std::vector<HandInstall>& records);
  FileState CurrentFileState() const;

  const std::string path_;
  // Taken first: one reader or writer of the file at a time.
  std::mutex file_mutex_;
  // Guarded by file_mutex_: the file as last read or written, and whether a
  // damaged file that could not be set aside is in the way of writes.
  FileState file_state_;
  bool held_ = false;
  mutable std::mutex records_mutex_;
  std::vector<HandInstall> records_;  // guarded by records_mutex_
};

// config/hand_installs.json in the program folder. GUI thread.
QString HandInstallFilePath();
// The program's store: HandInstallStore::Shared of HandInstallFilePath().
// GUI thread.
std::shared_ptr<HandInstallStore> ProgramHandInstalls();

#endif  // CVGAME30_HAND_INSTALL_H_
