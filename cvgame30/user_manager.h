// UserManager: the account logged in to the account server (name, nickname,
// id and the agent fields token requests carry); no password. Any setter
// marks the record logged in; reset() restores the logged-out defaults.
// GUI thread.
#ifndef CVGAME30_USER_MANAGER_H_
#define CVGAME30_USER_MANAGER_H_

#include <QObject>
#include <QString>

class UserManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool _isAgent READ isAgent WRITE setIsAgent)
  Q_PROPERTY(QString _agentName READ agentName WRITE setAgentName)
  Q_PROPERTY(QString _userName READ userName WRITE setUserName)
  Q_PROPERTY(QString _userNick READ userNick WRITE setUserNick)
  Q_PROPERTY(quint64 _UID READ UID WRITE setUID)

 public:
  explicit UserManager(QObject* parent);
  ~UserManager() override;

  bool isAgent() const { return _isAgent; }
  QString agentName() const { return _agentName; }
  QString userName() const { return _userName; }
  QString userNick() const { return _userNick; }
  quint64 UID() const { return _UID; }
  bool isLogined() const { return _isLogined; }

  void setIsAgent(bool value);
  void setAgentName(QString value);
  void setUserName(QString value);
  void setUserNick(QString value);
  void setUID(quint64 value);
  void setLogined(bool value);
  void reset();

 private:
  bool _isLogined;
  bool _isAgent;
  QString _agentName;
  QString _userName;
  QString _userNick;
  quint64 _UID;
};

#endif  // CVGAME30_USER_MANAGER_H_
