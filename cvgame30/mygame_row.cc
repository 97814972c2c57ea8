/*
 * Shows one game as a row and turns its clicks into engine or host calls. A refresh reads the
 * root, writes texts and button states, collects what it found in a RowData and lets LayoutForData
 * pick a layout, whose signal makes a state machine slide the controls into place. The task and
 * play clicks read the root again before they act, since it may have moved on after the last
 * refresh. While the game's install is queued or running the row is blocked and a refresh stops
 * early. Folder looks and timers answer later, when the row may already be gone.
 */
#include "cvgame30/mygame_row.h"

#include <algorithm>

#include "cvgame30/game_picture.h"

#include <QEasingCurve>
#include <QLabel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QTimer>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/font_pixels.h"
#include "cvgame30/form_style.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/mygame_row_offer.h"
#include "cvgame30/path_look.h"
#include "cvgame30/system_functions.h"

namespace {

constexpr int kWidth = 224;
constexpr int kHeight = 160;
constexpr int kWaitingPoints = 11;
// The speed's width, and the width of the speed and the sizes together (a
// server's answer shown in their place).
constexpr int kSpeedWidth = 90;
// The speed starts at x 30 and the sizes end at 104 + 111 = 215, so 215 - 30 = 185.
constexpr int kFiguresWidth = 185;
// The waiting text's place, and its width when a sentence takes the line
// from there to the picture's right edge.
const QRect kWaitingText(60, 116, 101, 37);
// 60 + 153 = 213, which is the picture's 8 + 205.
constexpr int kWaitingWideWidth = 153;

const char kTextStyle[] = "background-color: transparent;\ncolor:rgb(255,255,255);";
const char kVersionStyle[] = "background-color: transparent;\ncolor:rgb(255,150,0);";
const char kProgressStyle[] =
    "background-color: rgba(102, 102, 102, 200);\ncolor:#FFFFFF";
const char kWaitingStyle[] = "color: rgb(255, 255, 255);";

// QProgressBar::setValue repaints the bar at once when the shown percentage
// moves: a paint and a flush of the window of its own, outside its paint
// pass. The new value shows at the next pass, with the row's other changes.
void SetProgressAtNextPaint(QProgressBar* bar, int value) {
  // Without this test an unchanged value would still cost a repaint, because turning the updates
  // on again asks for one.
  if (bar->value() == value)
    return;
  bar->setUpdatesEnabled(false);
  bar->setValue(value);
  // Marks the bar for the next pass (unless its parent's updates are off).
  bar->setUpdatesEnabled(true);
}

// The part of a game's picture that a row shows, and where.
const QRect kPictureSource(245, 185, 205, 118);
// The same size as the source rectangle, so the picture is cropped and not stretched.
const QRect kPictureTarget(8, 37, 205, 118);
// Ends where the picture ends: 115 + 40 = 155 = 37 + 118. It darkens the strip on which the texts
// and buttons stand.
const QRect kFooterShade(8, 115, 205, 40);
// Five pixels wider than the picture on every side; its lower edge, 32 + 128 = 160, is the row's
// own height.
const QRect kSelectionGlow(3, 32, 215, 128);

// The signal that selects each layout, indexed by RowLayout.
void (CustomListItem::*const kLayoutSignals[])() = {
    &CustomListItem::switchto_waiting_state,
    &CustomListItem::switchto_updating_state,
    &CustomListItem::switchto_unupdate_state,
    &CustomListItem::switchto_play_state,
};
// The layouts that have a state and a signal. kRemove has neither, so it must never be used as an
// index into the tables; UpdateItemInfo returns before that.
constexpr RowLayout kLayouts[] = {RowLayout::kWaiting, RowLayout::kUpdating,
                                  RowLayout::kUnupdate, RowLayout::kPlay};

// The members of the three animation groups.
const RowControl kTaskGroup[] = {RowControl::kSpeed,      RowControl::kSizes,
                                 RowControl::kStart,      RowControl::kPause,
                                 RowControl::kDeleteTask, RowControl::kProgress};
// Together the three groups name each control once. A control left out of them would jump to its
// new place instead of sliding.
const RowControl kUpdateGroup[] = {RowControl::kUpdate};
const RowControl kVersionGroup[] = {
    RowControl::kCaptionCurrent, RowControl::kCaptionLatest, RowControl::kCurrentVersion,
    RowControl::kLatestVersion,  RowControl::kPlay,          RowControl::kWaiting};

}  // namespace

// The order of the steps matters: the controls must exist before they are connected, their places
// must be final before the state machine reads them, and the first refresh needs all of it.
CustomListItem::CustomListItem(p2sp::gid gameid,
                               QWidget* parent,
                               QListWidgetItem* item,
                               GameCardHost* host)
    : QWidget(parent, Qt::WindowFlags()),
      gameid_(gameid),
      item_(item),
      host_(host ? host : GameCardHost::Default()) {
  // The row is the timer's context object, so Qt drops the call if the row is destroyed first.
  single_shot_ = [this](int msecs, std::function<void()> done) {
    QTimer::singleShot(msecs, this, std::move(done));
  };
  // Whether the folder could be shown is dropped here: the caller learns only that the attempt
  // ended. An empty done is allowed.
  open_folder_ = [](const base::string16& path, std::function<void()> done) {
    OpenFolderSelectFile(path, [done = std::move(done)](bool) {
      if (done)
        done();
    });
  };
  // Must be set before the refresh at the end of the constructor, which may already ask whether
  // the game waits for its own setup.
  hand_install_ = DefaultHandInstallLookup();
  setupUi();
  InitFonts();
  // Pause and start lie on the same spot, so only one of them may be visible at a time.
  btn_pause->hide();

  connect(btn_mouve_up, &QPushButton::clicked, this, &CustomListItem::clickMoveUpButton);
  connect(btn_move_down, &QPushButton::clicked, this,
          &CustomListItem::clickMoveDownButton);
  connect(btn_game_details, &QPushButton::clicked, this,
          &CustomListItem::clickDetailsButton);
  connect(btn_start, &QPushButton::clicked, this, &CustomListItem::clickStartButton);
  connect(btn_pause, &QPushButton::clicked, this, &CustomListItem::clickPauseButton);
  connect(btn_delete_task, &QPushButton::clicked, this,
          &CustomListItem::clickDeleteTaskButton);
  connect(btn_play_game, &QPushButton::clicked, this,
          &CustomListItem::clickPlayGameButton);
  connect(btn_update_game, &QPushButton::clicked, this,
          &CustomListItem::clickUpdateGameButton);
  // Connected by signature text because the notifier is known only as a QObject. Qt compares these
  // texts at run time, so a renamed signal or a changed parameter type still compiles and the row
  // just stops following it.
  if (QObject* notifier = host_->toQObject()) {
    connect(notifier, SIGNAL(P2SPInfoUpdated()), this, SLOT(updateP2SPInfo()));
    // Queued, so the row changes after the sender has returned, and a block and a begin sent one
    // after the other arrive in that order. Queued arguments are copied, which requires p2sp::gid
    // to be a type Qt's meta-type system knows by this name.
    connect(notifier, SIGNAL(sig_GameInstall_BlockItem(p2sp::gid, bool)), this,
            SLOT(slotGameInstallBlockGame(p2sp::gid, bool)), Qt::QueuedConnection);
    connect(notifier, SIGNAL(sig_GameInstall_BeginItem(p2sp::gid)), this,
            SLOT(slotGameInstallBeginGame(p2sp::gid)), Qt::QueuedConnection);
  }
  LoadPicture();
  // Takes the controls' present geometry as the base of all layouts, so it has to follow setupUi
  // and come before anything moves a control.
  InitStateMachine();
  UpdateItemInfo();
}

CustomListItem::~CustomListItem() = default;

// Replaces only the id and the picture. The texts, buttons and layout still belong to the former
// game until the next UpdateItemInfo.
void CustomListItem::setGameid(int gameid) {
  gameid_ = gameid;
  LoadPicture();
}

// The places given here are more than a start position: InitStateMachine hands them to RowTarget,
// so moving a control here also changes what the layouts are computed from.
void CustomListItem::setupUi() {
  setObjectName("CustomListItem");
  resize(kWidth, kHeight);
  // The equal minimum and maximum fix the height at 160, while the width is left to the list.
  setMinimumSize(0, kHeight);
  setMaximumSize(QWIDGETSIZE_MAX, kHeight);
  setAutoFillBackground(false);
  setStyleSheet(QString());

  auto text_label = [this](const char* name, const QRect& geometry, const char* style) {
    auto* made = MakeChild<QLabel>(this, name, geometry, style);
    made->setFont(FormFont(kDefaultFontPoints));
    return made;
  };
  auto picture_button = [this](const char* name, const QRect& geometry,
                               const QString& style) {
    auto* made = MakeChild<QPushButton>(this, name, geometry, style);
    // A click on a button must not take the keyboard focus away from where it was.
    made->setFocusPolicy(Qt::NoFocus);
    return made;
  };
  // The small buttons keep their normal picture when disabled.
  auto small_style = [](const QString& base) {
    return PictureButtonStyle(base + "_n.png", base + "_h.png", base + "_p.png",
                              base + "_n.png");
  };

  label_game_name = text_label("label_game_name", QRect(8, 14, 111, 16), kTextStyle);
  label_game_name->setScaledContents(true);
  // A catalogue name is shown as it is, never as markup.
  label_game_name->setTextFormat(Qt::PlainText);
  btn_mouve_up = picture_button("btn_mouve_up", QRect(159, 19, 12, 12),
                                small_style("gamelist_uparrow"));
  btn_mouve_up->setFixedSize(12, 12);
  btn_move_down = picture_button("btn_move_down", QRect(179, 19, 12, 12),
                                 small_style("gamelist_downarrow"));
  btn_move_down->setFixedSize(12, 12);
  btn_game_details = picture_button("btn_game_details", QRect(200, 19, 12, 12),
                                    small_style("gamelist_details"));
  btn_game_details->setFixedSize(12, 12);
  label_dlspeed =
      text_label("label_dlspeed", QRect(30, 129, kSpeedWidth, 16), kTextStyle);
  label_downsize = text_label("label_downsize", QRect(104, 129, 111, 16), kTextStyle);
  btn_start = picture_button("btn_start", QRect(4, 132, 18, 18),
                             PictureButtonStyle("gamelist_item_start"));
  btn_delete_task = picture_button("btn_delete_task", QRect(24, 132, 18, 18),
                                   PictureButtonStyle("gamelist_item_deletetask"));
  progressBar = MakeChild<QProgressBar>(this, "progressBar", QRect(55, 128, 151, 10),
                                        kProgressStyle);
  progressBar->setFont(FormFont(kDefaultFontPoints));
  progressBar->setAutoFillBackground(false);
  progressBar->setValue(0);
  label = text_label("label", QRect(11, 116, 31, 16), kTextStyle);
  label_2 = text_label("label_2", QRect(11, 136, 31, 16), kTextStyle);
  lb_curver = text_label("lb_curver", QRect(51, 116, 80, 16), kVersionStyle);
  lb_curver->setFixedSize(80, 16);
  lb_tarver = text_label("lb_tarver", QRect(51, 136, 80, 16), kVersionStyle);
  lb_tarver->setFixedSize(80, 16);
  btn_play_game = picture_button("btn_play_game", QRect(150, 116, 89, 37),
                                 PictureButtonStyle("gamelist_launchgame"));
  // Shares its place with the play button. Neither is ever hidden in this code; the layouts tell
  // them apart by position alone.
  btn_update_game = picture_button("btn_update_game", QRect(150, 116, 89, 37),
                                   PictureButtonStyle("gamelist_updategame"));
  btn_pause = picture_button("btn_pause", QRect(4, 132, 18, 18),
                             PictureButtonStyle("gamelist_item_pause"));
  // A label has no clicked signal, so eventFilter watches its mouse releases for the install
  // offer.
  label_dlspeed->installEventFilter(this);
  label_waiting = MakeChild<QLabel>(this, "label_waiting", kWaitingText, kWaitingStyle);
  label_waiting->setFont(FormFont(kWaitingPoints));
  label_waiting->setAlignment(Qt::AlignCenter);
  retranslateUi();
}

// The figures, the waiting text and the tips of the start and folder buttons are only first
// values, which the refreshes replace.
void CustomListItem::retranslateUi() {
  btn_mouve_up->setToolTip(QStringLiteral("上移"));
  btn_move_down->setToolTip(QStringLiteral("下移"));
  btn_game_details->setToolTip(QStringLiteral("打开游戏目录"));
  label_dlspeed->setText(QStringLiteral("0 MB/s"));
  label_downsize->setText(QStringLiteral("0 MB/0 MB"));
  btn_start->setToolTip(QStringLiteral("开始"));
  btn_delete_task->setToolTip(QStringLiteral("删除"));
  label->setText(QStringLiteral("当前："));
  label_2->setText(QStringLiteral("最新："));
  btn_play_game->setToolTip(QStringLiteral("启动游戏"));
  btn_pause->setToolTip(QStringLiteral("暂停"));
  label_waiting->setText(QStringLiteral("等待中..."));
}

void CustomListItem::InitFonts() {
  const QFont font = ScaledFont(label->font());
  for (QWidget* text : std::initializer_list<QWidget*>{label, label_2, label_dlspeed,
                                                       label_downsize, label_game_name,
                                                       lb_curver, lb_tarver, progressBar})
    text->setFont(font);
  // Kept as a member because ShowCheckFailed switches the label to a different font and must be
  // able to return to this one.
  waiting_font_ = label_waiting->font();
  waiting_font_.setPixelSize(PixelSizeForPoints(kWaitingPoints));
  label_waiting->setFont(waiting_font_);
}

// Ties the enumeration to the widgets. InitStateMachine uses the result without a null test, so
// each value below kRowControlCount needs a case here.
QWidget* CustomListItem::Control(RowControl control) const {
  switch (control) {
    case RowControl::kDeleteTask:
      return btn_delete_task;
    case RowControl::kStart:
      return btn_start;
    case RowControl::kPause:
      return btn_pause;
    case RowControl::kCaptionCurrent:
      return label;
    case RowControl::kCaptionLatest:
      return label_2;
    case RowControl::kSpeed:
      return label_dlspeed;
    case RowControl::kSizes:
      return label_downsize;
    case RowControl::kCurrentVersion:
      return lb_curver;
    case RowControl::kLatestVersion:
      return lb_tarver;
    case RowControl::kProgress:
      return progressBar;
    case RowControl::kPlay:
      return btn_play_game;
    case RowControl::kUpdate:
      return btn_update_game;
    case RowControl::kWaiting:
      return label_waiting;
  }
  return nullptr;
}

// Builds one state per layout, each holding a position for every control, and a transition for
// each ordered pair of different states: 4 x 3 = 12. No state has a transition to itself, so a
// refresh can send the signal of the layout already shown without starting the slide again.
void CustomListItem::InitStateMachine() {
  RowForm form;
  form.height = height();
  QPropertyAnimation* animations[kRowControlCount];
  for (int i = 0; i < kRowControlCount; ++i) {
    QWidget* control = Control(static_cast<RowControl>(i));
    form.geometry[i] = control->geometry();
    // No end value is set: the animation takes the position that the entered state assigns to the
    // control's "pos".
    animations[i] = new QPropertyAnimation(control, "pos", this);
    animations[i]->setDuration(kSlideMs);
    animations[i]->setEasingCurve(QEasingCurve::OutQuint);
  }

  machine_ = new QStateMachine(this);
  QState* states[4];
  for (QState*& state : states)
    state = new QState(machine_);
  QParallelAnimationGroup* groups[3];
  for (QParallelAnimationGroup*& group : groups)
    group = new QParallelAnimationGroup(this);
  // A group takes over the animations added to it, and an animation can be in one group only, so
  // no control may be listed twice.
  for (RowControl control : kTaskGroup)
    groups[0]->addAnimation(animations[static_cast<int>(control)]);
  for (RowControl control : kUpdateGroup)
    groups[1]->addAnimation(animations[static_cast<int>(control)]);
  for (RowControl control : kVersionGroup)
    groups[2]->addAnimation(animations[static_cast<int>(control)]);

  for (RowLayout layout : kLayouts) {
    for (int i = 0; i < kRowControlCount; ++i) {
      const RowControl control = static_cast<RowControl>(i);
      states[static_cast<int>(layout)]->assignProperty(Control(control), "pos",
                                                       RowTarget(form, control, layout));
    }
  }
  for (RowLayout from : kLayouts) {
    for (RowLayout to : kLayouts) {
      if (from == to)
        continue;
      QSignalTransition* transition = states[static_cast<int>(from)]->addTransition(
          this, kLayoutSignals[static_cast<int>(to)], states[static_cast<int>(to)]);
      // All three groups go on every transition, since any change of layout may move any control.
      for (QParallelAnimationGroup* group : groups)
        transition->addAnimation(group);
    }
  }
  machine_->setInitialState(states[static_cast<int>(RowLayout::kWaiting)]);
  machine_->start();
}

void CustomListItem::LoadPicture() {
  picture_ = GameIconImage(gameid_);
}

// Gives k_no_did both without a root and without a download, so callers have one value to test.
// The id is looked up on each call and not kept, because a download can end or be replaced between
// two refreshes.
p2sp::did CustomListItem::OrdinaryDownload() const {
  p2sp::interface_root* root = host_->getRootInterface();
  p2sp::did id = p2sp::k_no_did;
  if (!root || !root->get_did(gameid_, false, &id))
    return p2sp::k_no_did;
  return id;
}

bool CustomListItem::InstallPending(p2sp::did id) const {
  // The leading :: is needed: inside the class the member of the same name hides the free
  // function.
  return ::InstallPending(host_->getRootInterface(), gameid_, id);
}

bool CustomListItem::UpdatePending(p2sp::did id) const {
  return ::UpdatePending(host_->getRootInterface(), gameid_, id);
}

bool CustomListItem::AwaitsOwnInstaller(p2sp::did id, HandInstall* record) const {
  return ::AwaitsOwnInstaller(host_->getRootInterface(), gameid_, id, hand_install_,
                              record);
}

// Runs on every refresh, so the text and tip go back to normal by themselves once the setup is
// done. The buttons are touched only while awaiting; otherwise they keep what the refresh has just
// set.
void CustomListItem::ShowAwaitingInstaller(bool awaiting, bool extracted) {
  label_waiting->setText(awaiting ? QStringLiteral("等待安装程序")
                                  : QStringLiteral("等待中..."));
  // Nothing was extracted for a setup an installer opened.
  label_waiting->setToolTip(
      !awaiting ? QString()
      : extracted
          ? QStringLiteral("游戏已解压，请运行其中的安装程序；安装完成后即可启动游戏")
          : QStringLiteral(
                "请完成安装程序打开的安装，或再次运行安装程序；安装完成后即可启动游戏"));
  if (!awaiting)
    return;
  btn_start->setToolTip(extracted ? QStringLiteral("打开游戏文件夹，运行其中的安装程序")
                                  : QStringLiteral("打开安装程序所在的文件夹"));
  // Enabled although no download may be left to start: in this state a click opens the folder.
  btn_start->setVisible(true);
  btn_start->setEnabled(true);
  btn_pause->setVisible(false);
}

// Must come after ShowAwaitingInstaller, which writes the same label on each refresh and would
// overwrite the sentence. When nothing failed, only the font and the width are put back and the
// text stays as it was.
void CustomListItem::ShowCheckFailed(bool failed) {
  // The sentence in the font of the row's other texts, as a download's row
  // says it.
  label_waiting->setFont(failed ? label_dlspeed->font() : waiting_font_);
  // Only the size changes here; the position belongs to the state machine's animations.
  label_waiting->resize(failed ? kWaitingWideWidth : kWaitingText.width(),
                        label_waiting->height());
  if (!failed)
    return;
  label_waiting->setText(RowLookProgramMissingText());
  label_waiting->setToolTip(LookProgramMissingText());
}

// Writes the speed, the sizes and the bar for one download and returns the record, so the caller
// judges the same reading that the user sees. Without a root, an id or a record, the figures are
// those of an empty download.
p2sp::download CustomListItem::ShowDownloadFigures(p2sp::did id) {
  p2sp::interface_root* root = host_->getRootInterface();
  p2sp::download download;
  // Each second: the record without what only the engine reads.
  if (!root || id == p2sp::k_no_did || !root->get_shown_download(id, &download))
    download = p2sp::download();
  const uint64_t verified = download.progress_.verified_;
  const uint64_t total = download.size_;
  // What stopped the download for its file or folder, else what the server
  // answered, takes the line of the speed and the sizes.
  const FolderLook folder = LookAtFileErrorFolder(download);
  QString reason = RowFileErrorText(download, folder);
  QString tip =
      reason.isEmpty() ? QString() : P2spErrorText(download.file_error_, folder);
  if (reason.isEmpty()) {
    reason = RowServerText(download);
    tip = reason.isEmpty() ? QString() : ServerAnswerText(download.server_answer_);
  }
  if (reason.isEmpty() && RowWritesWaitOnTheFolder(download)) {
    reason = RowFolderWaitText();
    tip = RowFolderWaitTip();
  }
  // A reason takes the wide line and the sizes are hidden, because the widened label covers their
  // place; without one, both go back.
  label_dlspeed->resize(reason.isEmpty() ? kSpeedWidth : kFiguresWidth,
                        label_dlspeed->height());
  label_dlspeed->setToolTip(tip);
  label_downsize->setVisible(reason.isEmpty());
  label_dlspeed->setText(reason.isEmpty() ? RowSpeedText(download.status_,
                                                         download.speed_.download_speed_,
                                                         verified, total)
                                          : reason);
  // The sizes and the bar tell one measure: the bytes received while it
  // runs; once stopped, only the checked ones (the rest is fetched again).
  const uint64_t received = download.status_ == p2sp::download_downloading
                                ? RowReceivedBytes(download.progress_, total)
                                : verified;
  label_downsize->setText(RowSizeText(received, total));
  // The size may still be 0, as in an empty record; dividing by 1 then avoids a division by zero.
  // With 400 of 1000 bytes the fraction is 0.4.
  const double divisor = total ? static_cast<double>(total) : 1.0;
  SetProgressAtNextPaint(
      progressBar,
      RowProgressValue(static_cast<float>(static_cast<double>(received) / divisor)));
  return download;
}

// Returns at once with what is known of the folder of the first package. The error and the folder
// are the key of the last look: while both stay the same, refreshes reuse its result and start no
// further look.
FolderLook CustomListItem::LookAtFileErrorFolder(const p2sp::download& download) {
  const p2sp::p2sp_error err = download.file_error_;
  const std::string folder =
      download.packages_.empty()
          ? std::string()
          : base::UTF16ToUTF8(download.packages_.begin()->second.save_path_);
  if (err == probed_file_error_ && folder == probed_folder_)
    return probed_look_;
  // The key is stored before the look has answered, so refreshes in the meantime do not start a
  // second one. The refresh made by the answer also finds the key unchanged, which keeps it from
  // looping.
  probed_file_error_ = err;
  probed_folder_ = folder;
  probed_look_ = FolderLook::kNotWritable;
  if (!IsPackageFileError(err) || folder.empty())
    return probed_look_;
  // The download's own folder, looked at off the GUI thread (it may sit on
  // a share that does not answer): until the answer the row says the folder
  // takes no writes, then refreshes with what the look found.
  PathLookRequest request;
  request.path = folder;
  request.probe_write = true;
  // Each look gets its own number, and an answer counts only if no later look was started.
  // Otherwise a slow answer about a former folder could replace the result for the present one.
  const unsigned serial = ++probe_serial_;
  QPointer<CustomListItem> self(this);
  PathLook::Start(request)->WhenAnswered(this,
                                         [self, serial](const PathLookAnswer& answer) {
                                           if (!self || serial != self->probe_serial_)
                                             return;
                                           self->probed_look_ = FolderLookOf(answer);
                                           self->UpdateItemInfo();
                                         });
  return probed_look_;
}

void CustomListItem::updateP2SPInfo() {
  UpdateItemInfo();
}

// Brings the whole row up to date from the root. Several steps write the same label or button, the
// later one winning, so their order is part of the result.
void CustomListItem::UpdateItemInfo() {
  // A blocked row keeps its texts and layout: the early return protects the waiting text that the
  // install slots have written.
  if (blocked_) {
    for (QPushButton* task : {btn_start, btn_pause, btn_delete_task})
      task->setEnabled(false);
    return;
  }
  p2sp::interface_root* root = host_->getRootInterface();
  p2sp::game game;
  QString name = UnknownGameName();
  if (root && root->get_game(gameid_, &game))
    name = QString::fromStdU16String(game.name_);
  label_game_name->setText(name);
  // The label repaints itself, but the trial mark is drawn by paintEvent from shown_name_, so a
  // new name needs a repaint of the row.
  if (name != shown_name_) {
    shown_name_ = name;
    update();
  }
  // Without a root the row shows the unknown name and leaves everything else as it last was.
  if (!root)
    return;

  const bool playable = IsGamePlayable(root, gameid_);
  const QString local = QString::fromStdString(game.local_ver_.to_string());
  // A playable game newer than the server's version shows its own as the latest: local 5 and
  // server 4 read 5 and 5, never a latest version below the current one.
  const QString latest = playable && game.local_ver_ > game.server_ver_
                             ? local
                             : QString::fromStdString(game.server_ver_.to_string());
  lb_curver->setText(local);
  lb_curver->setToolTip(local);
  lb_tarver->setText(latest);
  lb_tarver->setToolTip(latest);
  btn_game_details->setToolTip(root->game_not_installed(gameid_)
                                   ? QStringLiteral("打开下载目录")
                                   : QStringLiteral("打开游戏目录"));

  RowData data;
  // A row waiting for the game's own setup: where, and whether extracted.
  HandInstall hand;
  bool extracted = false;
  // With a download the install offer is withdrawn first, because OfferInstall clears the tip of
  // the speed line, which ShowDownloadFigures sets afterwards.
  data.has_download = root->game_has_download(gameid_);
  if (data.has_download)
    OfferInstall(false);
  data.playable = playable;
  btn_start->setToolTip(QStringLiteral("开始"));
  if (data.has_download) {
    // Only the game's own ordinary download counts: with none (a
    // pre-download alone), nothing of another download is read.
    const p2sp::did id = OrdinaryDownload();
    const p2sp::download shown = ShowDownloadFigures(id);
    data.not_yet_running = id != p2sp::k_no_did && DownloadNotYetRunning(shown);
    if (id != p2sp::k_no_did && root->is_download_stopped(id)) {
      btn_start->setVisible(true);
      btn_start->setEnabled(true);
      btn_pause->setVisible(false);
      btn_pause->setEnabled(false);
    } else if (id != p2sp::k_no_did && root->is_download_downloading(id)) {
      btn_start->setVisible(false);
      btn_start->setEnabled(false);
      btn_pause->setVisible(true);
      btn_pause->setEnabled(true);
    } else {
      // Neither stopped nor running: both buttons are greyed, and whichever was visible stays in
      // view.
      btn_start->setEnabled(false);
      btn_pause->setEnabled(false);
    }
    // A download still being added or started is cancelled by its delete.
    btn_delete_task->setEnabled(id != p2sp::k_no_did &&
                                (root->is_download_started(id) || data.not_yet_running));
    data.has_waiting_download = root->game_has_waiting_download(gameid_);
  } else {
    // Starts from all greyed; the cases below enable again what they need.
    for (QPushButton* task : {btn_start, btn_pause, btn_delete_task})
      task->setEnabled(false);
    data.need_upgrade = !playable && root->game_need_upgrade(gameid_);
    // A first install and an update are kept apart: when an upgrade is needed, completed stays
    // k_no_did and the download is judged further down through own.
    const p2sp::did own = !playable ? OrdinaryDownload() : p2sp::k_no_did;
    const p2sp::did completed = !data.need_upgrade ? own : p2sp::k_no_did;
    data.install_pending = InstallPending(completed);
    if (data.install_pending) {
      // The completed download stays: its start button installs it again,
      // its delete button deletes it.
      ShowDownloadFigures(completed);
      // Beside the start button, whose picture alone says "start".
      label_dlspeed->setText(QStringLiteral("安装游戏"));
      btn_start->setToolTip(QStringLiteral("安装游戏"));
      btn_start->setVisible(true);
      btn_start->setEnabled(true);
      btn_pause->setVisible(false);
      btn_delete_task->setEnabled(true);
    }
    // After the figures, which set the tip of the line the offer takes.
    OfferInstall(data.install_pending);
    data.awaiting_installer =
        data.install_pending && AwaitsOwnInstaller(completed, &hand);
    // An update left to the game's own setup waits as a first install
    // does; its completed download can be deleted likewise.
    p2sp::did awaited = completed;
    if (data.need_upgrade && UpdatePending(own) && AwaitsOwnInstaller(own, &hand)) {
      data.awaiting_installer = true;
      awaited = own;
      btn_delete_task->setEnabled(true);
    }
    extracted = data.awaiting_installer && HandInstallExtracted(root, awaited, hand);
  }
  // After both branches, because it may override the start and pause buttons they have set.
  ShowAwaitingInstaller(data.awaiting_installer, extracted);
  if (!data.has_download && !playable) {
    // Asked only for a game with neither a download nor a playable install, where a check not yet
    // done or failed decides what the row says.
    const std::vector<p2sp::gid> unchecked = root->get_unchecked_game_list();
    data.unchecked = std::count(unchecked.begin(), unchecked.end(), gameid_) != 0;
    if (data.unchecked) {
      const std::vector<p2sp::gid> failed = root->get_check_failed_game_list();
      data.check_failed = std::count(failed.begin(), failed.end(), gameid_) != 0;
    }
  }
  ShowCheckFailed(data.check_failed);

  const RowLayout layout = LayoutForData(data);
  if (layout == RowLayout::kRemove) {
    // The pane may delete the row in answer: nothing of it is touched after.
    emit signal_itemNeedtoDelete(item_);
    return;
  }
  // Sent on every refresh; the state machine reacts only if the layout differs from the present
  // one.
  emit(this->*kLayoutSignals[static_cast<int>(layout)])();
}

// The signal reaches every row, so each one picks out its own game. Blocking asks for the waiting
// layout and greys the task buttons; unblocking lets the refresh at the end choose texts and
// layout anew.
void CustomListItem::slotGameInstallBlockGame(p2sp::gid game_id, bool _bBlocked) {
  if (game_id != gameid_)
    return;
  blocked_ = _bBlocked;
  // Greyed, the row waits for the installs queued before it (and for the
  // user to read their ends) until its own begins.
  installing_ = false;
  // The waiting layout's text says what the row waits for.
  ShowCheckFailed(false);
  // After ShowCheckFailed(false), so the text gets the normal font and width even if the row was
  // showing a failed check.
  label_waiting->setText(blocked_ ? QueuedInstallText() : QStringLiteral("等待中..."));
  // Has to be sent here, as the refresh of a blocked row returns before it chooses a layout.
  if (blocked_)
    emit switchto_waiting_state();
  UpdateItemInfo();
}

void CustomListItem::slotGameInstallBeginGame(p2sp::gid game_id) {
  // A begin is taken only while blocked. In an unblocked row the next refresh would overwrite the
  // text at once.
  if (game_id != gameid_ || !blocked_)
    return;
  installing_ = true;
  label_waiting->setText(InstallingText());
}

// Selects the row whose button was clicked, since a click on a button inside a row does not by
// itself select the list item. Does nothing once the item has left its list.
void CustomListItem::MakeCurrent() {
  if (item_ && item_->listWidget())
    item_->listWidget()->setCurrentItem(item_);
}

// The position is asked for at the click, because rows above may have come or gone since. It is -1
// when the item is in no list.
void CustomListItem::clickMoveUpButton() {
  const int index = item_ && item_->listWidget() ? item_->listWidget()->row(item_) : -1;
  emit signal_click_up(index, gameid_);
}

void CustomListItem::clickMoveDownButton() {
  const int index = item_ && item_->listWidget() ? item_->listWidget()->row(item_) : -1;
  emit signal_click_down(index, gameid_);
}

// Tries three cases in turn: a game waiting for its own setup opens the folder, a completed
// download goes to the host for installing, and a stopped one is started. The first must precede
// the second, because a game waiting for its setup can count as install pending too and would be
// extracted again.
void CustomListItem::clickStartButton() {
  MakeCurrent();
  // A completed download whose install failed: the designed way to a
  // completed download, which hands it to the installer again.
  const p2sp::did id = OrdinaryDownload();
  // Extracted for the game's own setup (a first install or an update): the
  // folder, not a new extraction.
  HandInstall hand;
  if ((InstallPending(id) || UpdatePending(id)) && AwaitsOwnInstaller(id, &hand)) {
    // Folder "D:/g" with setup "a.exe" gives "D:/g/a.exe"; without a known setup the folder itself
    // is shown.
    const std::string shown =
        hand.setup.empty() ? hand.folder : hand.folder + "/" + hand.setup;
    // A quick run of clicks opens one window, as on the folder button.
    if (!start_look_out_ && TakeFolderOpenTurn(&start_opened_))
      OpenFolderOnce(&start_look_out_, base::UTF8ToUTF16(shown));
    return;
  }
  if (InstallPending(id)) {
    host_->DownloadGame(gameid_);
    return;
  }
  p2sp::interface_root* root = host_->getRootInterface();
  // The button shows the state of the last refresh, so the download is asked again; one that is no
  // longer stopped is left alone.
  if (!root || id == p2sp::k_no_did || !root->is_download_stopped(id))
    return;
  root->start_task(id);
  host_->notifyP2SPInfoUpdated();
}

// The counterpart of starting: acts only on a download still running at the moment of the click.
void CustomListItem::clickPauseButton() {
  MakeCurrent();
  p2sp::interface_root* root = host_->getRootInterface();
  const p2sp::did id = OrdinaryDownload();
  if (!root || id == p2sp::k_no_did || !root->is_download_downloading(id))
    return;
  root->stop_task(id);
  host_->notifyP2SPInfoUpdated();
}

void CustomListItem::clickDeleteTaskButton() {
  // The game the user was asked about, whatever the row shows after the
  // question.
  const p2sp::gid game = gameid_;
  QPointer<CustomListItem> self(this);
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  const int answer =
      box.ShowMessage(QStringLiteral("确定要删除该任务？"), QStringLiteral("提示"));
  // The pane may have removed the row while the question was open.
  if (answer != 1 || !self)
    return;
  MakeCurrent();
  p2sp::interface_root* root = host_->getRootInterface();
  p2sp::did id = p2sp::k_no_did;
  p2sp::download download;
  // The download is looked up after the answer and not before the question, since it may have
  // ended or been replaced while the box was open. The record is needed for a download that is not
  // started yet but can still be cancelled.
  if (!root || !root->get_did(game, false, &id) || id == p2sp::k_no_did ||
      !root->get_download(id, &download) ||
      !(root->is_download_started(id) || DownloadNotYetRunning(download)))
    return;
  root->delete_task(id, p2sp::p2sp_err_ok);
}

// Keeps a double click from launching or updating twice. Refreshes do not enable these two
// buttons, so the lock holds until the timer, which frees both and need not know which one was
// clicked.
void CustomListItem::LockPlayButtons(QPushButton* clicked) {
  clicked->setEnabled(false);
  QPointer<CustomListItem> self(this);
  single_shot_(kButtonLockMs, [self] {
    if (self)
      self->ButtonsEnabledTimer();
  });
}

// Lets one opening run at a time per flag. The flag must be a member of this row: the callback
// writes through the pointer after checking only that the row still exists.
void CustomListItem::OpenFolderOnce(bool* out, const base::string16& path) {
  if (*out)
    return;
  *out = true;
  QPointer<CustomListItem> self(this);
  open_folder_(path, [self, out] {
    if (self)
      *out = false;
  });
}

// Limits how often a folder opens. The first click passes because the timer was never started;
// refused clicks do not restart it, so steady clicking still gets a turn after each interval.
bool CustomListItem::TakeFolderOpenTurn(QElapsedTimer* opened) {
  if (opened->isValid() && !opened->hasExpired(kFolderOpenIntervalMs))
    return false;
  opened->start();
  return true;
}

// Launches if the game is playable and updates it otherwise. The host is called last, after the
// selection and the lock, so nothing of the row is used once the host has taken over.
void CustomListItem::clickPlayGameButton() {
  p2sp::interface_root* root = host_->getRootInterface();
  if (!root)
    return;
  if (IsGamePlayable(root, gameid_)) {
    MakeCurrent();
    LockPlayButtons(btn_play_game);
    host_->LaunchGame(gameid_);
  } else if (root->game_need_upgrade(gameid_)) {
    // The row was out of date if its play button was clicked for a game that needs an update, so
    // it is refreshed first.
    updateP2SPInfo();
    // The update, without bouncing back here should the game turn playable
    // again meanwhile.
    if (root->game_need_upgrade(gameid_)) {
      MakeCurrent();
      LockPlayButtons(btn_update_game);
      host_->UpgradeGame(gameid_);
    }
  }
}

// Asks in the opposite order to the play button: for a game both playable and in need of an
// upgrade, play launches it and this one updates it.
void CustomListItem::clickUpdateGameButton() {
  p2sp::interface_root* root = host_->getRootInterface();
  if (!root)
    return;
  if (root->game_need_upgrade(gameid_)) {
    MakeCurrent();
    LockPlayButtons(btn_update_game);
    host_->UpgradeGame(gameid_);
  } else if (IsGamePlayable(root, gameid_)) {
    updateP2SPInfo();
    if (IsGamePlayable(root, gameid_)) {
      MakeCurrent();
      LockPlayButtons(btn_play_game);
      host_->LaunchGame(gameid_);
    }
  }
}

void CustomListItem::ButtonsEnabledTimer() {
  btn_play_game->setEnabled(true);
  btn_update_game->setEnabled(true);
}

void CustomListItem::clickDetailsButton() {
  p2sp::interface_root* root = host_->getRootInterface();
  p2sp::game game;
  if (!root || !root->get_game(gameid_, &game))
    return;
  // The test for a look still out comes before the turn is taken, so a click refused for that
  // reason does not use up the interval.
  if (!root->game_not_installed(gameid_)) {
    if (!folder_look_out_ && TakeFolderOpenTurn(&folder_opened_))
      OpenFolderOnce(&folder_look_out_, game.exe_path_);
    return;
  }
  const p2sp::did id = OrdinaryDownload();
  p2sp::download download;
  if (id == p2sp::k_no_did || !root->get_download(id, &download) ||
      download.packages_.empty())
    return;
  const p2sp::task_downloading& first = download.packages_.begin()->second;
  // Joined with nothing in between, so save_path_ has to end in a separator.
  const base::string16 file = first.save_path_ + first.filename_;
  const base::string16 folder = first.save_path_;
  // The folder may sit on a share that does not answer: the file is looked
  // at off the GUI thread, and shown once the look answers; one look at a
  // time.
  if (folder_look_out_ || !TakeFolderOpenTurn(&folder_opened_))
    return;
  // Set for the look as well as for the opening after it, so further clicks are refused during
  // both.
  folder_look_out_ = true;
  PathLookRequest request;
  request.path = base::UTF16ToUTF8(file);
  QPointer<CustomListItem> self(this);
  PathLook::Start(request)->WhenAnswered(
      this, [self, file, folder](const PathLookAnswer& answer) {
        if (!self)
          return;
        // Must be cleared first: OpenFolderOnce returns without opening anything while its flag is
        // set, and sets it again itself.
        self->folder_look_out_ = false;
        self->OpenFolderOnce(&self->folder_look_out_, answer.exists ? file : folder);
      });
}

// Sets the flag that eventFilter reads together with the cursor and the tip, so the line looks
// clickable exactly when it is.
void CustomListItem::OfferInstall(bool offered) {
  install_offered_ = offered;
  label_dlspeed->setCursor(offered ? Qt::PointingHandCursor : Qt::ArrowCursor);
  label_dlspeed->setToolTip(offered ? QStringLiteral("安装游戏") : QString());
}

bool CustomListItem::eventFilter(QObject* watched, QEvent* event) {
  // The start button's state is tested too, so the label never does what the button beside it
  // would refuse.
  if (watched == label_dlspeed && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && install_offered_ &&
      !blocked_ && btn_start->isEnabled()) {
    clickStartButton();
    // The release is used up here and does not reach the label.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Paints from back to front: picture, trial mark, shade, glow. The child controls are painted
// afterwards and so stand on top of the shade.
void CustomListItem::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(kPictureTarget, picture_, kPictureSource);
  if (IsTrialGameName(shown_name_)) {
    // Loaded when first needed and then kept; if loading fails the pixmap stays null and the next
    // paint tries again.
    if (trial_mark_.isNull())
      trial_mark_.load(ImagePath("mygamlist_trail.png"));
    painter.drawPixmap(kPictureTarget.topLeft(), trial_mark_);
  }
  // The saved state confines the half opacity to the shade; without the restore the glow would be
  // drawn half transparent as well.
  painter.save();
  painter.setOpacity(0.5);
  painter.fillRect(kFooterShade, Qt::black);
  painter.restore();
  if (item_ && item_->isSelected()) {
    if (selection_glow_.isNull())
      selection_glow_.load(ImagePath("image_mygamelist_item_glow.png"));
    painter.drawPixmap(kSelectionGlow, selection_glow_);
  }
}
