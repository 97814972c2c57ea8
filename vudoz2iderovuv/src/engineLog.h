// Engine::BeaconLog writes the engine's analytics records (beacons): one
// query string of the analytics pixel protocol per file, Base64-encoded, in
// the engine's log folder (Preferences::DIR_LOG), for the log-file uploader
// to send later.
//
// Every operation is static and reads what it needs from the preferences; no
// object is ever made. Failures are silent: a record that cannot be written
// leaves no file behind. A record file is named
//   <Time::Now internal value>_<client_id>_<sid>_<MD5 of sid>.log
// and holds the Base64 text alone (no line end).
#ifndef VUDOZ2IDEROVUV_SRC_ENGINELOG_H_
#define VUDOZ2IDEROVUV_SRC_ENGINELOG_H_

#include <string>
#include <vector>

#include "base/basictypes.h"

namespace Engine {

class BeaconLog {
 public:
  // Record kinds.
  enum Kind {
    KIND_USER = 1,      // "?type=user&uid=%s&os=%s&ver=%s&net=%s&gid=%s&sid=%s"
    KIND_TASK = 2,      // "?type=task&uid=%s&tid=%s&oid=%s&sid=%s"
    KIND_DOWNLOAD = 3,  // "?type=download&uid=%s&tid=%s&h1=%s&h2=%s&p1=%s&p2=%s&sid=%s"
    KIND_SPEED = 4,     // "?type=speed&uid=%s&h=%s&p=%s&sid=%s"
    KIND_UPNP =
        5,  // "?type=upnp&uid=%s&support=%s&equip=%s&success=%s&err=%s&info=%s&sid=%s"
    KIND_TEST = 6,  // "?type=test&uid=%s&s1=%s&p1=%s&s2=%s&p2=%s&sid=%s"
  };

  // Events of send(): 0 to 2 a task record (operation 0 to 2), 3 download,
  // 4 speed, 5 UPnP, 6 user, 7 test.
  enum Event {
    EVENT_TASK_0 = 0,
    EVENT_TASK_1 = 1,
    EVENT_TASK_2 = 2,
    EVENT_DOWNLOAD = 3,
    EVENT_SPEED = 4,
    EVENT_UPNP = 5,
    EVENT_USER = 6,
    EVENT_TEST = 7,
  };

  // Writes the user record; always true. Called once per engine start, after
  // the preferences are filled.
  static bool start();

  // The user record: client_id, win_version, moudle_version, net_type,
  // game_id (decimal) and sid.
  static void logUser();

  // The test record: pings each of the pair values "__PING_SERVER1" and
  // "__PING_SERVER2" four times (3000 ms time-out each, no reply or 0 ms
  // counting as 3000) and records, per server, the mean of the two middle
  // times. Blocks for up to 24 seconds.
  static void logTest();

  // Formats the record of |event| with |texts|, one per placeholder in
  // order, and writes it. Nothing happens for an unknown event or a wrong
  // number of texts.
  static void send(int event, const std::vector<std::string>& texts);

  // The record of |event|, or an empty text when the event is unknown or the
  // number of texts does not match its placeholders.
  static std::string format(int event, const std::vector<std::string>& texts);

  // Writes one record file (see above); |kind| is not used. Without
  // preferences nothing is written.
  static void writeRecord(int kind, const std::string& record);

  // The pinging result of one server from its four round-trip times: each 0
  // counts as 3000; (sum - largest - smallest) / 2.
  static unsigned int pingScore(const int (&times)[4]);

  // Always null: no BeaconLog object is ever made.
  static BeaconLog* getSingletonPtr() { return nullptr; }

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(BeaconLog);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINELOG_H_
