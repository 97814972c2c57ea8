#include "tools/game_registration.h"

#include <filesystem>
#include <fstream>

#include "base/utf_string_conversions.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"

namespace {

bool SetDefaultText(platform::RegistryStore* store,
                    const std::u16string& key,
                    const std::u16string& text) {
  if (store->CreateKey(platform::RegistryRoot::kCurrentUser, u"", key, nullptr) !=
      platform::kErrorSuccess) {
    return false;
  }
  platform::RegistryValue value;
  value.type = platform::kRegSz;
  value.data = platform::Utf16ToUtf16Le(text + u'\0');
  return store->SetValue(platform::RegistryRoot::kCurrentUser, key, value) ==
         platform::kErrorSuccess;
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
  const std::string version_file = VersionFileOf(gid);
  if (version_file.empty()) {
    *error = "game " + std::to_string(gid) + " is not found through a version file";
    return false;
  }
  if (registrykey.size() < 2 || registrykey[0] != '.' ||
      registrykey.find('\\') != std::string::npos || class_name.empty() ||
      class_name.find('\\') != std::string::npos || program.empty() ||
      program[0] != '/' || program.find('"') != std::string::npos || version.empty() ||
      version.find_first_of(" \t\r\n") != std::string::npos) {
    *error = "unfit registry key, class, program or version";
    return false;
  }
  const fs::path path = fs::path(program).parent_path() / version_file;
  std::error_code failed;
  fs::create_directories(path.parent_path(), failed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << version << "\r\n";
  out.close();
  if (failed || !out) {
    *error = "cannot write " + path.string();
    return false;
  }
  const std::u16string classes = u"Software\\Classes\\";
  const std::u16string key = base::UTF8ToUTF16(registrykey);
  const std::u16string name = base::UTF8ToUTF16(class_name);
  if (!SetDefaultText(store, classes + key, name) ||
      !SetDefaultText(store, classes + name + u"\\shell\\open\\command",
                      u"\"" + base::UTF8ToUTF16(program) + u"\" \"%1\"")) {
    *error = "cannot write the registry store " + store->path();
    return false;
  }
  return true;
}
