/*
 * Lays out, in a registry store file and a folder tree, what an installed game leaves behind.
 * InstallDetectableGame chooses the layout by gid and goes through one of two lambdas, which write
 * the store entries first, by SetFileAssociation or SetRegistryText, then the program and version
 * files. The steps are joined with &&, so the first failure ends the work with false and leaves in
 * place what was already written. Nothing is kept here between calls; the store is opened by its
 * path for each value.
 */
#include "tests/support/local_games_fixture.h"

#include <stdio.h>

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
  // The terminator is part of the stored data, since Utf16Le adds none: "ab" is stored as the six
  // bytes 61 00 62 00 00 00.
  value.data = Utf16Le(text + u'\0');
  return registry.SetValue(root, key, value) == platform::kErrorSuccess;
}

bool SetFileAssociation(const std::string& store,
                        const std::u16string& extension,
                        const std::u16string& class_name,
                        const std::string& program) {
  const std::u16string command =
      u"\"" + std::u16string(program.begin(), program.end()) + u"\" \"%1\"";
  // Two default values form the chain: the extension's names the class, and the class's
  // shell\open\command holds the command line. If the second cannot be written, the first stays.
  return SetRegistryText(store, platform::RegistryRoot::kClassesRoot, extension, u"",
                         class_name) &&
         SetRegistryText(store, platform::RegistryRoot::kClassesRoot,
                         class_name + u"\\shell\\open\\command", u"", command);
}

bool WriteFileMakingFolders(const std::string& path, const std::string& contents) {
  std::error_code error;
  // A folder that already exists is no error, though the call then returns false; so |error| is
  // tested, not the result.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  return !error && WriteFile(path, contents);
}

namespace {

// ASCII text (the paths of a test folder) as UTF-16.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The version metadata a launcher writes: the version as a number (a.b.c as
// bits 24-31, 16-23 and 0-15) and as text.
std::string VersionMeta(const std::string& version) {
  unsigned a = 0, b = 0, c = 0;
  if (sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c) != 3)
    return std::string();
  // For "1.2.3" this is 1 << 24 | 2 << 16 | 3 = 16908291. The masks keep a large part from
  // spilling into its neighbour's bits.
  const unsigned number = (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFFFF);
  return Utf16Le(u"<data version=\"" + Wide(std::to_string(number)) +
                 u"\" versionstring=\"" + Wide(version) + u"\"/>");
}

}  // namespace

bool InstallDetectableGame(const std::string& store,
                           const std::string& folder,
                           int gid,
                           const std::string& registrykey,
                           const std::string& version) {
  const std::string home = folder + "/g" + std::to_string(gid);
  // The two lambdas test this flag in opposite senses, so a key of the wrong kind fails before
  // anything is written.
  const bool associated = !registrykey.empty() && registrykey[0] == '.';
  const std::u16string key = Wide(registrykey);
  // The gid in the class name keeps the open commands of different games apart when they share one
  // store.
  const std::u16string class_name = u"Cvg" + Wide(std::to_string(gid));
  // The program found through the association, and the file its routine
  // reads next to it.
  auto associate = [&](const std::string& program, const std::string& file,
                       const std::string& contents) {
    return associated && SetFileAssociation(store, key, class_name, home + program) &&
           WriteFileMakingFolders(home + program, "program") &&
           WriteFileMakingFolders(home + file, contents);
  };
  // The launcher named by the per-user value |name| of |subkey|, and the
  // file its routine reads next to it.
  auto launcher = [&](const std::u16string& subkey, const std::u16string& name,
                      const std::string& file, const std::string& contents) {
    // The path is quoted in the stored value because an argument follows it; the text up to the
    // closing quote is the program.
    const std::string program = home + "/launcher.exe";
    return !associated &&
           SetRegistryText(store, platform::RegistryRoot::kCurrentUser,
                           u"Software\\CRVN\\" + key + subkey, name,
                           u"\"" + Wide(program) + u"\" -silent") &&
           WriteFileMakingFolders(program, "program") &&
           WriteFileMakingFolders(home + file, contents);
  };
  switch (gid) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return associate("/bin/game", "/config/element/version.sw", version + "\r\n");
    case 11:
      return associate("/bin/game", "/bin/update/config/element/version.sw",
                       version + "\r\n");
    case 16:
    case 1601:
    case 28:
    case 2801:
      return associate("/bin/game", "/bin/config/game_ver.sw", version + "\r\n");
    case 8:
    case 12:
      return launcher(
          u"\\Launcher", u"", "/LauncherCfg/NewUpdateCfg.xml",
          "<Root><Version><CurVersion>" + version + "</CurVersion></Version></Root>");
    case 9:
    case 18:
      // The game folder is given relative to the one holding launcher.exe: from /client, "..\game"
      // leads to /game, where the metadata goes. U+FEFF puts a byte order mark before the UTF-16
      // text.
      return associate("/client/launcher.exe", "/client/launcher/config.xml",
                       Utf16Le(u"\xFEFF<config><launcher><game-client dir=\"..\\game\"/>"
                               u"</launcher></config>")) &&
             WriteFileMakingFolders(home + "/game/.version.meta", VersionMeta(version));
    case 10:
    case 21:
      return launcher(u"", u"launcher", "/update.ini",
                      "[DownLoad]\r\ncurversion=" + version + "\r\n");
    case 26:
      return associate("/g26.exe", "/.version.meta", VersionMeta(version));
    case 68:
      return associate("/bin/g.exe", "/bin/Config/mordessa.cfg",
                       "[Version]\nVersion=" + version + " build\n");
    default:
      return false;
  }
}

}  // namespace test
