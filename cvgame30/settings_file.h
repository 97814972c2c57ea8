// The settings file <program folder>/config/cvgame.ini: an INI file in the
// toolkit's format with the text codec GB2312, whose keys and defaults are
// listed once below. SettingsFile is its one reader and writer: each
// operation opens the file anew and lets it go, or goes through a settings
// object the caller keeps open (the settings window). The file holds the
// remembered password, so it is created 0600 before it is first written.
// ApplySettingsToRoot hands the stored limits and download folder to the
// P2SP root at the start-up; the settings window hands them in two steps
// (ApplyLimitsToRoot, ApplyFolderToRoot). GUI thread (QSettings objects are
// not shared).
#ifndef CVGAME30_SETTINGS_FILE_H_
#define CVGAME30_SETTINGS_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QSettings>
#include <QString>
#include <QVariant>

namespace p2sp {
class interface_root;
}

enum class SettingsKey {
  kLoginId,
  kLoginEncode,
  kLoginAutoLogin,
  kGamesMyGame,
  kAutoStart,
  kAutoPredownload,
  kMaxDownload,
  kMaxUpload,
  kNetType,
  kDownloadMode,
  kPath,
};

enum class SettingsType { kText, kBool, kInt };

struct SettingsKeyInfo {
  SettingsKey key;
  const char* name;  // "group/value"
  SettingsType type;
  // The default when absent (kPath: the default download folder instead).
  const char* default_value;
};
const std::vector<SettingsKeyInfo>& AllSettingsKeys();
const SettingsKeyInfo& InfoOf(SettingsKey key);
// The table's default of |key| in the key's type (a bool, an int or a text;
// kPath: the empty text).
QVariant DefaultOf(SettingsKey key);

// True when the file's codec holds every character of |text|; any other
// character would be stored as '?' (a non-Chinese letter, an emoji, the
// replacement character of a name whose bytes are no UTF-8).
bool SettingsFileCanHold(const QString& text);

// The default download folder: the most free root + "CRVN/", else "CRVN/".
QString DefaultDownloadFolder(const std::string& most_free_root);
QString DefaultDownloadFolder();

class SettingsFile {
 public:
  // |default_folder| gives the default of "settings/path" when it is asked.
  explicit SettingsFile(
      QString path,
      std::function<QString()> default_folder = [] { return DefaultDownloadFolder(); });
  // Reads and writes go through |settings| (from Open()), which the caller
  // keeps and syncs; the writes here are not synced.
  explicit SettingsFile(
      QSettings* settings,
      std::function<QString()> default_folder = [] { return DefaultDownloadFolder(); });

  const QString& path() const { return path_; }
  bool Exists() const;

  // The stored value, or the default when the key is absent or its text is
  // no value of the key's type ("true"/"false", a decimal number).
  QString ReadText(SettingsKey key) const;
  bool ReadBool(SettingsKey key) const;
  int ReadInt(SettingsKey key) const;
  bool Contains(SettingsKey key) const;

  [[nodiscard]] bool Write(SettingsKey key, const QVariant& value);
  [[nodiscard]] bool WriteText(SettingsKey key, const QString& value);
  [[nodiscard]] bool WriteBool(SettingsKey key, bool value);
  [[nodiscard]] bool WriteInt(SettingsKey key, int value);
  [[nodiscard]] bool Remove(SettingsKey key);

  // A settings object on the file for a caller that keeps one (the settings
  // window), after making sure the file exists 0600.
  std::unique_ptr<QSettings> Open() const;

 private:
  // The stored text of |key|, false when absent.
  bool Stored(SettingsKey key, QString* text) const;

  QString path_;
  QSettings* kept_ = nullptr;  // not owned
  std::function<QString()> default_folder_;
};

// Hands |settings|' download and upload limits and its download folder to
// |root|: ApplyLimitsToRoot, then ApplyFolderToRoot.
void ApplySettingsToRoot(const SettingsFile& settings,
                         p2sp::interface_root& root,
                         bool make_missing_folder = true);

// Hands |settings|' download and upload limits to |root|. A limit is stored
// in KiB per second, an unsigned number: a negative one means no limit (0),
// and one whose bytes per second exceed int is the largest limit. Nothing
// here looks at a folder.
void ApplyLimitsToRoot(const SettingsFile& settings, p2sp::interface_root& root);
// The same for the stored limits |max_download| and |max_upload| (KiB per
// second, as "settings/max_download" and "settings/max_upload" hold them).
void HandLimitsToRoot(int max_download, int max_upload, p2sp::interface_root& root);

// Hands |settings|' download folder to |root|. With |make_missing_folder|, a
// missing folder is made (one level) first unless a download of |root|
// keeps its files there (DownloadsKeepFilesIn): one made in its place would
// have the download start over in it. That looks at the folder on the
// calling thread; the settings window makes it off the GUI thread
// (PathLook, with the same rule) before it hands it over without.
void ApplyFolderToRoot(const SettingsFile& settings,
                       p2sp::interface_root& root,
                       bool make_missing_folder = true);

// Whether |folder| is one of |download_folders| (folders downloads keep their
// files in), whatever separators either ends with.
bool FolderHoldsDownloads(const QString& folder,
                          const std::vector<std::u16string>& download_folders);

// Whether downloads keep their files in |folder|: a package of a download of
// |root| was prepared there or, without a root (before it started), one of
// the saved download list. Such a folder, when missing, is not made: it is
// most likely a disk or a share that is away.
bool DownloadsKeepFilesIn(const QString& folder, p2sp::interface_root* root);

#endif  // CVGAME30_SETTINGS_FILE_H_
