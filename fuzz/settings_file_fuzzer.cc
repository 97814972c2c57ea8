// The settings file reader over arbitrary file contents: every key is read;
// each read must give the stored value (as QSettings reads it with the GB2312
// codec) when it has the key's type, and the key's default otherwise.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#include "cvgame30/settings_file.h"

namespace {

const char kDefaultFolder[] = "CRVN/";

// Looks the key up through QSettings directly, as the expected value to hold the reader against.
// Returns false for an absent key and leaves the text untouched.
bool StoredText(const QString& path, const char* name, QString* text) {
  QSettings settings(path, QSettings::IniFormat);
  // The codec has to be set before the first value is read, since it governs how the file's bytes
  // are decoded.
  settings.setIniCodec(QTextCodec::codecForName("GB2312"));
  // QSettings splits an unquoted value at its commas, so a,b arrives as a list and is joined back
  // to a,b.
  const QVariant value = settings.value(name);
  if (!value.isValid())
    return false;
  *text = value.type() == QVariant::StringList ? value.toStringList().join(",")
                                               : value.toString();
  return true;
}

void Check(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir* folder = new QTemporaryDir();
  const QString path = folder->filePath("cvgame.ini");
  {
    // The inner scope closes the file, so its bytes are flushed before either reader opens it.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  SettingsFile settings(path, [] { return QString(kDefaultFolder); });
  for (const SettingsKeyInfo& info : AllSettingsKeys()) {
    QString stored;
    const bool present = StoredText(path, info.name, &stored);
    // The path key falls back to the folder given by the callback, not to its table default.
    const QString fallback = info.key == SettingsKey::kPath ? QString(kDefaultFolder)
                                                            : QString(info.default_value);
    switch (info.type) {
      case SettingsType::kText:
        Check(settings.ReadText(info.key) == (present ? stored : fallback));
        break;
      case SettingsType::kBool: {
        // Only these exact spellings count: TRUE or 1 selects the fallback.
        const bool typed = present && (stored == "true" || stored == "false");
        Check(settings.ReadBool(info.key) == ((typed ? stored : fallback) == "true"));
        break;
      }
      case SettingsType::kInt: {
        bool typed = false;
        // Text such as 12x, or a number beyond int, leaves typed false, as does an absent key.
        const int value = present ? stored.toInt(&typed, 10) : 0;
        Check(settings.ReadInt(info.key) == (typed ? value : fallback.toInt()));
        break;
      }
    }
  }
  return 0;
}
