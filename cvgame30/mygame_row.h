// CustomListItem: one row (224 x 160) of the my-games list: the game's
// picture and name, move and folder buttons, and one of four layouts that
// slide into each other: a waiting download, a running download with its
// figures, the versions with an update button, the versions with a play
// button. The row reads its game and download from its host's P2SP root
// (GameCardHost, the application object unless a test gives another) once a
// second (P2SPInfoUpdated) and after its own actions, acts through the host,
// and asks the pane to remove it (signal_itemNeedtoDelete) when its game is
// neither downloading nor installed nor waiting, downloaded, for its
// install. A download being added shows as waiting and its delete cancels
// it; one that runs with no data arriving shows "连接中..." for its speed, or
// what its package server answered instead (an error status, data that failed
// its checks) across its speed and sizes. A completed download whose archive
// was extracted for the user to run the game's own setup (HandInstallStore)
// waits for that setup, also an installed game's update: its start button
// opens the folder with the setup selected. While the install worker installs its game,
// the row stays in the waiting layout with its task buttons disabled. An
// installed game whose folder has not answered the start's check waits; one
// whose check could not be made (the look program failed) says so instead.
//
// The pane owns the row and its list item; a row may be given another game
// (setGameid). GUI thread only; the block signal arrives queued.
#ifndef CVGAME30_MYGAME_ROW_H_
#define CVGAME30_MYGAME_ROW_H_

#include <functional>
#include <string>

#include <QElapsedTimer>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "base/string16.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/mygame_row_state.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QLabel;
class QListWidgetItem;
class QParallelAnimationGroup;
class QProgressBar;
class QPushButton;
class QState;
class QStateMachine;

class CustomListItem : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int gameid READ gameid WRITE setGameid)

 public:
  // How long the play and update buttons stay disabled after a click.
  static constexpr int kButtonLockMs = 5000;
  // Duration of every slide between two layouts.
  static constexpr int kSlideMs = 500;
  // The folder button, and the start button of a row waiting for its own
  // setup, each open the file manager at most once in this time: a quick
  // run of clicks opens one window.
  static constexpr int kFolderOpenIntervalMs = 1000;

  // Runs |done| once, |msecs| from now (the default: a single-shot timer
  // of the row).
  using SingleShot = std::function<void(int msecs, std::function<void()> done)>;
  // Shows a file selected, or a folder, in the file manager (the default:
  // OpenFolderSelectFile), then calls |done| (which may be null) once it
  // has answered: it may look at the path first, on a share that does not
  // answer.
  using FolderOpener =
      std::function<void(const base::string16& path, std::function<void()> done)>;
  // The game's hand install record (the default: ProgramHandInstalls(),
  // read from memory).
  using HandInstallLookup = std::function<bool(p2sp::gid game_id, HandInstall* record)>;

  // |host| (not owned, must outlive the row) defaults to
  // GameCardHost::Default().
  CustomListItem(p2sp::gid gameid,
                 QWidget* parent,
                 QListWidgetItem* item,
                 GameCardHost* host = nullptr);
  ~CustomListItem() override;

  int gameid() const { return gameid_; }
  // Another game for the row; shown from the next refresh and repaint.
  void setGameid(int gameid);

  QListWidgetItem* listItem() const { return item_; }
  bool isBlocked() const { return blocked_; }

  // Seams for tests; set before the first click.
  void setSingleShot(SingleShot single_shot) { single_shot_ = std::move(single_shot); }
  void setFolderOpener(FolderOpener opener) { open_folder_ = std::move(opener); }
  void setHandInstallLookup(HandInstallLookup lookup) {
    hand_install_ = std::move(lookup);
  }

  // The refresh: name, versions, figures, buttons and the layout that the
  // data calls for.
  void UpdateItemInfo();

 signals:
  void switchto_waiting_state();
  void switchto_updating_state();
  void switchto_unupdate_state();
  void switchto_play_state();
  void signal_itemNeedtoDelete(QListWidgetItem* _item);
  void signal_click_up(int idx, int id);
  void signal_click_down(int idx, int id);

 public slots:
  void updateP2SPInfo();
  void slotGameInstallBlockGame(p2sp::gid game_id, bool _bBlocked);
  // The install worker begins with the game of this greyed row.
  void slotGameInstallBeginGame(p2sp::gid game_id);
  void clickMoveUpButton();
  void clickMoveDownButton();
  void clickDetailsButton();
  void clickStartButton();
  void clickPauseButton();
  void clickDeleteTaskButton();
  void clickPlayGameButton();
  void clickUpdateGameButton();
  void ButtonsEnabledTimer();

 protected:
  void paintEvent(QPaintEvent* event) override;
  // A click on the "安装游戏" beside the start button installs as the start
  // button does.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setupUi();
  void retranslateUi();
  void InitFonts();
  void InitStateMachine();
  // The form control that slides as |control|.
  QWidget* Control(RowControl control) const;
  // Makes the row's list item the current item of its list.
  void MakeCurrent();
  // The download id of the row's game (not a pre-download), or k_no_did.
  p2sp::did OrdinaryDownload() const;
  // Whether download |id| (OrdinaryDownload()'s) is completed and its game
  // not installed; false for k_no_did.
  bool InstallPending(p2sp::did id) const;
  // Whether download |id| (OrdinaryDownload()'s) is completed and its game,
  // installed, needs an update; false for k_no_did.
  bool UpdatePending(p2sp::did id) const;
  // Whether download |id| (install or update pending) was extracted for the
  // user to run the game's own setup: |record| says where.
  bool AwaitsOwnInstaller(p2sp::did id, HandInstall* record) const;
  // The waiting layout's text and the start button of a row that waits for
  // the game's own setup (|awaiting|: in a folder it was |extracted| into,
  // else the setup its installer opened), else the waiting download's text.
  void ShowAwaitingInstaller(bool awaiting, bool extracted);
  // The waiting layout's text and tip of a game whose check could not be
  // made (the look program failed), in the other texts' font and widened to
  // take the line; else only its own font and width back (the text is the
  // caller's).
  void ShowCheckFailed(bool failed);
  // Shows the speed (or the state when no data flows), sizes and progress
  // of download |id| (zeros for none); answers the copy it showed (an empty
  // record for none).
  p2sp::download ShowDownloadFigures(p2sp::did id);
  // What a look found of the folder of the file error that stopped
  // |download| (whether the disk is full, the folder refuses writes or the
  // look program failed): the download's folder is looked at once per
  // failure, off the GUI thread (kNotWritable until the look answers; the
  // row refreshes then).
  FolderLook LookAtFileErrorFolder(const p2sp::download& download);
  // Lets the text beside the start button take the click (its cursor and
  // tip say so) while the row offers the install, or not.
  void OfferInstall(bool offered);
  // Reloads the picture of the row's game.
  void LoadPicture();
  // Disables the play and update buttons and arms the timer that enables
  // them again.
  void LockPlayButtons(QPushButton* clicked);
  // Opens |path| with the folder opener for the control whose look |*out|
  // notes, unless that control's look is still out; |*out| is set until the
  // opener answered.
  void OpenFolderOnce(bool* out, const base::string16& path);
  // Whether the control whose last open |*opened| times may open the file
  // manager now (not within kFolderOpenIntervalMs of that open); if so the
  // time is noted.
  bool TakeFolderOpenTurn(QElapsedTimer* opened);

  p2sp::gid gameid_;
  QListWidgetItem* const item_;
  GameCardHost* const host_;
  bool blocked_ = false;
  // Greyed, and its game is the one the install worker installs now.
  bool installing_ = false;
  // The row offers the install of its completed download again.
  bool install_offered_ = false;
  // The file error the download folder was last looked at for, and what
  // the look found of the folder.
  p2sp::p2sp_error probed_file_error_ = p2sp::p2sp_err_ok;
  std::string probed_folder_;
  FolderLook probed_look_ = FolderLook::kNotWritable;
  // Counts the looks; only the latest one's answer counts.
  unsigned probe_serial_ = 0;
  // The start button's and the folder button's looks at a folder (which
  // may sit on a share that does not answer) are out: a click on the
  // control meanwhile adds nothing, its first click acts once the look
  // answers.
  bool start_look_out_ = false;
  bool folder_look_out_ = false;
  // Run since the start button's and the folder button's last opens.
  QElapsedTimer start_opened_;
  QElapsedTimer folder_opened_;
  // The waiting layout's own font (a larger one than the other texts').
  QFont waiting_font_;
  // Copied in by the refresh for painting.
  QString shown_name_;
  QPixmap picture_;
  // Read at the first paint that shows them: most rows show neither.
  QPixmap trial_mark_;
  QPixmap selection_glow_;

  SingleShot single_shot_;
  FolderOpener open_folder_;
  HandInstallLookup hand_install_;

  QLabel* label_game_name = nullptr;
  QPushButton* btn_mouve_up = nullptr;
  QPushButton* btn_move_down = nullptr;
  QPushButton* btn_game_details = nullptr;
  QLabel* label_dlspeed = nullptr;
  QLabel* label_downsize = nullptr;
  QPushButton* btn_start = nullptr;
  QPushButton* btn_delete_task = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* label = nullptr;
  QLabel* label_2 = nullptr;
  QLabel* lb_curver = nullptr;
  QLabel* lb_tarver = nullptr;
  QPushButton* btn_play_game = nullptr;
  QPushButton* btn_update_game = nullptr;
  QPushButton* btn_pause = nullptr;
  QLabel* label_waiting = nullptr;

  QStateMachine* machine_ = nullptr;
};

#endif  // CVGAME30_MYGAME_ROW_H_
