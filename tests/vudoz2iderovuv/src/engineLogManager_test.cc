/*
 * Checks that the LogManager singleton pointer follows the object's lifetime and that text reaches
 * an installed callback. The callback is set and invoked through static calls, so it works without
 * an object.
 */
#include "engineLogManager.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace Engine {
namespace {

std::vector<std::string>* g_lines = nullptr;

void Record(const char* text) {
  g_lines->push_back(text);
}

class LogManagerTest : public testing::Test {
 protected:
  void SetUp() override { g_lines = &lines_; }
  void TearDown() override {
    // Record uses g_lines without a null check, so the callback must be removed before the pointer
    // is cleared.
    LogManager::setLogCallback(nullptr);
    g_lines = nullptr;
  }
  std::vector<std::string> lines_;
};

TEST_F(LogManagerTest, SingletonLivesWithTheObject) {
  EXPECT_EQ(nullptr, LogManager::getSingletonPtr());
  {
    LogManager manager;
    EXPECT_EQ(&manager, LogManager::getSingletonPtr());
    EXPECT_EQ(&manager, LogManager::getSingleton());
  }
  EXPECT_EQ(nullptr, LogManager::getSingletonPtr());
}

TEST_F(LogManagerTest, InvokeNeedsCallback) {
  // Text sent without a callback is dropped, not queued; only "one" arrives below.
  EXPECT_FALSE(LogManager::invokeLogCallback("lost"));
  LogManager::setLogCallback(&Record);
  EXPECT_TRUE(LogManager::invokeLogCallback("one"));
  LogManager::setLogCallback(nullptr);
  EXPECT_FALSE(LogManager::invokeLogCallback("two"));
  EXPECT_EQ(std::vector<std::string>{"one"}, lines_);
}

TEST_F(LogManagerTest, ForwardMessageAlwaysSucceeds) {
  LogManager manager;
  // Success is reported even when nobody receives the message, and only the last argument reaches
  // the callback.
  EXPECT_TRUE(manager.forwardMessage(1, "file.cc", 2, "source", "lost"));
  LogManager::setLogCallback(&Record);
  EXPECT_TRUE(manager.forwardMessage(1, "file.cc", 2, "source", "kept"));
  EXPECT_EQ(std::vector<std::string>{"kept"}, lines_);
}

}  // namespace
}  // namespace Engine
