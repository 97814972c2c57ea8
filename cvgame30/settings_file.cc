/*
 * Keeps the program's settings in an INI file and hands the speed limits and download folder to
 * the download root. One table gives each key its name in the file, its type and its default.
 * Reads go through Stored and fall back to the default when a value is missing or does not parse;
 * the typed writes meet in Write, which makes sure of a private file first. A SettingsFile works
 * on the QSettings it was given, or else makes one from its path for each call.
 */
#include "cvgame30/settings_file.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>

#include "base/utf_string_conversions.h"
#include "cvgame30/system_functions.h"
#include "platform/folders.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

namespace {

const char kCodec[] = "GB2312";
const char kDownloadFolderName[] = "CRVN/";

std::unique_ptr<QSettings> NewSettings(const QString& path) {
  auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
  // Set before any value is read or written: QSettings would otherwise take non-ASCII text in
  // another encoding.
  settings->setIniCodec(QTextCodec::codecForName(kCodec));
  return settings;
}

// Creates the file 0600 (and its folder) when it is missing, so that the
// first write of QSettings finds it private; QSettings keeps a file's mode
// when it replaces it. With |tighten| an existing file is made 0600 too.
bool EnsurePrivateFile(const QString& path, bool tighten = false) {
  const std::string file = path.toStdString();
  // A failed EnsureFolder is forgiven when the folder can be written to all the same.
  if (!platform::EnsureFolder(platform::DirName(file), 0700) &&
      access(platform::DirName(file).c_str(), W_OK) != 0)
    return false;
  // The mode counts only when the file is created, and without O_TRUNC an existing file keeps its
  // content. O_NOFOLLOW refuses a path whose last part is a symbolic link.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  const bool is_private = !tighten || fchmod(fd, 0600) == 0;
  close(fd);
  return is_private;
}

// Takes just these two lower-case words; other text, such as "1" or "TRUE", leaves |value| as it
// was.
bool ParseBool(const QString& text, bool* value) {
  if (text == "true" || text == "false") {
    *value = text == "true";
    return true;
  }
  return false;
}

bool ParseInt(const QString& text, int* value) {
  bool ok = false;
  const int number = text.toInt(&ok, 10);
  if (ok)
    *value = number;
  return ok;
}

constexpr int kBytesPerKib = 1024;

// A stored limit as bytes per second for the root.
int LimitBytesPerSecond(int kib_per_second) {
  if (kib_per_second <= 0)
    return 0;
  // Multiplied in 64 bits, then capped: 100 gives 102400, while 2097152 would give 2147483648, one
  // more than an int holds, and becomes 2147483647.
  return static_cast<int>(std::min<int64_t>(int64_t{kib_per_second} * kBytesPerKib,
                                            std::numeric_limits<int>::max()));
}

// The folders |root|'s downloads keep their files in: those their packages
// were prepared in.
std::vector<std::u16string> DownloadFolders(p2sp::interface_root& root) {
  std::vector<std::u16string> folders;
  std::vector<p2sp::did> ids;
  if (!root.get_did_list(&ids))
    return folders;
  for (p2sp::did id : ids) {
    p2sp::download download;
    // A download the root cannot give is skipped, so the folders of the others still count.
    if (!root.get_download(id, &download))
      continue;
    for (const auto& entry : download.packages_) {
      if (!entry.second.save_path_.empty())
        folders.push_back(entry.second.save_path_);
    }
  }
  return folders;
}

}  // namespace

const std::vector<SettingsKeyInfo>& AllSettingsKeys() {
  // Built at the first call and kept until the program ends, so the references InfoOf returns stay
  // valid. The names are those in the file: renaming one leaves its stored values unread.
  static const std::vector<SettingsKeyInfo> kKeys = {
      {SettingsKey::kLoginId, "login/id", SettingsType::kText, ""},
      {SettingsKey::kLoginEncode, "login/encode", SettingsType::kText, ""},
      {SettingsKey::kLoginAutoLogin, "login/auto_login", SettingsType::kBool, "false"},
      {SettingsKey::kGamesMyGame, "games/mygame", SettingsType::kText, ""},
      {SettingsKey::kAutoStart, "settings/auto_start", SettingsType::kBool, "true"},
      {SettingsKey::kAutoPredownload, "settings/auto_predownload", SettingsType::kBool,
       "false"},
      {SettingsKey::kMaxDownload, "settings/max_download", SettingsType::kInt, "0"},
      {SettingsKey::kMaxUpload, "settings/max_upload", SettingsType::kInt, "0"},
      {SettingsKey::kNetType, "settings/Net-Type", SettingsType::kInt, "7"},
      {SettingsKey::kDownloadMode, "settings/d_mode", SettingsType::kInt, "0"},
      {SettingsKey::kPath, "settings/path", SettingsType::kText, ""},
  };
  return kKeys;
}

const SettingsKeyInfo& InfoOf(SettingsKey key) {
  for (const SettingsKeyInfo& info : AllSettingsKeys())
    if (info.key == key)
      return info;
  // A key without a row gets the first one, login/id, so each new key needs its row in the table.
  return AllSettingsKeys().front();
}

// Parses the table's text by the key's type, so "7" becomes the number 7. For kPath this is the
// empty text; ReadText is what puts the default folder there.
QVariant DefaultOf(SettingsKey key) {
  const SettingsKeyInfo& info = InfoOf(key);
  const QString text = QString(info.default_value);
  bool flag = false;
  int number = 0;
  switch (info.type) {
    case SettingsType::kBool:
      ParseBool(text, &flag);
      return flag;
    case SettingsType::kInt:
      ParseInt(text, &number);
      return number;
    case SettingsType::kText:
      break;
  }
  return text;
}

bool SettingsFileCanHold(const QString& text) {
  return QTextCodec::codecForName(kCodec)->canEncode(text);
}

QString DefaultDownloadFolder(const std::string& most_free_root) {
  // No separator is added, so the root must end with its own: "/mnt/" gives "/mnt/CRVN/".
  return QString::fromStdString(most_free_root) + kDownloadFolderName;
}

QString DefaultDownloadFolder() {
  base::string16 root;
  GetMostFreeDrive(&root, DRIVE_FIXED);
  return DefaultDownloadFolder(base::UTF16ToUTF8(root));
}

SettingsFile::SettingsFile(QString path, std::function<QString()> default_folder)
    : path_(std::move(path)), default_folder_(std::move(default_folder)) {}

SettingsFile::SettingsFile(QSettings* settings, std::function<QString()> default_folder)
    : path_(settings->fileName()),
      kept_(settings),
      default_folder_(std::move(default_folder)) {}

bool SettingsFile::Exists() const {
  return QFileInfo::exists(path_);
}

bool SettingsFile::Stored(SettingsKey key, QString* text) const {
  // A given QSettings is asked even when the file is missing, as it may hold values not written
  // out yet.
  if (!kept_ && !Exists())
    return false;
  const QVariant value = kept_ ? kept_->value(InfoOf(key).name)
                               : NewSettings(path_)->value(InfoOf(key).name);
  if (!value.isValid())
    return false;
  // An unquoted value with commas reads as a list; its text is the items
  // joined again.
  *text = value.type() == QVariant::StringList ? value.toStringList().join(",")
                                               : value.toString();
  return true;
}

bool SettingsFile::Contains(SettingsKey key) const {
  QString text;
  return Stored(key, &text);
}

QString SettingsFile::ReadText(SettingsKey key) const {
  QString text;
  // A stored empty text is an answer too; the default is only for a key that is not there.
  if (Stored(key, &text))
    return text;
  if (key == SettingsKey::kPath)
    return default_folder_();
  return QString::fromUtf8(InfoOf(key).default_value);
}

bool SettingsFile::ReadBool(SettingsKey key) const {
  bool value = false;
  QString text;
  // Text that is no bool counts as missing: "yes" under settings/auto_start reads as true, that
  // key's default.
  if (Stored(key, &text) && ParseBool(text, &value))
    return value;
  return DefaultOf(key).toBool();
}

int SettingsFile::ReadInt(SettingsKey key) const {
  int value = 0;
  QString text;
  // An unquoted 12,5 comes back from Stored as "12,5", does not parse, and gives the default.
  if (Stored(key, &text) && ParseInt(text, &value))
    return value;
  return DefaultOf(key).toInt();
}

bool SettingsFile::WriteText(SettingsKey key, const QString& value) {
  return Write(key, value);
}

bool SettingsFile::WriteBool(SettingsKey key, bool value) {
  // QSettings writes a bool as true or false, the words ParseBool takes.
  return Write(key, value);
}

bool SettingsFile::WriteInt(SettingsKey key, int value) {
  return Write(key, value);
}

bool SettingsFile::Remove(SettingsKey key) {
  if (kept_) {
    kept_->remove(InfoOf(key).name);
    return kept_->status() == QSettings::NoError;
  }
  // With no file there is nothing to remove, and none is created for it.
  if (!Exists())
    return true;
  auto settings = NewSettings(path_);
  settings->remove(InfoOf(key).name);
  // Writes the change out now, so that the status read next covers a failed write.
  settings->sync();
  return settings->status() == QSettings::NoError;
}

bool SettingsFile::Write(SettingsKey key, const QVariant& value) {
  // A file made readable by others before stays so until a password goes in.
  if (!EnsurePrivateFile(path_, key == SettingsKey::kLoginEncode))
    return false;
  if (kept_) {
    kept_->setValue(InfoOf(key).name, value);
    // No sync here: the value reaches the file when the given QSettings next syncs, and the status
    // tells of errors met so far.
    return kept_->status() == QSettings::NoError;
  }
  auto settings = NewSettings(path_);
  settings->setValue(InfoOf(key).name, value);
  settings->sync();
  return settings->status() == QSettings::NoError;
}

std::unique_ptr<QSettings> SettingsFile::Open() const {
  // The outcome is not passed on: the caller gets a QSettings even when the file could not be
  // made.
  EnsurePrivateFile(path_);
  return NewSettings(path_);
}

void ApplyLimitsToRoot(const SettingsFile& settings, p2sp::interface_root& root) {
  HandLimitsToRoot(settings.ReadInt(SettingsKey::kMaxDownload),
                   settings.ReadInt(SettingsKey::kMaxUpload), root);
}

void HandLimitsToRoot(int max_download, int max_upload, p2sp::interface_root& root) {
  root.set_max_download_speed(LimitBytesPerSecond(max_download));
  root.set_max_upload_speed(LimitBytesPerSecond(max_upload));
}

void ApplyFolderToRoot(const SettingsFile& settings,
                       p2sp::interface_root& root,
                       bool make_missing_folder) {
  const QString folder = settings.ReadText(SettingsKey::kPath);
  // A missing folder that downloads keep files in is not replaced by an empty one. The downloads
  // are gone through last, only when the folder is missing and may be made.
  if (make_missing_folder && !QDir(folder).exists() &&
      !DownloadsKeepFilesIn(folder, &root))
    QDir().mkdir(folder);
  // Handed over whether or not the folder exists; mkdir makes just the last part of the path and
  // fails without its parent.
  root.set_default_save_path(folder.toStdU16String());
}

void ApplySettingsToRoot(const SettingsFile& settings,
                         p2sp::interface_root& root,
                         bool make_missing_folder) {
  ApplyLimitsToRoot(settings, root);
  ApplyFolderToRoot(settings, root, make_missing_folder);
}

bool FolderHoldsDownloads(const QString& folder,
                          const std::vector<std::u16string>& download_folders) {
  // Both sides are cleaned, so "/data/CRVN/" matches "/data/CRVN". The comparison is of text:
  // links are not resolved, and a folder inside a held one does not match.
  const QString wanted = QDir::cleanPath(folder);
  if (wanted.isEmpty())
    return false;
  return std::any_of(download_folders.begin(), download_folders.end(),
                     [&wanted](const std::u16string& held) {
                       return QDir::cleanPath(QString::fromStdU16String(held)) == wanted;
                     });
}

bool DownloadsKeepFilesIn(const QString& folder, p2sp::interface_root* root) {
  // Without a root to ask, the folders come from the saved downloads instead.
  return FolderHoldsDownloads(
      folder, root ? DownloadFolders(*root) : p2sp::saved_download_folders());
}
