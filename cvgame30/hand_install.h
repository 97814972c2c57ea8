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
// HandInstallStore keeps the records in memory, which are the truth once
// made or read: whatever later happens to the file, no record goes with it.
// It reads the file when it is made and again when ReloadIfChanged or a
// change finds the file changed, and replaces the file whole for each change.
// A file read again gives its records (a game's record there is the newer
// one), but for the games whose change the store could not write yet, and
// the records in memory it lacks are kept and written back. It reads a regular file only,
// opened without waiting (a FIFO there holds nobody), of at most
// kMaxHandInstallFileBytes. A file that is there but holds no records it can read is set
// aside as
// "<file>.damaged" (".damaged.1" to ".damaged.9" when taken) with a log line
// and never overwritten; the records in memory are written in its place. A
// file that cannot be opened (no permission, a socket) is not written over:
// it is logged once, read again at every look, and the records stay in
// memory until it reads or goes. With all ten names taken, a damaged file
// stays in place, unwritten, and the store's notice tells the user once. Any
// thread: queries wait only for other queries and changes of the records in
// memory, never for the file.
#ifndef CVGAME30_HAND_INSTALL_H_
#define CVGAME30_HAND_INSTALL_H_

#include <stddef.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "cvgame30/archive/setup_program.h"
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
  // (another file, size, modification or change time), or could not be
  // read at the last look.
  void ReloadIfChanged();

  // Told with the file's path, once for the store's life, when a damaged
  // file cannot be set aside because every set-aside name is taken: the
  // records are no longer written. Called on the thread that found it, with
  // the store's file lock held: it must not call into the store. Null: none.
  // SetFullNotice waits for a call under way, never for the file.
  using FullNotice = std::function<void(const std::string& path)>;
  void SetFullNotice(FullNotice notice);

  // The open(2) the file is read through (tests make it fail); the C
  // library's by default.
  using Opener = std::function<int(const char* path, int flags)>;
  void SetOpenerForTesting(Opener opener);

 private:
  // What identifies one state of the file; all 0 when there is none.
  struct FileState {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const FileState& other) const;
  };

  // Reads the file, always or when it changed (see above); each change of
  // the records starts with the latter, so that it writes over no change
  // made by another hand. Hold file_mutex_.
  void Load();
  void LoadIfChanged();
  // Drops the record of |game_id| when |drop| says so; false when the file
  // was not written.
  bool Drop(p2sp::gid game_id, const std::function<bool(const HandInstall&)>& drop);
  // Writes the records in memory as the file; the changes not written go
  // once it is written. Hold file_mutex_.
  [[nodiscard]] bool WriteRecords();
  // Logs |line| unless it is the last line logged since a look at the file
  // last ended well. Hold file_mutex_.
  void Complain(const QString& line);
  FileState CurrentFileState() const;

  const std::string path_;
  // Taken first: one reader or writer of the file at a time.
  std::mutex file_mutex_;
  // Guarded by file_mutex_: the file as last read or written; whether a
  // file that could not be read or set aside is in the way of writes and is
  // read again at every look; the line logged about it; the changes of the
  // records (a record, or none for a dropped one) the file does not hold
  // yet; whether the notice was given; the opener.
  FileState file_state_;
  bool held_ = false;
  bool read_again_ = false;
  QString complaint_;
  std::map<p2sp::gid, std::optional<HandInstall>> unwritten_;
  bool full_told_ = false;
  Opener opener_;
  // Apart from the file's lock, which a reader or writer waiting on a folder
  // that does not answer holds: the quit sets the notice aside without
  // waiting for that folder.
  std::mutex notice_mutex_;
  FullNotice full_notice_;  // guarded by notice_mutex_
  mutable std::mutex records_mutex_;
  std::vector<HandInstall> records_;  // guarded by records_mutex_
};

// config/hand_installs.json in the program folder. GUI thread.
QString HandInstallFilePath();
// What the user is told when the records file |path| is damaged and all of
// its set-aside names are taken (HandInstallStore::FullNotice).
QString HandInstallsFullText(const QString& path);
// The program's store: HandInstallStore::Shared of HandInstallFilePath().
// GUI thread.
std::shared_ptr<HandInstallStore> ProgramHandInstalls();

#endif  // CVGAME30_HAND_INSTALL_H_
