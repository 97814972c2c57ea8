/*
 * Turns an event number and a list of texts into a query string and stores it, Base64-encoded, in
 * a file of its own. logUser and logTest collect their texts from the preferences, the pair values
 * and the pings and pass them to send, which has format fill the event's row of kRecordFormats and
 * gives the result to writeRecord. The code keeps no state between calls, and without the
 * Preferences singleton no file is written.
 */
#include "engineLog.h"

#include <algorithm>

#include "base/base64.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/md5.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "engineDictionary.h"
#include "engineMemoryMapFile.h"
#include "enginePinger.h"
#include "enginePreferences.h"

namespace Engine {

namespace {

// format() fills the rows by hand and knows only %s; any other printf conversion would be copied
// into the record as it stands.
struct RecordFormat {
  int kind;
  const char* format;
};

// Closed by a row of kind -1.
const RecordFormat kRecordFormats[] = {
    {BeaconLog::KIND_USER, "?type=user&uid=%s&os=%s&ver=%s&net=%s&gid=%s&sid=%s"},
    {BeaconLog::KIND_TASK, "?type=task&uid=%s&tid=%s&oid=%s&sid=%s"},
    {BeaconLog::KIND_DOWNLOAD,
     "?type=download&uid=%s&tid=%s&h1=%s&h2=%s&p1=%s&p2=%s&sid=%s"},
    {BeaconLog::KIND_SPEED, "?type=speed&uid=%s&h=%s&p=%s&sid=%s"},
    {BeaconLog::KIND_UPNP,
     "?type=upnp&uid=%s&support=%s&equip=%s&success=%s&err=%s&info=%s&sid=%s"},
    {BeaconLog::KIND_TEST, "?type=test&uid=%s&s1=%s&p1=%s&s2=%s&p2=%s&sid=%s"},
    {-1, nullptr},
};

const char kPingServer1[] = "__PING_SERVER1";
const char kPingServer2[] = "__PING_SERVER2";
const unsigned short kPingDataSize = 32;
const int kPingTimeoutMs = 3000;
const int kPingsPerServer = 4;

// Event and kind numbers differ: 6 is EVENT_USER as an event but KIND_TEST as a kind. An unknown
// event gives -1, for which FormatOfKind finds no row, so format returns an empty text.
int KindOfEvent(int event) {
  switch (event) {
    case BeaconLog::EVENT_TASK_0:
    case BeaconLog::EVENT_TASK_1:
    case BeaconLog::EVENT_TASK_2:
      return BeaconLog::KIND_TASK;
    case BeaconLog::EVENT_DOWNLOAD:
      return BeaconLog::KIND_DOWNLOAD;
    case BeaconLog::EVENT_SPEED:
      return BeaconLog::KIND_SPEED;
    case BeaconLog::EVENT_UPNP:
      return BeaconLog::KIND_UPNP;
    case BeaconLog::EVENT_USER:
      return BeaconLog::KIND_USER;
    case BeaconLog::EVENT_TEST:
      return BeaconLog::KIND_TEST;
  }
  return -1;
}

const char* FormatOfKind(int kind) {
  for (const RecordFormat* row = kRecordFormats; row->kind != -1; ++row) {
    if (row->kind == kind)
      return row->format;
  }
  return nullptr;
}

// The texts a record names by preference; an absent one stays empty.
std::string StringPreference(bool (Preferences::*getter)(std::string*)) {
  std::string value;
  Preferences* preferences = Preferences::getSingletonPtr();
  if (preferences)
    (preferences->*getter)(&value);
  return value;
}

unsigned int PingServer(Pinger* pinger, const std::string& server) {
  int times[kPingsPerServer];
  for (int i = 0; i < kPingsPerServer; ++i) {
    // The slot goes in as the time-out and comes back as the round-trip time; without a reply it
    // is set to 0, which pingScore counts as 3000.
    times[i] = kPingTimeoutMs;
    if (pinger->ping(server, kPingDataSize, &times[i]) != Pinger::kPingReplied)
      times[i] = 0;
  }
  return BeaconLog::pingScore(times);
}

}  // namespace

// static
bool BeaconLog::start() {
  logUser();
  return true;
}

// static
void BeaconLog::logUser() {
  int game_id = -1;
  Preferences* preferences = Preferences::getSingletonPtr();
  if (preferences)
    preferences->game_id(&game_id);
  // The order follows the placeholders uid, os, ver, net, gid, sid; format checks only the number
  // of texts, so a swap would go unnoticed.
  send(EVENT_USER, {StringPreference(&Preferences::client_id),
                    StringPreference(&Preferences::win_version),
                    StringPreference(&Preferences::moudle_version),
                    StringPreference(&Preferences::net_type), base::IntToString(game_id),
                    StringPreference(&Preferences::sid)});
}

// static
void BeaconLog::logTest() {
  std::string server1;
  std::string server2;
  bool ok = _engineGetPairValueString(kPingServer1, &server1);
  DCHECK(ok) << kPingServer1;
  ok = _engineGetPairValueString(kPingServer2, &server2);
  DCHECK(ok) << kPingServer2;

  unsigned int score1 = 0;
  unsigned int score2 = 0;
  {
    Pinger pinger;
    score1 = PingServer(&pinger, server1);
    score2 = PingServer(&pinger, server2);
  }
  send(EVENT_TEST,
       {StringPreference(&Preferences::client_id), server1, base::UintToString(score1),
        server2, base::UintToString(score2), StringPreference(&Preferences::sid)});
}

// static
unsigned int BeaconLog::pingScore(const int (&times)[4]) {
  // Dropping both extremes takes a single lost ping out of the result: 20, 0, 40, 30 counts as 20,
  // 3000, 40, 30 with the sum 3090, and (3090 - 3000 - 20) / 2 = 35. With two lost pings one 3000
  // stays in: 20, 0, 0, 30 gives 1515.
  unsigned int sum = 0;
  unsigned int largest = 0;
  unsigned int smallest = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned int time =
        times[i] > 0 ? static_cast<unsigned int>(times[i]) : kPingTimeoutMs;
    sum += time;
    largest = i == 0 ? time : std::max(largest, time);
    smallest = i == 0 ? time : std::min(smallest, time);
  }
  return (sum - largest - smallest) / 2;
}

// static
std::string BeaconLog::format(int event, const std::vector<std::string>& texts) {
  const char* format = FormatOfKind(KindOfEvent(event));
  if (!format)
    return std::string();
  std::string record;
  size_t used = 0;
  for (const char* p = format; *p; ++p) {
    // For EVENT_SPEED the texts u, 10, 20, s give ?type=speed&uid=u&h=10&p=20&sid=s. Only the
    // format is scanned, so a %s inside a text stays as it is.
    if (p[0] == '%' && p[1] == 's') {
      if (used == texts.size())
        return std::string();
      record += texts[used++];
      ++p;
    } else {
      record += *p;
    }
  }
  if (used != texts.size())
    return std::string();
  return record;
}

// static
void BeaconLog::send(int event, const std::vector<std::string>& texts) {
  const std::string record = format(event, texts);
  DCHECK(!record.empty()) << "beacon event " << event;
  if (!record.empty())
    writeRecord(KindOfEvent(event), record);
}

// static
void BeaconLog::writeRecord(int kind, const std::string& record) {
  Preferences* preferences = Preferences::getSingletonPtr();
  if (!preferences)
    return;
  std::string client_id;
  std::string sid;
  preferences->client_id(&client_id);
  preferences->sid(&sid);

  // The time sets the records of one session apart, as Create empties a file that already has the
  // name.
  const std::string name = base::Int64ToString(base::Time::Now().ToInternalValue()) +
                           "_" + client_id + "_" + sid + "_" + base::MD5HexDigest(sid) +
                           ".log";
  const base::FilePath path =
      preferences->getDirectory(Preferences::DIR_LOG).Append(base::UTF8ToWide(name));

  std::string encoded;
  if (!base::Base64Encode(record, &encoded) || encoded.empty())
    return;

  MemoryMapFile file;
  bool written = false;
  // Create reserves the full encoded size first, because Write at an offset cuts the data off at
  // the file's length.
  if (file.Create(path.value().c_str(), encoded.size())) {
    written = file.Write(0, encoded.data(), static_cast<uint32>(encoded.size())) ==
              encoded.size();
    file.Close();
  }
  // Also reached when Create failed, since that can leave a file behind after opening it.
  if (!written && !base::file_util::Delete(path, true))
    LOG(WARNING) << "a partly written record file stays: " << path.value();
}

}  // namespace Engine
