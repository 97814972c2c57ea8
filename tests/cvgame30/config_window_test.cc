// The settings window over the application object with the fakes: what it
// shows from the settings file, the autostart entry and "Net-Type"; what
// Apply stores and hands to the root; the folder checks and their boxes; the
// folder chooser (a scripted seam) and the folder opened on the desktop; and
// hostile values in the file and the registry store.
#include "cvgame30/config_window.h"

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>

#include "base/win/registry.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/start_with_system.h"
#include "cvgame30/system_functions.h"
#include "gtest/gtest.h"
#include "platform/folders.h"
#include "platform/volumes.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/support/read_only_path.h"

namespace {

// statfs type numbers.
constexpr int64_t kMsdos = 0x4d44;
constexpr int64_t kExfat = 0x2011BAB0;
constexpr int64_t kExt4 = 0xEF53;

template <typename T>
T* Child(QWidget* window, const char* name) {
  T* child = window->findChild<T*>(name);
  EXPECT_NE(nullptr, child) << name;
  return child;
}

// What the window shows, read back from its controls.
struct Shown {
  bool auto_start;
  bool download_ticked;
  int download;
  bool download_enabled;
  bool upload_ticked;
  int upload;
  bool upload_enabled;
  int net_type;
  QString folder;
  bool apply_enabled;
};

Shown Show(QWidget* w) {
  return {Child<QCheckBox>(w, "checkBox_applyautostart")->isChecked(),
          Child<QCheckBox>(w, "checkBox_maxdownloadspeed")->isChecked(),
          Child<QSpinBox>(w, "spinBox_maxdownloadspeed")->value(),
          Child<QSpinBox>(w, "spinBox_maxdownloadspeed")->isEnabled(),
          Child<QCheckBox>(w, "checkBox_maxupdatespeed")->isChecked(),
          Child<QSpinBox>(w, "spinBox_maxuploadspeed")->value(),
          Child<QSpinBox>(w, "spinBox_maxuploadspeed")->isEnabled(),
          Child<QComboBox>(w, "comboBox_nettype")->currentIndex(),
          Child<QLineEdit>(w, "lineEdit_savepath")->text(),
          Child<QPushButton>(w, "pushButton_apply")->isEnabled()};
}

// Waits until the looks at folders of |window| answered and the actions
// that waited for them ran (boxes among them).
void Settle(cvConfigWindow* window) {
  ASSERT_TRUE(
      QTest::qWaitFor([window] { return !window->lookingAtFolder(); }, test::kWaitMs));
}

void SetRegistryNetType(DWORD value) {
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(0, key.WriteValue(u"Net-Type", value));
}

class ConfigWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    // No "Net-Type" and no autostart entry yet, also when every test of the
    // program runs in one process.
    {
      base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
      ASSERT_TRUE(key.Valid());
      static_cast<void>(key.DeleteValue(u"Net-Type"));
    }
    ASSERT_TRUE(SetStartWithSystem(false));
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    default_folder_ = QString::fromStdString(fakes_.download_root()) + "CRVN/";
    services_.choose_folder = [this](QWidget*, const QString& caption,
                                     const QString& start) {
      chooser_calls_.push_back(caption + "|" + start);
      return chosen_;
    };
    // The folders here answer: the look at the dialog's start is waited for
    // whole however busy the machine is (the share tests keep the default).
    services_.chooser_start_look_ms = test::kWaitMs;
    services_.file_system_type = [this](const std::string& path, int64_t* type) {
      *type = file_system_type_;
      return file_system_readable_;
    };
  }
  void TearDown() override { fakes_.app()->setDialogShowing(false); }

  // A window whose disk-space text is read.
  std::unique_ptr<cvConfigWindow> Open() {
    auto window = std::make_unique<cvConfigWindow>(nullptr, Qt::WindowFlags(), services_);
    Settle(window.get());
    return window;
  }
  // Apply on a window of its own.
  void ApplyOnce() {
    auto window = Open();
    window->clickApplyButton();
    Settle(window.get());
    Settle(window.get());
  }
  SettingsFile File() const { return SettingsFile(SettingsFilePath()); }
  std::string FileText() const {
    return test::ReadFile(SettingsFilePath().toStdString());
  }
  void WriteSettings(const std::string& lines) {
    ASSERT_TRUE(
        test::WriteFile(SettingsFilePath().toStdString(), "[settings]\n" + lines));
  }
  // The root's lines after the first |from|.
  std::vector<std::string> RootLinesFrom(size_t from) {
    const std::vector<std::string> lines = fakes_.roots().lines().Lines();
    return std::vector<std::string>(lines.begin() + std::min(from, lines.size()),
                                    lines.end());
  }
  size_t RootLineCount() { return fakes_.roots().lines().Lines().size(); }
  // "settings/path" as the next start reads it: through a link of its own,
  // past the toolkit's in-process cache of the file.
  QString StoredPathReadAfresh() {
    const std::string link =
        fakes_.folder().Child("fresh" + std::to_string(++fresh_reads_) + ".ini");
    EXPECT_EQ(0, symlink(SettingsFilePath().toStdString().c_str(), link.c_str()));
    return SettingsFile(QString::fromStdString(link)).ReadText(SettingsKey::kPath);
  }

  // Answers the next box with its confirm button, noting its text.
  void AnswerNotice(QString* text) {
    driver_.RunWhenModal([text](QWidget* box) {
      *text = box->findChild<QLabel*>("label_content")->text();
      EXPECT_EQ(QString("提示"), box->windowTitle());
      test::ClickButton(box, "pushButton_confirm");
    });
  }

  test::ModalDeadline deadline_;
  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  QString default_folder_;
  ConfigWindowServices services_;
  std::vector<QString> chooser_calls_;
  QString chosen_;
  int fresh_reads_ = 0;
  int64_t file_system_type_ = kExt4;
  bool file_system_readable_ = true;
  test::ModalDriver driver_;
};

TEST_F(ConfigWindowTest, TheFormHasItsSizeFontsAndHiddenDownloadMode) {
  auto window = Open();
  EXPECT_EQ(QSize(540, 396), window->size());
  EXPECT_EQ(QSize(540, 396), window->minimumSize());
  EXPECT_EQ(QSize(540, 396), window->maximumSize());
  EXPECT_EQ(QString("设置"), window->windowTitle());
  EXPECT_EQ(Qt::ApplicationModal, window->windowModality());
  const struct {
    const char* name;
    QRect geometry;
  } kControls[] = {
      {"comboBox_nettype", {240, 200, 141, 22}},
      {"pushButton_openfolder", {422, 283, 61, 29}},
      {"pushButton_close", {511, 3, 22, 22}},
      {"pushButton_apply", {181, 350, 111, 29}},
      {"checkBox_applypredownload", {130, 75, 161, 31}},
      {"label_5", {10, 0, 41, 29}},
      {"pushButton_selectpath", {354, 283, 61, 29}},
      {"pushButton_reset", {301, 350, 111, 29}},
      {"label_6", {0, 29, 540, 367}},
      {"pushButton_cancel", {420, 350, 111, 29}},
      {"spinBox_maxuploadspeed", {240, 168, 71, 22}},
      {"lineEdit_savepath", {130, 281, 216, 28}},
      {"spinBox_maxdownloadspeed", {240, 136, 71, 22}},
      {"checkBox_applyautostart", {130, 45, 171, 31}},
      {"label_disk_space", {130, 315, 351, 20}},
  };
  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    QWidget* control = Child<QWidget>(window.get(), c.name);
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(c.geometry, control->geometry());
  }
  EXPECT_EQ(15, Child<QLabel>(window.get(), "label_5")->font().pixelSize());
  EXPECT_TRUE(Child<QLabel>(window.get(), "label_5")->font().bold());
  for (const char* name :
       {"checkBox_applyautostart", "label_disk_space", "lineEdit_savepath",
        "spinBox_maxuploadspeed", "comboBox_nettype"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(13, Child<QWidget>(window.get(), name)->font().pixelSize());
  }
  auto* net_types = Child<QComboBox>(window.get(), "comboBox_nettype");
  ASSERT_EQ(8, net_types->count());
  EXPECT_EQ(QString("未知类型"), net_types->itemText(0));
  EXPECT_EQ(QString("其他"), net_types->itemText(7));
  EXPECT_TRUE(Child<QLabel>(window.get(), "label_4")->isHidden());
  EXPECT_TRUE(Child<QComboBox>(window.get(), "comboBox_downmode")->isHidden());
  EXPECT_FALSE(Child<QCheckBox>(window.get(), "checkBox_applypredownload")->isEnabled());
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_EQ(QString("请选择保存路径"), field->placeholderText());
  ASSERT_NE(nullptr, field->completer());
  EXPECT_NE(nullptr, qobject_cast<DirModel*>(field->completer()->model()));
}

TEST_F(ConfigWindowTest, FirstOpeningWithOnlyThePathShowsTheDefaults) {
  EXPECT_EQ("[settings]\npath=" + default_folder_.toStdString() + "\n", FileText());
  EXPECT_EQ(-1, ReadNetTypeValue(-1));
  {
    auto window = Open();
    const Shown shown = Show(window.get());
    EXPECT_FALSE(shown.auto_start) << "no autostart entry yet";
    EXPECT_FALSE(shown.download_ticked);
    EXPECT_EQ(10, shown.download);
    EXPECT_FALSE(shown.download_enabled);
    EXPECT_FALSE(shown.upload_ticked);
    EXPECT_EQ(10, shown.upload);
    EXPECT_FALSE(shown.upload_enabled);
    EXPECT_EQ(7, shown.net_type);
    EXPECT_EQ(QString("其他"),
              Child<QComboBox>(window.get(), "comboBox_nettype")->currentText());
    EXPECT_EQ(default_folder_, shown.folder);
    EXPECT_FALSE(shown.apply_enabled);
    EXPECT_EQ(7, ReadNetTypeValue(-1)) << "written at opening";
    EXPECT_TRUE(Child<QLabel>(window.get(), "label_disk_space")
                    ->text()
                    .startsWith(QString("当前磁盘剩余空间：")));
  }
  // Closing syncs what the opening copied in.
  EXPECT_FALSE(File().ReadBool(SettingsKey::kAutoStart));
  EXPECT_EQ(7, File().ReadInt(SettingsKey::kNetType));
  EXPECT_FALSE(File().Contains(SettingsKey::kMaxDownload));
}

TEST_F(ConfigWindowTest, WithoutAFileTheOpeningWritesTheFirstRunValues) {
  ASSERT_TRUE(QFile::remove(SettingsFilePath()));
  Open().reset();
  EXPECT_EQ(0, File().ReadInt(SettingsKey::kMaxDownload));
  EXPECT_TRUE(File().Contains(SettingsKey::kAutoPredownload));
  EXPECT_EQ(0, File().ReadInt(SettingsKey::kDownloadMode));
  EXPECT_EQ(default_folder_, File().ReadText(SettingsKey::kPath));
  EXPECT_FALSE(File().ReadBool(SettingsKey::kAutoStart)) << "copied from the entry";
}

TEST_F(ConfigWindowTest, ADisabledControlChangeEnablesApply) {
  auto window = Open();
  auto* apply = Child<QPushButton>(window.get(), "pushButton_apply");
  ASSERT_FALSE(apply->isEnabled());
  Child<QCheckBox>(window.get(), "checkBox_maxdownloadspeed")->setChecked(true);
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_TRUE(Child<QSpinBox>(window.get(), "spinBox_maxdownloadspeed")->isEnabled());
  auto again = Open();
  Child<QComboBox>(again.get(), "comboBox_nettype")->setCurrentIndex(2);
  EXPECT_TRUE(Child<QPushButton>(again.get(), "pushButton_apply")->isEnabled());
}

// Stored limits, hostile ones among them: what the window shows, and that
// the file keeps the stored text until Apply stores the shown value.
TEST_F(ConfigWindowTest, StoredLimitsAreShownBoundedAndKeptUntilApply) {
  const struct {
    const char* stored;
    bool ticked;
    int shown;
    int applied;  // stored by Apply
  } kCases[] = {
      {"5000", true, 2048, 2048},
      {"3", true, 10, 10},
      {"100", true, 100, 100},
      {"0", false, 10, 0},
      {"-5", true, 10, 10},
      {"-2147483648", true, 10, 10},
      {"2147483647", true, 2048, 2048},
      {"99999999999", false, 10, 0},
      {"fast", false, 10, 0},
      {"", false, 10, 0},
      {"1e3", false, 10, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // Each case starts the program twice, each start with its modal
    // initialisation: the deadline counts from each case.
    deadline_.Restart();
    WriteSettings(std::string("max_download=") + c.stored + "\nmax_upload=" + c.stored +
                  "\npath=" + default_folder_.toStdString() + "\n");
    {
      auto window = Open();
      const Shown shown = Show(window.get());
      EXPECT_EQ(c.ticked, shown.download_ticked);
      EXPECT_EQ(c.ticked, shown.download_enabled);
      EXPECT_EQ(c.shown, shown.download);
      EXPECT_EQ(c.ticked, shown.upload_ticked);
      EXPECT_EQ(c.shown, shown.upload);
    }
    EXPECT_NE(std::string::npos, FileText().find(std::string("max_download=") + c.stored))
        << FileText();
    const size_t before = RootLineCount();
    ApplyOnce();
    EXPECT_EQ(c.applied, File().ReadInt(SettingsKey::kMaxDownload));
    EXPECT_EQ(c.applied, File().ReadInt(SettingsKey::kMaxUpload));
    const std::vector<std::string> lines = RootLinesFrom(before);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("set_max_download_speed " + std::to_string(c.applied * 1024), lines[0]);
    EXPECT_EQ("set_max_upload_speed " + std::to_string(c.applied * 1024), lines[1]);
  }
}

// The start-up and the window's Apply hand the root the same values from the
// same file: before Apply for limits the window takes as they are, and after
// Apply (which stores the shown limits) for every stored text.
TEST_F(ConfigWindowTest, TheStartUpAndApplyHandTheRootTheSameValues) {
  const struct {
    const char* stored;
    bool kept_by_apply;  // Apply stores the same limit
  } kCases[] = {
      {"0", true},     {"10", true},  {"100", true},  {"2048", true},
      {"5000", false}, {"-5", false}, {"fast", true},
  };
  // The limits and the folder the root got in the last three lines since
  // |from|.
  auto handed = [this](size_t from) {
    std::vector<std::string> lines = RootLinesFrom(from);
    EXPECT_LE(3u, lines.size());
    lines.erase(lines.begin(), lines.end() - std::min<size_t>(3, lines.size()));
    return lines;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // Each case starts the program twice, each start with its modal
    // initialisation: the deadline counts from each case.
    deadline_.Restart();
    WriteSettings(std::string("max_download=") + c.stored + "\nmax_upload=" + c.stored +
                  "\npath=" + default_folder_.toStdString() + "\n");
    size_t before = RootLineCount();
    fakes_.Delete();
    ASSERT_TRUE(fakes_.Init());
    const std::vector<std::string> at_start = handed(before);
    before = RootLineCount();
    ApplyOnce();
    const std::vector<std::string> by_apply = handed(before);
    EXPECT_EQ(c.kept_by_apply, at_start == by_apply);
    before = RootLineCount();
    fakes_.Delete();
    ASSERT_TRUE(fakes_.Init());
    EXPECT_EQ(by_apply, handed(before)) << "the next start";
  }
}

TEST_F(ConfigWindowTest, ApplyStoresTheLimitsAndHandsThemTimes1024WithTheFolder) {
  const struct {
    bool down_ticked;
    int down;
    bool up_ticked;
    int up;
    int stored_down;
    int stored_up;
  } kCases[] = {
      {true, 100, false, 50, 100, 0},
      {false, 100, false, 50, 0, 0},
      {true, 2048, true, 10, 2048, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.down << " " << c.up);
    auto window = Open();
    Child<QCheckBox>(window.get(), "checkBox_maxdownloadspeed")
        ->setChecked(c.down_ticked);
    Child<QSpinBox>(window.get(), "spinBox_maxdownloadspeed")->setValue(c.down);
    Child<QCheckBox>(window.get(), "checkBox_maxupdatespeed")->setChecked(c.up_ticked);
    Child<QSpinBox>(window.get(), "spinBox_maxuploadspeed")->setValue(c.up);
    const size_t before = RootLineCount();
    window->show();
    Child<QPushButton>(window.get(), "pushButton_apply")->click();
    Settle(window.get());
    EXPECT_EQ(QDialog::Accepted, window->result());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(c.stored_down, File().ReadInt(SettingsKey::kMaxDownload));
    EXPECT_EQ(c.stored_up, File().ReadInt(SettingsKey::kMaxUpload));
    EXPECT_EQ((std::vector<std::string>{
                  "set_max_download_speed " + std::to_string(c.stored_down * 1024),
                  "set_max_upload_speed " + std::to_string(c.stored_up * 1024),
                  "set_default_save_path " + default_folder_.toStdString()}),
              RootLinesFrom(before));
  }
}

TEST_F(ConfigWindowTest, ApplyWritesOrRemovesTheAutostartEntry) {
  auto window = Open();
  Child<QCheckBox>(window.get(), "checkBox_applyautostart")->setChecked(true);
  window->clickApplyButton();
  Settle(window.get());
  EXPECT_TRUE(IsStartWithSystemTicked());
  EXPECT_TRUE(File().ReadBool(SettingsKey::kAutoStart));
  auto again = Open();
  EXPECT_TRUE(Show(again.get()).auto_start);
  Child<QCheckBox>(again.get(), "checkBox_applyautostart")->setChecked(false);
  again->clickApplyButton();
  Settle(again.get());
  EXPECT_FALSE(IsStartWithSystemTicked());
  EXPECT_FALSE(File().ReadBool(SettingsKey::kAutoStart));
}

TEST_F(ConfigWindowTest, ApplyStoresTheNetworkTypeInTheFileAndTheRegistryStore) {
  auto window = Open();
  Child<QComboBox>(window.get(), "comboBox_nettype")->setCurrentIndex(2);
  window->clickApplyButton();
  Settle(window.get());
  EXPECT_EQ(2, ReadNetTypeValue(-1));
  EXPECT_EQ(2, File().ReadInt(SettingsKey::kNetType));
  EXPECT_EQ(2, Show(Open().get()).net_type) << "reopened";
}

// Apply where a place of the settings cannot be written names the place. A
// settings file that keeps nothing keeps the window open, and the root ends
// with the limits the file holds (those handed over at the click, before the
// file was synced, are taken back); an autostart entry or "Net-Type" that is not kept is
// named as the window closes with the file stored and the root told. The place keeps its
// old values for the next start; once writable, Apply stores without a word.
TEST_F(ConfigWindowTest, ApplyThatCannotStoreNamesWhatWasNotSaved) {
  const std::string config_home = platform::ConfigHome();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(config_home + "/autostart")));
  const struct {
    const char* name;
    std::string read_only;
    QString place;
    bool closes;
  } kCases[] = {
      {"settings file", SettingsFilePath().toStdString(), SettingsFilePath(), false},
      {"settings folder", QFileInfo(SettingsFilePath()).path().toStdString(),
       SettingsFilePath(), false},
      {"registry store folder", config_home + "/quillon",
       QString::fromStdString(NetTypeStorePath()), true},
      {"autostart folder", config_home + "/autostart", StartWithSystemEntryPath(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before_text = FileText();
    test::ReadOnlyPath read_only(c.read_only);
    std::string reason;
    if (!read_only.Apply(&reason))
      GTEST_SKIP() << reason;
    auto window = Open();
    Child<QCheckBox>(window.get(), "checkBox_applyautostart")->setChecked(true);
    Child<QCheckBox>(window.get(), "checkBox_maxdownloadspeed")->setChecked(true);
    Child<QSpinBox>(window.get(), "spinBox_maxdownloadspeed")->setValue(100);
    Child<QComboBox>(window.get(), "comboBox_nettype")->setCurrentIndex(2);
    const size_t before = RootLineCount();
    QString box_text;
    AnswerNotice(&box_text);
    window->clickApplyButton();
    Settle(window.get());
    EXPECT_EQ(0u, driver_.pending());
    EXPECT_EQ(
        QString("设置未能保存：无法写入 %1。请确认该位置可以写入（不是只读）后重新设置。")
            .arg(c.place)
            .toStdString(),
        box_text.toStdString());
    EXPECT_EQ(c.closes, window->result() == QDialog::Accepted);
    const std::vector<std::string> lines = RootLinesFrom(before);
    if (c.closes) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ("set_max_download_speed 102400", lines[0]);
      EXPECT_EQ(100, File().ReadInt(SettingsKey::kMaxDownload));
    } else if (!lines.empty()) {
      // Handed over and taken back: the file's limits (none) are the last.
      ASSERT_EQ(4u, lines.size());
      EXPECT_EQ("set_max_download_speed 102400", lines[0]);
      EXPECT_EQ((std::vector<std::string>{"set_max_download_speed 0",
                                          "set_max_upload_speed 0"}),
                std::vector<std::string>(lines.begin() + 2, lines.end()));
    }
    if (!c.closes) {
      // The open window's Apply stores once the file can be written.
      EXPECT_EQ(before_text, FileText());
      read_only.Restore();
      window->clickApplyButton();
      Settle(window.get());
      EXPECT_EQ(QDialog::Accepted, window->result());
      EXPECT_EQ(100, File().ReadInt(SettingsKey::kMaxDownload));
      EXPECT_EQ(std::string::npos, FileText().find("max_download=0"));
    }
    window.reset();

    // What the next start finds.
    if (c.place == StartWithSystemEntryPath()) {
      EXPECT_FALSE(IsStartWithSystemTicked());
    } else if (c.closes) {
      EXPECT_EQ(7, ReadNetTypeValue(-1));
    }

    read_only.Restore();
    auto again = Open();
    Child<QCheckBox>(again.get(), "checkBox_maxdownloadspeed")->setChecked(false);
    again->clickApplyButton();
    Settle(again.get());
    EXPECT_EQ(QDialog::Accepted, again->result());
    EXPECT_EQ(0, File().ReadInt(SettingsKey::kMaxDownload));
    // The next case starts from the same autostart entry and "Net-Type".
    ASSERT_TRUE(SetStartWithSystem(false));
    ASSERT_TRUE(WriteNetTypeValue(7));
  }
}

// The registry store is the master copy: its value, hostile ones among them,
// is what the window shows and what Apply keeps.
TEST_F(ConfigWindowTest, NetTypeOutsideTheListSelectsNothing) {
  const struct {
    DWORD stored;
    int shown;
  } kCases[] = {
      {0, 0}, {3, 3}, {7, 7}, {8, -1}, {255, -1}, {0x80000000u, -1}, {0xFFFFFFFFu, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    SetRegistryNetType(c.stored);
    auto window = Open();
    EXPECT_EQ(c.shown, Show(window.get()).net_type);
    if (c.shown < 0) {
      EXPECT_EQ(QString(),
                Child<QComboBox>(window.get(), "comboBox_nettype")->currentText());
    }
    window->clickApplyButton();
    Settle(window.get());
    EXPECT_EQ(c.shown, ReadNetTypeValue(-100));
    EXPECT_EQ(c.shown, File().ReadInt(SettingsKey::kNetType));
  }
}

TEST_F(ConfigWindowTest, ANetTypeThatIsNoNumberReadsAsOtherAndIsRewritten) {
  {
    base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_SET_VALUE);
    ASSERT_EQ(0, key.WriteValue(u"Net-Type", u"fibre\n3"));
  }
  auto window = Open();
  EXPECT_EQ(7, Show(window.get()).net_type);
  EXPECT_EQ(7, ReadNetTypeValue(-1)) << "rewritten as a number";
}

TEST_F(ConfigWindowTest, AFolderOnAFatVolumeGivesTheWarning) {
  const struct {
    const char* what;
    int64_t type;
    bool readable;
    bool warned;
  } kCases[] = {
      {"FAT32", kMsdos, true, true},
      {"exFAT", kExfat, true, true},
      {"unreadable", kExt4, false, true},
      {"ext4", kExt4, true, false},
  };
  const QString folder = QString::fromStdString(fakes_.folder().Child("games"));
  ASSERT_TRUE(QDir().mkdir(folder));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    file_system_type_ = c.type;
    file_system_readable_ = c.readable;
    auto window = Open();
    auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
    field->setText(folder);
    QString box_text;
    if (c.warned)
      AnswerNotice(&box_text);
    window->lineedit_savepath_change_editingFinished();
    Settle(window.get());
    EXPECT_EQ(0u, driver_.pending());
    if (c.warned) {
      EXPECT_EQ(
          QString(
              "当前磁盘分区为FAT32分区，该分区不支持大于4G的文件，推荐您选择NTFS分区。"),
          box_text);
      EXPECT_EQ(QString(), field->text());
      EXPECT_EQ(QString("请重新选择路径..."), field->placeholderText());
    } else {
      EXPECT_EQ(folder, field->text());
    }
    EXPECT_TRUE(Child<QLabel>(window.get(), "label_disk_space")
                    ->text()
                    .startsWith(QString("当前磁盘剩余空间：")));
    EXPECT_TRUE(Child<QPushButton>(window.get(), "pushButton_apply")->isEnabled());
  }
}

TEST_F(ConfigWindowTest, TheSystemsClassifierAcceptsATemporaryFolder) {
  auto window = std::make_unique<cvConfigWindow>(nullptr, Qt::WindowFlags());
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  int64_t type = 0;
  ASSERT_TRUE(platform::FileSystemTypeOf(fakes_.folder().path(), &type));
  if (!IsNtfsFileSystemType(type))
    GTEST_SKIP() << "the temporary folder lies on a FAT volume";
  field->setText(QString::fromStdString(fakes_.folder().path()));
  window->lineedit_savepath_change_editingFinished();
  Settle(window.get());
  EXPECT_EQ(QString::fromStdString(fakes_.folder().path()), field->text());
}

TEST_F(ConfigWindowTest, AMissingFolderIsMadeAndOneThatCannotBeGivesItsBox) {
  auto window = Open();
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  const QString made = QString::fromStdString(fakes_.folder().Child("new"));
  field->setText(made);
  window->lineedit_savepath_change_editingFinished();
  Settle(window.get());
  EXPECT_TRUE(QDir(made).exists());
  EXPECT_EQ(made, field->text());

  const QString deep = QString::fromStdString(fakes_.folder().Child("no/such/folder"));
  field->setText(deep);
  QString box_text;
  AnswerNotice(&box_text);
  window->lineedit_savepath_change_editingFinished();
  Settle(window.get());
  EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), box_text);
  EXPECT_EQ(QString(), field->text());
  EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), field->placeholderText());
  EXPECT_EQ(QString("当前磁盘不存在，请重新选择！"),
            Child<QLabel>(window.get(), "label_disk_space")->text());
  EXPECT_FALSE(QDir(deep).exists());
}

TEST_F(ConfigWindowTest, AnEmptyFieldGivesItsBoxAndApplyStoresNothing) {
  auto window = Open();
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  field->clear();
  QString box_text;
  AnswerNotice(&box_text);
  window->lineedit_savepath_change_editingFinished();
  Settle(window.get());
  EXPECT_EQ(QString("保存路径不能为空！"), box_text);
  EXPECT_EQ(QString("保存路径不能为空！"), field->placeholderText());
  EXPECT_EQ(QString(), Child<QLabel>(window.get(), "label_disk_space")->text());

  const std::string file = FileText();
  const size_t before = RootLineCount();
  window->show();
  AnswerNotice(&box_text);
  window->clickApplyButton();
  Settle(window.get());
  EXPECT_EQ(QString("保存路径不能为空！"), box_text);
  EXPECT_TRUE(window->isVisible()) << "the window stays open";
  EXPECT_NE(QDialog::Accepted, window->result());
  EXPECT_EQ(file, FileText());
  EXPECT_EQ(before, RootLineCount());
  window->hide();
}

TEST_F(ConfigWindowTest, ResetShowsTheDefaultsAndCloseAfterItChangesNothing) {
  Open().reset();  // the state right after an opening
  const std::string file = FileText();
  const int net_type = ReadNetTypeValue(-1);
  const size_t before = RootLineCount();
  {
    auto window = Open();
    Child<QComboBox>(window.get(), "comboBox_nettype")->setCurrentIndex(3);
    window->clickResetButton();
    Settle(window.get());
    const Shown shown = Show(window.get());
    EXPECT_TRUE(shown.auto_start);
    EXPECT_FALSE(shown.download_ticked);
    EXPECT_FALSE(shown.download_enabled);
    EXPECT_EQ(10, shown.download);
    EXPECT_FALSE(shown.upload_ticked);
    EXPECT_EQ(3, shown.net_type) << "kept";
    EXPECT_EQ(default_folder_, shown.folder);
    EXPECT_TRUE(shown.apply_enabled);
    window->show();
    Child<QPushButton>(window.get(), "pushButton_cancel")->click();
    EXPECT_EQ(QDialog::Rejected, window->result());
  }
  EXPECT_EQ(file, FileText());
  EXPECT_EQ(net_type, ReadNetTypeValue(-1));
  EXPECT_FALSE(IsStartWithSystemTicked());
  EXPECT_EQ(before, RootLineCount());
}

TEST_F(ConfigWindowTest, ChooseFolderStartsAtTheFieldsFolderAndShowsTheChoice) {
  auto window = Open();
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  chosen_ = QString::fromStdString(fakes_.folder().path());
  window->clickSelectPathButton();
  Settle(window.get());
  ASSERT_EQ(1u, chooser_calls_.size());
  EXPECT_EQ(QString("请选择保存路径|") + QDir(default_folder_).absolutePath(),
            chooser_calls_[0]);
  EXPECT_EQ(chosen_, field->text());
  EXPECT_TRUE(Child<QPushButton>(window.get(), "pushButton_apply")->isEnabled());
  EXPECT_TRUE(Child<QLabel>(window.get(), "label_disk_space")
                  ->text()
                  .startsWith(QString("当前磁盘剩余空间：")));

  chosen_.clear();  // cancelled
  window->clickSelectPathButton();
  Settle(window.get());
  EXPECT_EQ(QString::fromStdString(fakes_.folder().path()), field->text());

  field->setText("/no/such/folder/");
  window->clickSelectPathButton();
  Settle(window.get());
  ASSERT_EQ(3u, chooser_calls_.size());
  EXPECT_EQ(QString("请选择保存路径|") + QDir::currentPath(), chooser_calls_[2]);
}

// Clicks on 浏览 made before its dialog shows open no dialog of their
// own; once it closed, the next click opens one.
TEST_F(ConfigWindowTest, QuickClicksOnChooseOpenOneDialog) {
  auto window = Open();
  for (int i = 0; i < 3; ++i)
    window->clickSelectPathButton();
  Settle(window.get());
  EXPECT_EQ(1u, chooser_calls_.size());
  window->clickSelectPathButton();
  Settle(window.get());
  EXPECT_EQ(2u, chooser_calls_.size());
}

// The folder reaches the desktop as one file URL, whatever it holds.
TEST_F(ConfigWindowTest, OpenFolderPassesTheFolderAsOneFileUrl) {
  const char* const kNames[] = {
      "plain", "with blanks", "new\nline", "quote\" and ';$(false)'", "% 20%",
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const QString folder = QString::fromStdString(fakes_.folder().Child(name));
    test::DesktopServicesRecorder recorder;
    auto window = Open();
    Child<QLineEdit>(window.get(), "lineEdit_savepath")->setText(folder);
    Child<QPushButton>(window.get(), "pushButton_openfolder")->click();
    Settle(window.get());
    EXPECT_TRUE(QDir(folder).exists()) << "made";
    ASSERT_EQ(1u, recorder.Lines().size());
    EXPECT_EQ("open " + QUrl::fromLocalFile(folder).toString().toStdString(),
              recorder.Lines()[0]);
    EXPECT_EQ(folder, QUrl(QUrl::fromLocalFile(folder).toString()).toLocalFile());
  }
}

TEST_F(ConfigWindowTest, OpenFolderWithAnEmptyFieldOpensTheStoredFolder) {
  test::DesktopServicesRecorder recorder;
  auto window = Open();
  Child<QLineEdit>(window.get(), "lineEdit_savepath")->clear();
  window->clickOpenFolderButton();
  Settle(window.get());
  EXPECT_EQ((std::vector<std::string>{
                "open " + QUrl::fromLocalFile(QDir(default_folder_).absolutePath())
                              .toString()
                              .toStdString()}),
            recorder.Lines());
}

// Paths from the settings file or the chooser that are hostile: what the
// field shows is what Apply stores and hands to the root.
TEST_F(ConfigWindowTest, HostilePathsReachTheFileAndTheRootUnchanged) {
  const std::string base = fakes_.folder().path() + "/";
  const struct {
    const char* what;
    std::string path;
  } kCases[] = {
      {"blanks", base + " lead and trail "},
      {"newline", base + "line\nbreak"},
      {"comma", base + "a,b"},
      {"Chinese", base + "游戏下载"},
      {"quotes", base + "\"q\" ;x=1 \\ #"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    chosen_ = QString::fromStdString(c.path);
    ASSERT_TRUE(QDir().mkpath(chosen_));
    auto window = Open();
    window->clickSelectPathButton();
    Settle(window.get());
    auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
    EXPECT_EQ(chosen_, field->text());
    const size_t before = RootLineCount();
    window->clickApplyButton();
    Settle(window.get());
    EXPECT_EQ(chosen_, StoredPathReadAfresh());
    const std::vector<std::string> lines = RootLinesFrom(before);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("set_default_save_path " + c.path, lines[2]);
    EXPECT_EQ(chosen_, Show(Open().get()).folder) << "reopened";
  }
}

// The file's codec turns what it cannot hold into '?': such a folder would
// come back as another one at the next start.
TEST_F(ConfigWindowTest, TheFileCannotHoldEveryFolderName) {
  const QString emoji = QString::fromStdString(fakes_.folder().Child("games 🎮"));
  EXPECT_FALSE(SettingsFileCanHold(emoji));
  EXPECT_TRUE(SettingsFileCanHold(QString("/home/玩家/游戏 下载/")));
  ASSERT_TRUE(File().WriteText(SettingsKey::kPath, emoji));
  EXPECT_EQ(emoji, File().ReadText(SettingsKey::kPath)) << "the toolkit's cache";
  EXPECT_NE(emoji, StoredPathReadAfresh());
}

// Folder names the settings file cannot store: refused like a folder that
// cannot be made, whether chosen, finished in the field or applied.
TEST_F(ConfigWindowTest, FoldersTheFileCannotHoldAreRefused) {
  const std::string base = fakes_.folder().path() + "/";
  const struct {
    const char* what;
    QString path;
  } kCases[] = {
      {"Latin", QString::fromStdString(base + "Spiele für Ñandú")},
      {"emoji", QString::fromStdString(base + "games 🎮")},
      {"bytes that are no UTF-8",
       QFile::decodeName(QByteArray::fromStdString(base + "a\xff\xfe b"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Open().reset();  // the file as an opening leaves it
    const std::string file = FileText();
    const size_t before = RootLineCount();
    auto window = Open();
    auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
    QString box_text;

    chosen_ = c.path;
    AnswerNotice(&box_text);
    window->clickSelectPathButton();
    Settle(window.get());
    EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), box_text);
    EXPECT_EQ(default_folder_, field->text()) << "kept";

    field->setText(c.path);
    box_text.clear();
    AnswerNotice(&box_text);
    window->lineedit_savepath_change_editingFinished();
    Settle(window.get());
    EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), box_text);
    EXPECT_EQ(QString(), field->text());
    EXPECT_FALSE(QDir(c.path).exists()) << "not made";

    field->setText(c.path);
    box_text.clear();
    AnswerNotice(&box_text);
    window->clickApplyButton();
    Settle(window.get());
    EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), box_text);
    EXPECT_NE(QDialog::Accepted, window->result());
    EXPECT_EQ(file, FileText());
    EXPECT_EQ(before, RootLineCount());
    EXPECT_EQ(0u, driver_.pending());
  }
}

// A folder nothing can be written in (the kernel's, refused even to root) is
// refused with its cause, when chosen, when applied and when a folder is to
// be made in it.
TEST_F(ConfigWindowTest, AFolderThatCannotBeWrittenIsRefused) {
  const QString locked = QStringLiteral("/sys/kernel");
  auto window = Open();
  auto* field = Child<QLineEdit>(window.get(), "lineEdit_savepath");
  const QString refusal =
      QString("所选目录没有写入权限（只读或属于其他用户），请选择其他目录！");
  QString box_text;
  chosen_ = locked;
  AnswerNotice(&box_text);
  window->clickSelectPathButton();
  Settle(window.get());
  EXPECT_EQ(refusal, box_text);
  EXPECT_EQ(default_folder_, field->text()) << "kept";

  field->setText(locked);
  box_text.clear();
  AnswerNotice(&box_text);
  window->clickApplyButton();
  Settle(window.get());
  EXPECT_EQ(refusal, box_text);
  EXPECT_NE(QDialog::Accepted, window->result());
  EXPECT_EQ(0u, driver_.pending());

  // A missing folder in it, typed in the field: the wrong-folder box gives
  // the cause below its text.
  const QString inside = locked + "/quillon_downloads";
  field->setText(inside);
  box_text.clear();
  AnswerNotice(&box_text);
  window->lineedit_savepath_change_editingFinished();
  Settle(window.get());
  EXPECT_EQ(QString("您输入的地址有误，请重新输入！") + "\n" + refusal, box_text);
  EXPECT_EQ(QString(), field->text());
  EXPECT_EQ(QString("您输入的地址有误，请重新输入！"), field->placeholderText());
  EXPECT_FALSE(QDir(inside).exists());
  EXPECT_EQ(0u, driver_.pending());
}

// The codec reads such bytes as characters of its own: the folder of those
// characters is the one made, shown, stored and handed over, every time.
TEST_F(ConfigWindowTest, APathOfBytesThatAreNoTextInTheFileIsUsedAsItReads) {
  WriteSettings("path=" + fakes_.folder().path() + "/\xff\xfe\x80x\n");
  auto window = Open();
  const QString shown = Show(window.get()).folder;
  EXPECT_TRUE(shown.startsWith(QString::fromStdString(fakes_.folder().path() + "/")));
  EXPECT_TRUE(QDir(shown).exists());
  EXPECT_TRUE(SettingsFileCanHold(shown));
  const size_t before = RootLineCount();
  window->clickApplyButton();
  Settle(window.get());
  const std::vector<std::string> lines = RootLinesFrom(before);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("set_default_save_path " + shown.toStdString(), lines[2]);
  EXPECT_EQ(shown, StoredPathReadAfresh());
}

TEST_F(ConfigWindowTest, WithoutARootApplyOnlyStores) {
  fakes_.app()->releaseServices();
  ASSERT_EQ(nullptr, fakes_.app()->getRootInterface());
  const size_t before = RootLineCount();
  auto window = Open();
  Child<QCheckBox>(window.get(), "checkBox_maxdownloadspeed")->setChecked(true);
  window->clickApplyButton();
  Settle(window.get());
  EXPECT_EQ(10, File().ReadInt(SettingsKey::kMaxDownload));
  for (const std::string& line : RootLinesFrom(before))
    EXPECT_EQ(std::string::npos, line.find("set_")) << line;
}

TEST_F(ConfigWindowTest, TheApplicationObjectRunsItModallyUnderTheDialogFlag) {
  bool flag_during_run = false;
  driver_.RunWhenModal([&](QWidget* modal) {
    EXPECT_EQ("cvConfigWindow", modal->objectName());
    flag_during_run = fakes_.app()->isDialogShowing();
    test::ClickButton(modal, "pushButton_close");
  });
  fakes_.app()->clickConfigButton();
  EXPECT_EQ(0u, driver_.pending());
  EXPECT_TRUE(flag_during_run);
  EXPECT_FALSE(fakes_.app()->isDialogShowing());

  fakes_.app()->setDialogShowing(true);
  fakes_.app()->clickConfigButton();  // another dialog runs: nothing opens
  EXPECT_TRUE(fakes_.app()->isDialogShowing());
}

// A home whose name the settings file cannot hold ("/home/françois"): the
// default folder is made and used without being stored, no box asks for
// another one, and the settings window applies it unchanged.
TEST(UnstorableDefaultFolderTest, IsUsedWithoutBeingStored) {
  test::ModalDeadline deadline;
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  const std::string root = fakes.folder().Child("fran\xc3\xa7ois") + "/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root)));
  fakes.services().download_roots = [root] { return std::vector<std::string>{root}; };
  const QString folder = QString::fromStdString(root + "CRVN/");
  ASSERT_FALSE(SettingsFileCanHold(folder));
  test::ModalDriver driver;

  ASSERT_TRUE(fakes.Init());
  EXPECT_EQ(0u, driver.pending());
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_FALSE(SettingsFile(SettingsFilePath()).Contains(SettingsKey::kPath));
  const std::vector<std::string> lines = fakes.roots().lines().Lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "set_default_save_path " + folder.toStdString()));

  cvConfigWindow window(nullptr, Qt::WindowFlags());
  Settle(&window);
  EXPECT_EQ(folder, Show(&window).folder);
  window.clickApplyButton();
  Settle(&window);
  EXPECT_EQ(QDialog::Accepted, window.result());
  EXPECT_EQ("set_default_save_path " + folder.toStdString(),
            fakes.roots().lines().Lines().back());
  EXPECT_FALSE(SettingsFile(SettingsFilePath()).Contains(SettingsKey::kPath));
  EXPECT_EQ(0u, driver.pending());
}

TEST(DirModelTest, ShowsWholePathsOfFoldersFromTheRoot) {
  test::ScopedTempFolder folder;
  const QString path = QString::fromStdString(folder.Child("sub folder"));
  ASSERT_TRUE(QDir().mkdir(path));
  DirModel model;
  // Every drive: "/" alone, whose entries are read only when asked for (a
  // share mounted there that does not answer holds no end of the model).
  EXPECT_EQ("", model.rootPath());
  EXPECT_EQ(QDir::Dirs, model.filter());
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 1; }, test::kWaitMs));
  EXPECT_EQ("/", model.filePath(model.index(0, 0)));
  EXPECT_EQ(0, model.rowCount(model.index(0, 0)));
  const QModelIndex index = model.index(path);
  ASSERT_TRUE(index.isValid());
  EXPECT_EQ(path, model.data(index, Qt::DisplayRole).toString());
  EXPECT_EQ("sub folder", model.data(index, Qt::EditRole).toString().section('/', -1));
  EXPECT_EQ(model.QFileSystemModel::data(index.sibling(index.row(), 3), Qt::DisplayRole),
            model.data(index.sibling(index.row(), 3), Qt::DisplayRole));
}

}  // namespace
