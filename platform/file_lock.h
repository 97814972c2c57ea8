// Whole-file advisory locks between processes (flock). They stand for the
// Windows named mutex around a shared file and for opening a file "without
// sharing": a second process that wants the file sees it as in use.
#ifndef PLATFORM_FILE_LOCK_H_
#define PLATFORM_FILE_LOCK_H_

namespace platform {

// Takes an exclusive lock on |fd|, waiting for it. False on error.
[[nodiscard]] bool LockFile(int fd);
// Takes an exclusive lock on |fd| only when nobody holds one. False (and the
// last error kErrorSharingViolation) when another descriptor holds it.
[[nodiscard]] bool TryLockFile(int fd);
[[nodiscard]] bool UnlockFile(int fd);

// Holds an exclusive lock on a descriptor for its lifetime.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(int fd);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

}  // namespace platform

#endif  // PLATFORM_FILE_LOCK_H_
