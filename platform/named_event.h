// A named, manual-reset event shared by the processes of one user: the
// stand-in for a Windows named kernel event. The event lives in a file below
// RuntimeFolder()/named_events; every holder keeps a shared flock on it, so
// the event exists exactly while some process holds it open and is gone when
// its last holder closes it or dies. Set means the file is non-empty; a
// waiter watches the file with inotify (one watch from the first wait until
// Close), or, where inotify cannot be set up (its per-user limit) or a poll
// fails, tests the file once a second. Every descriptor is close-on-exec.
// An object is used by one thread at a time; only Interrupt may come from
// another thread while one waits.
#ifndef PLATFORM_NAMED_EVENT_H_
#define PLATFORM_NAMED_EVENT_H_

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  // Waits until the event is set, for at most |timeout| when given, or until
  // Interrupt; true when it is set. A failed poll does not end the wait: it
  // goes on testing the event once a second.
  bool Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // Ends a Wait of this object on another thread, and every later one, at
  // once, without touching the event that other holders see.
  void Interrupt();
  // Lets the event go; the last holder's close removes it.
  void Close();

  // The folder that holds the events of this user.
  static std::string Folder();

  // Tests only: the poll that waits use; null restores the system's.
  using PollFunction = int (*)(struct pollfd*, nfds_t, int);
  static void SetPollForTesting(PollFunction poll);

 private:
  // Takes |fd| of the event at |path| as this object's handle; false when
  // no descriptor is left for the interrupt.
  bool Hold(int fd, const std::string& path);

  std::string path_;
  int fd_ = -1;
  // The inotify watch on |path_| that the first Wait makes; closed by Close.
  mutable int watch_ = -1;
  // Readable once Interrupt was called (an eventfd made with the handle).
  int interrupt_ = -1;
  // The same for a wait that tests once a second after a failed poll.
  std::atomic<bool> interrupted_{false};
  mutable std::mutex interrupt_mutex_;
  mutable std::condition_variable interrupt_signal_;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_EVENT_H_
