// The single-instance block: 1024 bytes shared by every process of one user
// that starts under one instance key, through which a later start leaves one
// message for the instance that already runs. The block is the file <key> in
// the runtime folder, mapped shared into each process. The first process to
// lock that file keeps the lock for its life, and so is the running instance;
// the lock goes with the process, however it ends, so a crash leaves nothing
// that stops a later start. Every access to the block's bytes holds a lock
// on a second file, <key>.lock. Every descriptor is close-on-exec.
//
// The block holds one QString as QDataStream writes it at Qt_4_8: a 32-bit
// big-endian byte count, then that many bytes of UTF-16 big-endian code
// units; a count of 0xFFFFFFFF is a null string. All zeros: no message.
//
// A SingleInstanceBlock is used on one thread (the GUI thread); the free
// functions are pure.
#ifndef CVGAME30_SINGLE_INSTANCE_BLOCK_H_
#define CVGAME30_SINGLE_INSTANCE_BLOCK_H_

#include <stddef.h>

#include <memory>
#include <string>

#include <QByteArray>
#include <QString>

// The size of the block in bytes.
const size_t kSingleInstanceBlockSize = 1024;

// The bytes of |message| as the block holds them, whole (a writer cuts them
// to the block).
QByteArray SerializeSingleInstanceMessage(const QString& message);

// Reads the string at the start of |block| (|size| bytes). True, with
// |*message| set, only for a well-formed, non-empty string that lies wholly
// inside the block (trailing bytes after it are ignored); false for zeros, a
// null string, an odd byte count or one that runs past the block. Reads no
// byte outside [block, block + size) and allocates only for a string that
// fits.
bool ReadSingleInstanceMessage(const char* block, size_t size, QString* message);

// What the running instance does with its block: reads the message as
// ReadSingleInstanceMessage does and, only when there is one, sets every
// byte of the block to zero. A block without a message stays as it is.
bool TakeSingleInstanceMessage(char* block, size_t size, QString* message);

class SingleInstanceBlock {
 public:
  enum class Role {
    kFirst,    // this process holds the block: it is the running instance
    kRunning,  // another process holds it: this one may leave a message
  };

  // Opens (or creates, mode 0600) the block of |key| in |folder| and takes
  // its role: the first holder zeroes the block. Null when |key| is not one
  // plain file name (nor "<key>.lock"), or the files cannot be opened,
  // locked, sized or mapped; the caller then runs as an ordinary instance.
  static std::unique_ptr<SingleInstanceBlock> Open(const QString& key,
                                                   const std::string& folder);

  // Unmaps the block and closes the files, which gives up the first
  // holder's lock.
  ~SingleInstanceBlock();
  SingleInstanceBlock(const SingleInstanceBlock&) = delete;
  SingleInstanceBlock& operator=(const SingleInstanceBlock&) = delete;

  Role role() const { return role_; }

  // Puts |message| at the start of the block, cut to the block's size,
  // under the lock; false only when the lock cannot be taken.
  [[nodiscard]] bool Write(const QString& message);

  // Under the lock, takes the block's message (TakeSingleInstanceMessage):
  // true, with |*message| set, when there was one; the block is zero
  // afterwards.
  bool Take(QString* message);

 private:
  SingleInstanceBlock(Role role, int block_fd, int lock_fd, char* block);

  const Role role_;
  const int block_fd_;
  const int lock_fd_;
  char* const block_;
};

#endif  // CVGAME30_SINGLE_INSTANCE_BLOCK_H_
