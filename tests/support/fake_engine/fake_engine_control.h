// The control side of the fake engine library (libfake_zarnith3.so): a test
// that loads the library the way the program loads the engine scripts its
// answers, watches the commands it got and makes its task report progress,
// completion, speed and errors. Everything the fake does with the host's
// callback happens on the fake's own thread, as in the real engine. Commands
// are answered as the engine answers them: a start of a task that runs,
// waits for a slot or is complete, and a stop of a task that neither runs
// nor waits, change nothing and are not answered.
//
//   auto* control = test::FakeEngineControlOf(library_path);
//   control->Reset();
//   control->SetAnswer("start", 6);
#ifndef TESTS_SUPPORT_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_
#define TESTS_SUPPORT_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace test {

class FakeEngineControl {
 public:
  // Forgets the calls, answers and tasks (not a running engine).
  virtual void Reset() = 0;
  // The code the next answers to |command| ("add", "start", "stop",
  // "delete") carry. -1 for "add", "stop" or "delete": the engine does the
  // work but holds the answer back until ReleaseHeld (never, without it).
  virtual void SetAnswer(const std::string& command, int code) = 0;
  // Makes the held answers, in the order they were held, with code 0, after
  // the work of the commands made before.
  virtual void ReleaseHeld() = 0;
  // The state of a task right after its add (1; 5 holds the whole file).
  virtual void SetAddState(int state) = 0;
  // P2SP_StartEngine's result.
  virtual void SetStartResult(bool result) = 0;

  // The saved bitmap bytes the last add of |key| carried.
  virtual std::string AddedBitmap(const std::string& key) = 0;
  // The commands so far: "start_engine <save path> <download limit> <p2p
  // threshold> <cis count>", "add <key> <bbm bytes> <seed bytes> <folder>",
  // "start <key>", "stop <key>", "delete <key>", "user <kind> <a> <b>",
  // "stop_engine".
  virtual std::vector<std::string> Calls() = 0;
  // Waits (up to 20 s) until a call equal to |call| was made.
  virtual bool WaitForCall(const std::string& call) = 0;
  // Waits (up to 20 s) until a call that starts with |prefix| was made.
  virtual bool WaitForCallStarting(const std::string& prefix) = 0;

  // On the fake's thread: the task's verified bytes become |verified| (its
  // blocks marked verified and its .bbm file written), then OnTaskProgress.
  virtual void Progress(const std::string& key, uint64_t verified) = 0;
  // The task completes: the partial file becomes the final file (written
  // with |content| when not empty), the .bbm is written, OnTaskComplete.
  virtual void Complete(const std::string& key, const std::string& content) = 0;
  // One speed report with the task at |bytes_per_second|.
  virtual void Speed(const std::string& key, int bytes_per_second) = 0;
  virtual void HttpError(const std::string& key, int code) = 0;
  // A later start answer for the task with |code|, as when a task the
  // engine queued under its own limit is launched.
  virtual void StartAnswer(const std::string& key, int code) = 0;
  // The next P2SP_StopEngine makes a progress report of the task at
  // |verified| bytes as its last work, before the engine's thread ends.
  virtual void ReportWhileStopping(const std::string& key, uint64_t verified) = 0;
  virtual void Statistics(const std::string& task_id, uint64_t http_received) = 0;
  virtual void SessionSpeed(unsigned http_rate, unsigned p2p_rate) = 0;
  // |blocks| block-state and |progress| progress callbacks of the task,
  // interleaved, as fast as the host takes them; returns once made.
  virtual void Flood(const std::string& key, int blocks, int progress) = 0;
  // Returns once the fake's thread ran everything queued before.
  virtual void Sync() = 0;
  // The download limit the engine holds now (its MaxDownloadSpeed).
  virtual int MaxDownloadSpeed() = 0;

 protected:
  ~FakeEngineControl() {}
};

// The control of the fake library at |path| (loaded with dlopen, kept).
FakeEngineControl* FakeEngineControlOf(const std::string& path);

}  // namespace test

#endif  // TESTS_SUPPORT_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_
