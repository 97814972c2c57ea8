// A named, manual-reset event shared by the processes of one user: the
// stand-in for a Windows named kernel event. The event lives in a file below
// RuntimeFolder()/named_events; every holder keeps a shared flock on it, so
// the event exists exactly while some process holds it open and is gone when
// its last holder closes it or dies. Set means the file is non-empty; a
// waiter watches the file with inotify (one watch from the first wait until
// Close). Every descriptor is close-on-exec.
// An object is used by one thread at a time.
#ifndef PLATFORM_NAMED_EVENT_H_
#define PLATFORM_NAMED_EVENT_H_

#include <chrono>
#include <optional>
#include <string>

namespace platform {

class NamedEvent {
 public:
  enum class Opened { kCreated, kAlreadyExisted };

  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event |name| unset, or opens it when a process holds it.
  // |name| must be one plain path component. Nothing on failure (errno set).
  [[nodiscard]] std::optional<Opened> CreateOrOpen(const std::string& name);
  // Opens the event only when it exists; false otherwise.
  [[nodiscard]] bool OpenExisting(const std::string& name);
  bool is_open() const { return fd_ >= 0; }

  // Sets the event: every present and later waiter sees it set. Manual reset:
  // it stays set.
  [[nodiscard]] bool Set();
  bool IsSet() const;
  // Waits until the event is set, for at most |timeout| when given; true when
  // it is set.
  bool Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // Lets the event go; the last holder's close removes it.
  void Close();

  // The folder that holds the events of this user.
  static std::string Folder();

 private:
  std::string path_;
  int fd_ = -1;
  // The inotify watch on |path_| that the first Wait makes; closed by Close.
  mutable int watch_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_EVENT_H_
