#include "tests/support/local_games_fixture.h"

#include <filesystem>

#include "platform/code_page.h"
#include "tests/support/test_support.h"

namespace test {

std::string Utf16Le(const std::u16string& text) {
  return platform::Utf16ToUtf16Le(text);
}

bool SetRegistryText(const std::string& store,
                     platform::RegistryRoot root,
                     const std::u16string& key,
                     const std::u16string& name,
                     const std::u16string& text) {
  platform::RegistryStore registry(store);
  if (registry.CreateKey(root, u"", key, nullptr) != platform::kErrorSuccess)
    return false;
  platform::RegistryValue value;
  value.name = name;
  value.type = platform::kRegSz;
  value.data = Utf16Le(text + u'\0');
  return registry.SetValue(root, key, value) == platform::kErrorSuccess;
}

bool SetFileAssociation(const std::string& store,
                        const std::u16string& extension,
                        const std::u16string& class_name,
                        const std::string& program) {
  const std::u16string command =
      u"\"" + std::u16string(program.begin(), program.end()) + u"\" \"%1\"";
  return SetRegistryText(store, platform::RegistryRoot::kClassesRoot, extension, u"",
                         class_name) &&
         SetRegistryText(store, platform::RegistryRoot::kClassesRoot,
                         class_name + u"\\shell\\open\\command", u"", command);
}

bool WriteFileMakingFolders(const std::string& path, const std::string& contents) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  return !error && WriteFile(path, contents);
}

}  // namespace test
