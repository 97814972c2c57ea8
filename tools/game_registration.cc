/*
 * Turns a game id into a detection routine, then writes what that routine looks for: first the
 * version file on disk, then the registry values under the current user. VersionFileOf is the base
 * table, and DetectionOf derives the routine from it except for the ids it names itself.
 * RegisterInstalledGame checks its arguments before it touches anything, but a later failure does
 * not undo earlier writes, so a version file can remain without its registry entry.
 */
#include "tools/game_registration.h"

#include <filesystem>
#include <fstream>

#include "base/utf_string_conversions.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"

namespace {

bool SetText(platform::RegistryStore* store,
             const std::u16string& key,
             const std::u16string& name,
             const std::u16string& text) {
  if (store->CreateKey(platform::RegistryRoot::kCurrentUser, u"", key, nullptr) !=
      platform::kErrorSuccess) {
    return false;
  }
  platform::RegistryValue value;
  value.name = name;
  value.type = platform::kRegSz;
  // The terminating NUL is stored as part of the data, as is customary for REG_SZ, so "ab" becomes
  // three UTF-16 units.
  value.data = platform::Utf16ToUtf16Le(text + u'\0');
  return store->SetValue(platform::RegistryRoot::kCurrentUser, key, value) ==
         platform::kErrorSuccess;
}

bool SetDefaultText(platform::RegistryStore* store,
                    const std::u16string& key,
                    const std::u16string& text) {
  // An empty value name addresses the key's default value, which is where file associations are
  // kept.
  return SetText(store, key, u"", text);
}

// How the detection routine of a game finds it.
enum class Detection {
  kNone,
  kVersionFile,  // a file association, the version file's first word
  kUpdateIni,    // the per-user key's "launcher", "[DownLoad] curversion"
  kConfigIni,    // a file association, "[Version] Version"
};

Detection DetectionOf(int gid) {
  switch (gid) {
    case 10:
    case 21:
      return Detection::kUpdateIni;
    case 68:
      return Detection::kConfigIni;
    default:
      // Game 2801 has a path in VersionFileOf and so gets kVersionFile; an unlisted id such as 99
      // gets kNone. A game with an ini file needs its own case here as well as its path there.
      return VersionFileOf(gid).empty() ? Detection::kNone : Detection::kVersionFile;
  }
}

// The version file's text for |detection| (CRLF lines, as written on the
// games' own platform).
std::string VersionText(Detection detection, const std::string& version) {
  switch (detection) {
    case Detection::kUpdateIni:
      return "[DownLoad]\r\ncurversion=" + version + "\r\n";
    case Detection::kConfigIni:
      return "[Version]\r\nVersion=" + version + "\r\n";
    default:
      return version + "\r\n";
  }
}

}  // namespace

std::string VersionFileOf(int gid) {
  switch (gid) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return "../config/element/version.sw";
    case 11:
      return "update/config/element/version.sw";
    case 16:
    case 1601:
    case 28:
    case 2801:
      return "config/game_ver.sw";
    case 10:
    case 21:
      return "update.ini";
    case 68:
      return "Config/mordessa.cfg";
    default:
      return std::string();
  }
}

bool RegisterInstalledGame(platform::RegistryStore* store,
                           int gid,
                           const std::string& registrykey,
                           const std::string& class_name,
                           const std::string& program,
                           const std::string& version,
                           std::string* error) {
  namespace fs = std::filesystem;
  const Detection detection = DetectionOf(gid);
  if (detection == Detection::kNone) {
    *error = "game " + std::to_string(gid) + " is not found through a version file";
    return false;
  }
  const bool per_user_key = detection == Detection::kUpdateIni;
  // The equality rejects a leading dot for a per-user key and its absence for an association:
  // ".orlesque" passes for game 2, "halvestra" for game 10. The empty test must come first, before
  // [0] is read. A backslash would add key levels, and a quote would end the quoted command early.
  if (registrykey.empty() || (registrykey[0] == '.') == per_user_key ||
      (!per_user_key && registrykey.size() < 2) ||
      registrykey.find('\\') != std::string::npos || class_name.empty() ||
      class_name.find('\\') != std::string::npos || program.empty() ||
      program[0] != '/' || program.find('"') != std::string::npos || version.empty() ||
      version.find_first_of(" \t\r\n") != std::string::npos) {
    *error = "unfit registry key, class, program or version";
    return false;
  }
  // For game 2, "/g/Orlesque/bin/orlesque" leads to
  // "/g/Orlesque/bin/../config/element/version.sw".
  const fs::path path = fs::path(program).parent_path() / VersionFileOf(gid);
  std::error_code failed;
  fs::create_directories(path.parent_path(), failed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << VersionText(detection, version);
  // Closing before the test flushes the buffer, so a late write error still shows in the stream's
  // state.
  out.close();
  if (failed || !out) {
    *error = "cannot write " + path.string();
    return false;
  }
  const std::u16string quoted = u"\"" + base::UTF8ToUTF16(program) + u"\"";
  const std::u16string key = base::UTF8ToUTF16(registrykey);
  bool written;
  if (per_user_key) {
    written = SetText(store, u"Software\\CRVN\\" + key, u"launcher", quoted);
  } else {
    const std::u16string classes = u"Software\\Classes\\";
    const std::u16string name = base::UTF8ToUTF16(class_name);
    // The extension key names the class, and the class key holds the open command, where "%1"
    // stands for the opened file.
    written = SetDefaultText(store, classes + key, name) &&
              SetDefaultText(store, classes + name + u"\\shell\\open\\command",
                             quoted + u" \"%1\"");
  }
  if (!written) {
    *error = "cannot write the registry store " + store->path();
    return false;
  }
  return true;
}
