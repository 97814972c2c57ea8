/*
 * Checks a user record that counts as logged in as soon as any of its setters is called, whatever
 * the value. A fresh record holds fixed defaults, and reset() has to bring back exactly these,
 * which is why both tests share one helper. The same values are also reached as Qt properties,
 * whose names begin with an underscore.
 */
#include "cvgame30/user_manager.h"

#include <functional>

#include <QVariant>

#include "gtest/gtest.h"

namespace {

void ExpectDefaults(const UserManager& user) {
  EXPECT_FALSE(user.isLogined());
  EXPECT_FALSE(user.isAgent());
  EXPECT_EQ(QString::fromUtf8("crvn"), user.agentName());
  EXPECT_EQ(QString::fromUtf8("Corvina1号"), user.userName());
  EXPECT_EQ(QString::fromUtf8("Corvina1号"), user.userNick());
  EXPECT_EQ(0u, user.UID());
}

TEST(UserManagerTest, AFreshRecordIsLoggedOut) {
  UserManager user(nullptr);
  ExpectDefaults(user);
}

// Every setter marks the record logged in, also with the value it holds.
TEST(UserManagerTest, EverySetterLogsIn) {
  const struct {
    const char* name;
    std::function<void(UserManager*)> set;
  } kCases[] = {
      {"isAgent", [](UserManager* u) { u->setIsAgent(false); }},
      {"agentName", [](UserManager* u) { u->setAgentName("crvn"); }},
      {"userName",
       [](UserManager* u) { u->setUserName(QString::fromUtf8("Corvina1号")); }},
      {"userNick", [](UserManager* u) { u->setUserNick("nick"); }},
      {"UID", [](UserManager* u) { u->setUID(0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UserManager user(nullptr);
    // Each case needs a fresh record, because the logged-in mark stays until reset() and would
    // hide a setter that fails to set it.
    c.set(&user);
    EXPECT_TRUE(user.isLogined());
  }
}

TEST(UserManagerTest, ResetRestoresEveryDefault) {
  UserManager user(nullptr);
  user.setUserName("alice");
  user.setUserNick("Alice");
  user.setUID(77);
  user.setIsAgent(true);
  user.setAgentName("agent");
  ASSERT_TRUE(user.isLogined());
  user.reset();
  ExpectDefaults(user);
}

// The five properties read and write through the accessors.
TEST(UserManagerTest, PropertiesGoThroughTheAccessors) {
  UserManager user(nullptr);
  EXPECT_TRUE(user.setProperty("_userName", QString("bob")));
  // 5000000000 is above 4294967295, the largest 32-bit value, so a UID cut to 32 bits on its way
  // would come back changed.
  EXPECT_TRUE(user.setProperty("_UID", QVariant::fromValue<quint64>(5000000000ull)));
  EXPECT_EQ(QString("bob"), user.userName());
  EXPECT_EQ(5000000000ull, user.property("_UID").value<quint64>());
  EXPECT_TRUE(user.isLogined());
  EXPECT_EQ(QString("crvn"), user.property("_agentName").toString());
}

}  // namespace
