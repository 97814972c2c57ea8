/*
 * Settles in the constructor, once, which of two parts this process plays. The first instance
 * polls the block on a timer and emits what it takes; a later start gets no timer and only writes
 * through sendMessage. Without a block both paths do nothing.
 */
#include "cvgame30/single_application.h"

#include <QDebug>
#include <QTimer>

#include "cvgame30/single_instance_block.h"
#include "platform/folders.h"

SingleApplication::SingleApplication(int& argc,
                                     char** argv,
                                     const QString& key,
                                     int poll_interval_ms)
    : QApplication(argc, argv),
      block_(SingleInstanceBlock::Open(key, platform::RuntimeFolder())) {
  if (!block_) {
    qDebug() << "Unable to create single instance.";
    return;
  }
  running_ = block_->role() == SingleInstanceBlock::Role::kRunning;
  if (running_)
    return;
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &SingleApplication::checkForMessage);
  timer_->start(poll_interval_ms);
}

SingleApplication::~SingleApplication() {
  block_.reset();
}

void SingleApplication::releaseBlock() {
  if (timer_)
    timer_->stop();
  // A later start keeps its block here, so sendMessage still works afterwards.
  if (!running_)
    block_.reset();
}

bool SingleApplication::sendMessage(const QString& message) {
  return running_ && block_ && block_->Write(message);
}

void SingleApplication::checkForMessage() {
  QString message;
  if (block_ && block_->Take(&message))
    emit messageAvailable(message);
}
