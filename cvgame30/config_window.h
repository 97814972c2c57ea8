// cvConfigWindow: the settings window. It shows and edits start with the
// session, the download and upload limits, the network type and the download
// folder. At every opening it copies the autostart entry and the registry's
// "Net-Type" into the settings file (the file it keeps open for its life and
// syncs when destroyed, read and written through SettingsFile); Apply stores
// the controls, hands the limits and the folder to the P2SP root when there
// is one (ApplyLimitsToRoot and ApplyFolderToRoot, as the start-up does),
// and rewrites the autostart entry and "Net-Type" (which the engine reads
// only when it starts). The limits are stored and handed over at the click
// itself, so that a lowered limit holds at once; the rest waits for Apply's
// looks at the folder (below), and an Apply whose folder is then refused has
// changed the limits alone. Apply names what it could not store in a
// notice: a settings file that refuses the values keeps the window open, the
// root left with (or given back) what the file holds; an autostart entry or registry
// store that refuses them is named before the window closes. A folder the settings file
// cannot store as it is (SettingsFileCanHold) is refused like one that cannot be made,
// except the default folder: that one is used without being stored. The application
// object runs it modally (clickConfigButton). GUI thread only.
//
// The window never waits for a folder: a chosen folder may sit on a share
// that stops answering. Every look at one (whether it is there, is made,
// takes files, its free space and file system) is made off the GUI thread
// (PathLook). The folder actions (Apply, the folder chooser and opener, the
// end of editing, Reset) run one after the other in the order they came,
// each going on once its look answered; meanwhile the window answers, its
// cursor says it is busy, Close and Cancel end it (dropping what waits),
// and the other controls work. The disk-space text says it is being read
// until its look answers.
#ifndef CVGAME30_CONFIG_WINDOW_H_
#define CVGAME30_CONFIG_WINDOW_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFileSystemModel>
#include <QString>

#include "cvgame30/base_windows.h"
#include "cvgame30/folder_dialog.h"
#include "cvgame30/path_look.h"
#include "cvgame30/settings_file.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

// The folders of the file system from its drives (here "/"), read as they are
// asked for, for the folder field's completer; an item shows its whole path.
class DirModel : public QFileSystemModel {
  Q_OBJECT

 public:
  explicit DirModel(QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

// What the window asks of the desktop and the file system, replaceable in
// tests (no test can drive a native or portal folder dialog).
struct ConfigWindowServices {
  // Asks the user for a folder, starting at |start|; empty when cancelled.
  std::function<QString(QWidget* parent, const QString& caption, const QString& start)>
      choose_folder;
  // The statfs type number of |path|'s file system, asked once a look found
  // the folder there; false when unreadable. Empty: the type that the look
  // read (off the GUI thread).
  std::function<bool(const std::string& path, int64_t* type)> file_system_type;
  // How long the folder dialog waits for the look at its start folder.
  int chooser_start_look_ms = kFolderChooserStartLookMs;
};
// Qt's own folder dialog (folders only, never the desktop's) and the file
// system type that the folder's look read.
ConfigWindowServices DefaultConfigWindowServices();

class cvConfigWindow : public QLBaseDialog {
  Q_OBJECT

 public:
  cvConfigWindow(QWidget* parent,
                 Qt::WindowFlags f,
                 ConfigWindowServices services = DefaultConfigWindowServices());
  // Syncs the settings file.
  ~cvConfigWindow() override;

  // Whether a look at a folder is out: for a folder action (or actions
  // wait for their turn), or for the disk-space text.
  bool lookingAtFolder() const;

 protected:
  // Drops the folder actions still waiting and the answer of a look out.
  void done(int result) override;

 public slots:
  void clickCloseButton();
  void clickResetButton();
  void clickApplyButton();
  void clickSelectPathButton();
  void clickOpenFolderButton();
  void checkboxautostart_clicked(int state);
  void checkboxpredownload_clicked(int state);
  void checkboxdown_clicked(int state);
  void checkboxup_clicked(int state);
  void spin_down_change(int value);
  void spin_up_change(int value);
  void combox_nettype_change(int index);
  void combox_downmode_change(int index);
  void lineedit_savepath_change_editingFinished();
  void lineedit_savepath_change_textChanged(QString text);
  void lineedit_savepath_change_textEdited(QString text);

 private:
  void setupUi();
  void scaleFonts();
  void connectControls();
  void initSettings();
  void loadSettings();
  // The free space of |folder| (the field's folder when empty), shown once
  // a look off the GUI thread answers; the look first makes the folder when
  // |make| (see ensureFolder).
  void updateDiskSpaceLabel(QString folder, bool make = false);
  // Shows what a look at the folder found: its free space, or that it is
  // not there. A disk-space look still out is dropped.
  void showDiskSpace(const PathLookAnswer& answer);
  // Runs |action| once the folder actions before it have ended.
  void inTurn(std::function<void()> action);
  void runActions();
  // The running action's look at |request|: the action ends once |handler|
  // ran with the answer (unless it looks again). With |give_up_ms|, a look
  // that has not answered by then is taken as an answer that found nothing.
  void lookThen(const PathLookRequest& request,
                std::function<void(const PathLookAnswer&)> handler,
                int give_up_ms = 0);
  // The busy cursor while a look is out.
  void showBusy();
  // The bodies of the folder actions, run in turn.
  void applyInTurn();
  void selectPathInTurn();
  void openFolderInTurn();
  void folderFinishedInTurn();
  void resetInTurn();
  // Apply's first step, at the click: stores the two limits and hands them
  // to the root when there is one. False (the notice shown, nothing handed
  // over) when the settings file does not keep them.
  bool applyLimits();
  // Stores the other controls and hands the folder over once Apply's look
  // found |folder| fit.
  void applyChecked(const QString& folder);
  // A fresh settings object in place of one that met an error (it keeps its
  // first one).
  void keepSettingsWithoutAnError();
  // The rest of Apply once the root has what was stored.
  void applyEnd();
  // Whether a missing |folder| is made: a usable one where no download
  // keeps its files (DownloadsKeepFilesIn).
  bool mayMakeFolder(const QString& folder) const;
  void enableApply();
  // The box of a wrong folder, with |cause| on a line of its own below the
  // fixed text when given; the field is cleared.
  void refuseFolder(const QString& cause = QString());
  // Shows a notice box with the title "提示".
  void showNotice(const QString& text);
  // Whether the folder that |answer| found lies on an NTFS-like volume.
  bool isNtfsVolume(const QString& folder, const PathLookAnswer& answer) const;

  // Stores |value| as |key| in the kept settings object; false (and traced)
  // when it could not be.
  bool store(SettingsKey key, const QVariant& value);
  // A download folder the window takes: one the settings file can hold, or
  // the default folder.
  bool isUsableFolder(const QString& folder) const;
  // Stores |folder| as "settings/path"; a folder the file cannot hold (the
  // default one) is not stored, so the default applies. False when the file
  // could not be changed.
  bool storeFolder(const QString& folder);

  ConfigWindowServices services_;
  QString default_folder_;
  std::unique_ptr<QSettings> settings_;
  // Reads and writes |settings_|, with |default_folder_| for "settings/path".
  std::optional<SettingsFile> file_;
  DirModel* dir_model_ = nullptr;

  // The folder actions waiting for their turn; whether one runs (or waits
  // for its look); the serial of its look out and of the disk-space look
  // out (0: none).
  std::deque<std::function<void()>> actions_;
  bool acting_ = false;
  // Whether a 浏览 waits for its turn, its look or its dialog: a click on it
  // meanwhile adds no dialog.
  bool choosing_ = false;
  unsigned action_look_ = 0;
  unsigned space_look_ = 0;
  unsigned looks_made_ = 0;

  QComboBox* comboBox_nettype;
  QPushButton* pushButton_openfolder;
  QPushButton* pushButton_close;
  QLabel* label_3;
  QPushButton* pushButton_apply;
  QCheckBox* checkBox_applypredownload;
  QLabel* label_5;
  QLabel* label_4;
  QPushButton* pushButton_selectpath;
  QCheckBox* checkBox_maxdownloadspeed;
  QLabel* label;
  QPushButton* pushButton_reset;
  QLabel* label_6;
  QPushButton* pushButton_cancel;
  QCheckBox* checkBox_maxupdatespeed;
  QSpinBox* spinBox_maxuploadspeed;
  QLineEdit* lineEdit_savepath;
  QComboBox* comboBox_downmode;
  QSpinBox* spinBox_maxdownloadspeed;
  QCheckBox* checkBox_applyautostart;
  QLabel* label_2;
  QLabel* label_disk_space;
};

#endif  // CVGAME30_CONFIG_WINDOW_H_
