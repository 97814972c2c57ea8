/*
 * Keeps one account record in memory, where storing a field and marking the login are one step,
 * whatever the value.
 */
#include "cvgame30/user_manager.h"

namespace {

const char kDefaultAgentName[] = "crvn";
const char kDefaultUserName[] = "Corvina1号";

}  // namespace

UserManager::UserManager(QObject* parent) : QObject(parent) {
  reset();
}

UserManager::~UserManager() = default;

void UserManager::setIsAgent(bool value) {
  _isAgent = value;
  setLogined(true);
}

void UserManager::setAgentName(QString value) {
  _agentName = std::move(value);
  setLogined(true);
}

void UserManager::setUserName(QString value) {
  _userName = std::move(value);
  setLogined(true);
}

void UserManager::setUserNick(QString value) {
  _userNick = std::move(value);
  setLogined(true);
}

void UserManager::setUID(quint64 value) {
  _UID = value;
  setLogined(true);
}

// Passing false clears only the flag and leaves the account fields as they were.
void UserManager::setLogined(bool value) {
  _isLogined = value;
}

// Assigns the members directly, since each field setter would turn the login flag back on.
void UserManager::reset() {
  _isLogined = false;
  _isAgent = false;
  _agentName = QString::fromUtf8(kDefaultAgentName);
  _userName = QString::fromUtf8(kDefaultUserName);
  _userNick = QString::fromUtf8(kDefaultUserName);
  _UID = 0;
}
