// SingleApplication: the desktop program's QApplication, kept to one running
// instance per user and instance key through the single-instance block
// (single_instance_block.h) in platform::RuntimeFolder(). A later start finds
// the instance running and leaves it a message (sendMessage); the running
// instance polls its block and emits each message it finds.
//
// GUI thread only; one object per process.
#ifndef CVGAME30_SINGLE_APPLICATION_H_
#define CVGAME30_SINGLE_APPLICATION_H_

#include <memory>

#include <QApplication>
#include <QString>

class QTimer;
class SingleInstanceBlock;

class SingleApplication : public QApplication {
  Q_OBJECT

 public:
  // The running instance's poll period, in milliseconds.
  static const int kPollIntervalMs = 1000;

  // Constructs the QApplication from |argc| and |argv| (both must outlive
  // it), then takes the block of |key|: another instance runs (isRunning()),
  // or this one becomes the running instance and polls every
  // |poll_interval_ms| (tests shorten it). When the block cannot be made (a
  // key that is not one plain file name among them), writes "Unable to
  // create single instance." to the debug stream and runs as an ordinary
  // instance that never polls.
  SingleApplication(int& argc,
                    char** argv,
                    const QString& key,
                    int poll_interval_ms = kPollIntervalMs);
  // Gives up the block (and with it the running instance's lock), then
  // destroys the QApplication.
  ~SingleApplication() override;

  // Gives up the block now (a running instance stops polling it): the quit
  // does so first, so that a start meanwhile is a first start even while
  // the rest of the quit waits (on a disk that does not answer).
  void releaseBlock();

  // Whether another instance held the block at start.
  bool isRunning() const { return running_; }
  // Leaves |message| (cut to the block) for the running instance and returns
  // at once; false when no other instance runs or the block cannot be
  // written.
  bool sendMessage(const QString& message);

 signals:
  // A non-empty message found in the block (running instance only).
  void messageAvailable(QString message);

 public slots:
  // Takes the block's message, if any, clearing the block, then emits it
  // once the block's lock is given up: a slot that runs an event loop (a
  // modal dialog) holds up no later start.
  void checkForMessage();

 private:
  bool running_ = false;
  std::unique_ptr<SingleInstanceBlock> block_;
  QTimer* timer_ = nullptr;
};

#endif  // CVGAME30_SINGLE_APPLICATION_H_
