// test::DebugOutput: every message of Qt's debug stream while it lives, from
// any thread, kept as lines for a test to search. One at a time; declare it
// before anything whose threads write to the stream, so that it outlives
// them.
#ifndef TESTS_DESKTOP_SUPPORT_DEBUG_OUTPUT_H_
#define TESTS_DESKTOP_SUPPORT_DEBUG_OUTPUT_H_

#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <QtGlobal>

namespace test {

class DebugOutput {
 public:
  DebugOutput() {
    std::lock_guard<std::mutex> lock(Mutex());
    current_ = this;
    previous_ = qInstallMessageHandler(&DebugOutput::Handle);
  }
  ~DebugOutput() {
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> lock(Mutex());
    current_ = nullptr;
  }
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return lines_;
  }
  // Forgets the messages kept so far.
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    lines_.clear();
  }
  // Whether some message holds |text|.
  bool Holds(const std::string& text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static void Handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (current_)
      current_->lines_.push_back(message.toStdString());
  }

  static inline DebugOutput* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  std::vector<std::string> lines_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_DEBUG_OUTPUT_H_
