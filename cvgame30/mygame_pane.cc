#include "cvgame30/mygame_pane.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCursor>
#include <QDebug>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "cvgame30/font_pixels.h"
#include "cvgame30/form_style.h"
#include "cvgame30/mygame_pane_order.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"

namespace {

constexpr int kWidth = 244;
constexpr int kHeight = 542;
constexpr int kTitlePoints = 12;
constexpr int kLinkPoints = 11;

const char kBackground[] = ":/img/Resources/img/image_mygamelist_bkg.png";

// The notice in the place of a row that went under the pointer.
QString GoneRowText(const QString& name) {
  return QString("游戏《%1》已从“我的游戏”中移除：游戏目录已不在原处，或它的下载已删除。")
      .arg(name);
}

// The list's vertical scroll bar, shown while the rows overflow: the
// library slider's cyan handle in a deep groove, no arrows, as narrow as
// the list leaves beside a row.
constexpr int kScrollBarWidth = 6;
const char kListStyle[] =
    "QListView{\nbackground-color: transparent;\n}\n"
    "QListView::item:selected {\nbackground-color: transparent;\n}\n"
    "QScrollBar:vertical {\n\tbackground: #11253c;\n\twidth: %1px;\n\tmargin: 0px;\n"
    "\tborder: none;\n}\n"
    "QScrollBar::handle:vertical {\n\tbackground: #86ffff;\n\tmin-height: 24px;\n"
    "\tborder-radius: 3px;\n}\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {\n\theight: 0px;\n"
    "\tborder: none;\n\tbackground: none;\n}\n"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {\n"
    "\tbackground: none;\n}\n";

}  // namespace

void NoFocusRectangleStyle::drawPrimitive(PrimitiveElement element,
                                          const QStyleOption* option,
                                          QPainter* painter,
                                          const QWidget* widget) const {
  if (element == QStyle::PE_FrameFocusRect && widget && widget->inherits("QListWidget"))
    return;
  QCommonStyle::drawPrimitive(element, option, painter, widget);
}

MainMygameWidget::MainMygameWidget(QWidget* parent, GameCardHost* host)
    : QWidget(parent, Qt::WindowFlags()), host_(host ? host : GameCardHost::Default()) {
  saved_order_ = ParseMygameOrder(
      SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kGamesMyGame));
  setupUi();
  InitFonts();

  connect(listWidget, &QListWidget::currentItemChanged, this,
          &MainMygameWidget::currentListItemChanged);
  if (QObject* notifier = host_->toQObject()) {
    connect(notifier, SIGNAL(RootInterfaceValuabled()), this, SLOT(InitData()));
    connect(notifier, SIGNAL(sigRefreshGameList()), this, SLOT(RefreshGameList()));
  }
  no_focus_style_ = new NoFocusRectangleStyle;
  no_focus_style_->setParent(this);
  listWidget->setStyle(no_focus_style_);
  // The list leaves the scroll bar the width its style gives it from the
  // first layout on.
  listWidget->verticalScrollBar()->ensurePolished();
  connect(pushButton_gotoLibrary, &QPushButton::clicked, this,
          &MainMygameWidget::ClickedButtonGotoLibrary);
  gone_check_ = new QTimer(this);
  gone_check_->setInterval(kGoneNoticeCheckMs);
  connect(gone_check_, &QTimer::timeout, this,
          &MainMygameWidget::DropGoneNoticesOffPointer);
}

MainMygameWidget::~MainMygameWidget() {
  if (listed_from_root_)
    SaveOrder();
}

void MainMygameWidget::setupUi() {
  setObjectName("MainMygameWidget");
  setFixedSize(kWidth, kHeight);
  setWindowIcon(QIcon(kWindowIconPath));
  setStyleSheet(QString("QWidget#MainMygameWidget\n{\nborder-image: url(%1);\n"
                        "background-image: url(%1);\n}")
                    .arg(kBackground));

  label = MakeChild<QLabel>(this, "label", QRect(17, 24, 71, 21),
                            "color: rgb(253, 255, 255);");
  label->setFont(FormFont(kTitlePoints, QFont::Bold));

  label_gamecount = MakeChild<QLabel>(this, "label_gamecount", QRect(87, 26, 16, 16),
                                      "background-color: #ee7f0f;\ncolor: #482600;");
  label_gamecount->setFont(FormFont(kDefaultFontPoints, QFont::Normal));
  label_gamecount->setAlignment(Qt::AlignCenter);
  label_gamecount->setMargin(0);

  listWidget = MakeChild<QListWidget>(this, "listWidget", QRect(10, 52, 230, 480));
  listWidget->setFixedSize(230, 480);
  listWidget->setFont(FormFont(kDefaultFontPoints));
  listWidget->setFocusPolicy(Qt::WheelFocus);
  listWidget->setAutoFillBackground(false);
  listWidget->setStyleSheet(QString(kListStyle).arg(kScrollBarWidth));
  listWidget->setFrameShape(QFrame::NoFrame);
  listWidget->setFrameShadow(QFrame::Sunken);
  listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  listWidget->setAutoScrollMargin(0);
  listWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listWidget->setDragEnabled(false);
  listWidget->setDragDropMode(QAbstractItemView::NoDragDrop);
  listWidget->setDefaultDropAction(Qt::IgnoreAction);
  listWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  listWidget->setMovement(QListView::Static);
  listWidget->setWrapping(false);
  listWidget->setSpacing(0);

  label_horzsep = MakeChild<QLabel>(
      this, "label_horzsep", QRect(0, 51, 244, 1),
      "border-image: url(:/img/Resources/img/image_mygamelist_horzsep.png);");

  label_NullListText = MakeChild<QLabel>(
      this, "label_NullListText", QRect(40, 110, 171, 21), "color: rgb(255, 255, 255);");
  label_NullListText->setFont(FormFont(kDefaultFontPoints));
  label_NullListText->setCursor(Qt::ArrowCursor);
  label_NullListText->setScaledContents(true);
  label_NullListText->setWordWrap(true);

  pushButton_gotoLibrary = MakeChild<QPushButton>(
      this, "pushButton_gotoLibrary", QRect(80, 190, 75, 23),
      "QPushButton#pushButton_gotoLibrary{\n\tcolor:white;\n\tbackground-color: "
      "transparent;\n}\n\nQPushButton#pushButton_gotoLibrary:hover{\n\tcolor:white;\n}"
      "\n\nQPushButton#pushButton_gotoLibrary:pressed{\n\tcolor:white;\n}");
  QFont link = FormFont(kLinkPoints);
  link.setUnderline(true);
  pushButton_gotoLibrary->setFont(link);
  pushButton_gotoLibrary->setCursor(Qt::PointingHandCursor);
  pushButton_gotoLibrary->setFlat(true);
  retranslateUi();
}

void MainMygameWidget::retranslateUi() {
  setWindowTitle(QStringLiteral("我的游戏"));
  label->setText(QStringLiteral("我的游戏"));
  label_gamecount->setText(QStringLiteral("0"));
  label_NullListText->setText(QStringLiteral("还没有安装游戏？您可以访问"));
  pushButton_gotoLibrary->setText(QStringLiteral("所有游戏"));
}

void MainMygameWidget::InitFonts() {
  for (QWidget* text :
       std::initializer_list<QWidget*>{label, label_NullListText, label_gamecount,
                                       listWidget, pushButton_gotoLibrary})
    text->setFont(ScaledFont(text->font()));
}

int MainMygameWidget::rowCount() const {
  return listWidget->count();
}

CustomListItem* MainMygameWidget::rowAt(int index) const {
  return RowOf(listWidget->item(index));
}

CustomListItem* MainMygameWidget::RowOf(QListWidgetItem* item) const {
  return item ? qobject_cast<CustomListItem*>(listWidget->itemWidget(item)) : nullptr;
}

void MainMygameWidget::InitData() {
  gone_notices_.clear();
  gone_check_->stop();
  for (int index = listWidget->count() - 1; index >= 0; --index)
    DropRow(listWidget->item(index));
  RefreshGameList();
  label_gamecount->setText(QString::number(GameRowCount()));
  listWidget->setCurrentRow(0);
}

void MainMygameWidget::RefreshGameList() {
  if (p2sp::interface_root* root = host_->getRootInterface()) {
    listed_from_root_ = true;
    std::vector<p2sp::gid> downloading;
    root->get_downloading_gid_list(&downloading);
    // A game whose download completed but whose install failed or was
    // stopped keeps its row, which offers the install again.
    root->get_completed_gid_list(&downloading);
    // A game of the saved rows whose folder has not answered the start's
    // check yet keeps its row and its place, so that the rows below do not
    // move under the pointer when it answers.
    std::vector<p2sp::gid> installed = root->get_local_game_list();
    for (p2sp::gid id : root->get_unchecked_game_list()) {
      if (std::count(saved_order_.begin(), saved_order_.end(), id) &&
          !std::count(installed.begin(), installed.end(), id)) {
        installed.push_back(id);
      }
    }
    const std::vector<p2sp::gid> listed = MygameListedGames(installed, downloading);

    std::vector<QListWidgetItem*> gone;
    for (int index = 0; index < listWidget->count(); ++index) {
      CustomListItem* row = RowOf(listWidget->item(index));
      if (row && std::find(listed.begin(), listed.end(), row->gameid()) == listed.end())
        gone.push_back(listWidget->item(index));
    }
    // The main window may rebuild the list in answer to a removal.
    for (QListWidgetItem* item : gone)
      ItemNeedtoDelete(item);
    std::vector<p2sp::gid> with_rows;
    for (int index = 0; index < listWidget->count(); ++index) {
      if (CustomListItem* row = RowOf(listWidget->item(index)))
        with_rows.push_back(row->gameid());
    }

    const std::vector<p2sp::gid> added = MygameNewRows(saved_order_, listed, with_rows);
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      p2sp::game game;
      if (!root->get_game(*it, &game))
        continue;
      auto* item = new QListWidgetItem;
      item->setSizeHint(QSize(kRowWidth, kRowHeight));
      listWidget->insertItem(0, item);
      auto* row = new CustomListItem(*it, this, item, host_);
      listWidget->setItemWidget(item, row);
      connect(row, &CustomListItem::signal_click_up, this,
              &MainMygameWidget::ItemUpButtonClicked);
      connect(row, &CustomListItem::signal_click_down, this,
              &MainMygameWidget::ItemDownButtonClicked);
      // Direct: the item pointer is no registered meta type, and the row
      // touches nothing of itself after the signal.
      connect(row, &CustomListItem::signal_itemNeedtoDelete, this,
              &MainMygameWidget::ItemNeedtoDelete, Qt::DirectConnection);
    }
  }
  ShowListOrNotice();
  label_gamecount->setText(QString::number(GameRowCount()));
}

void MainMygameWidget::ShowListOrNotice() {
  const bool filled = listWidget->count() > 0;
  listWidget->setVisible(filled);
  pushButton_gotoLibrary->setVisible(!filled);
  label_NullListText->setVisible(!filled);
  if (!filled)
    emit MygameListItemSelcted(-1);
}

void MainMygameWidget::DropRow(QListWidgetItem* item) {
  if (!item || item->listWidget() != listWidget)
    return;
  CustomListItem* row = RowOf(item);
  if (row)
    listWidget->removeItemWidget(item);
  listWidget->takeItem(listWidget->row(item));
  if (!row) {
    delete item;
    return;
  }
  // The row may be inside its own refresh: it goes once that has returned,
  // and keeps its (now detached) item until then.
  row->hide();
  disconnect(row, nullptr, this, nullptr);
  if (QObject* notifier = host_->toQObject())
    disconnect(notifier, nullptr, row, nullptr);
  connect(row, &QObject::destroyed, [item] { delete item; });
  row->deleteLater();
}

void MainMygameWidget::ItemNeedtoDelete(QListWidgetItem* _item) {
  if (!_item || _item->listWidget() != listWidget)
    return;
  CustomListItem* row = RowOf(_item);
  const int index = listWidget->row(_item);
  const bool under_pointer = row && PointerOver(row);
  // The name the row showed.
  QLabel* name = row ? row->findChild<QLabel*>("label_game_name") : nullptr;
  const QString shown = name ? name->text() : QString();
  DropRow(_item);
  if (under_pointer)
    LeaveGoneNotice(index, shown);
  label_gamecount->setText(QString::number(GameRowCount()));
  emit MygameListDataUpdate();
}

bool MainMygameWidget::PointerOver(QWidget* widget) const {
  const QPoint pointer = QCursor::pos();
  QWidget* viewport = listWidget->viewport();
  return isVisible() && widget->isVisible() &&
         widget->rect().contains(widget->mapFromGlobal(pointer)) &&
         viewport->rect().contains(viewport->mapFromGlobal(pointer));
}

void MainMygameWidget::LeaveGoneNotice(int index, const QString& name) {
  auto* item = new QListWidgetItem;
  item->setSizeHint(QSize(kRowWidth, kRowHeight));
  item->setFlags(Qt::NoItemFlags);
  listWidget->insertItem(index, item);
  auto* notice = new QLabel(GoneRowText(name));
  notice->setObjectName("label_gone");
  // The name is the server's: shown as it is written, never as markup.
  notice->setTextFormat(Qt::PlainText);
  notice->setFont(ScaledFont(FormFont(kDefaultFontPoints)));
  notice->setStyleSheet("color: rgb(255, 255, 255);");
  notice->setAlignment(Qt::AlignCenter);
  notice->setWordWrap(true);
  notice->setMargin(16);
  listWidget->setItemWidget(item, notice);
  gone_notices_.push_back(item);
  qDebug() << "MainMygameWidget: the row of" << name
           << "went under the pointer; a notice keeps its place";
  gone_check_->start();
}

void MainMygameWidget::DropGoneNoticesOffPointer() {
  if (gone_notices_.empty()) {
    gone_check_->stop();
    return;
  }
  if (PointerOver(listWidget->viewport()))
    return;
  for (QListWidgetItem* item : gone_notices_) {
    listWidget->removeItemWidget(item);
    delete listWidget->takeItem(listWidget->row(item));
  }
  gone_notices_.clear();
  gone_check_->stop();
  ShowListOrNotice();
  label_gamecount->setText(QString::number(GameRowCount()));
  emit MygameListDataUpdate();
}

int MainMygameWidget::GameRowCount() const {
  return listWidget->count() - static_cast<int>(gone_notices_.size());
}

void MainMygameWidget::ItemUpButtonClicked(int idx, int /*id*/) {
  if (idx <= 0 || idx >= listWidget->count())
    return;
  SwapRows(idx, idx - 1, 0);
}

void MainMygameWidget::ItemDownButtonClicked(int idx, int /*id*/) {
  if (idx < 0 || idx >= listWidget->count() - 1)
    return;
  SwapRows(idx, idx + 1, 2);
}

void MainMygameWidget::SwapRows(int from, int to, int scroll_to) {
  QListWidgetItem* a = listWidget->item(from);
  QListWidgetItem* b = listWidget->item(to);
  QPointer<CustomListItem> row_a = RowOf(a);
  QPointer<CustomListItem> row_b = RowOf(b);
  if (row_a && row_b && row_b->gameid() != 0) {
    const int game_a = row_a->gameid();
    row_a->setGameid(row_b->gameid());
    row_b->setGameid(game_a);
  }
  const bool a_current = listWidget->currentItem() == a;
  const bool b_current = listWidget->currentItem() == b;
  const int top_rows = listWidget->visualItemRect(a).top() / kRowHeight;
  if (QListWidgetItem* target = listWidget->item(from + scroll_to - top_rows))
    listWidget->scrollToItem(target, QAbstractItemView::PositionAtCenter);
  if (a_current)
    listWidget->setCurrentItem(b);
  else if (b_current)
    listWidget->setCurrentItem(a);
  // A refresh may remove its row (and so change the list): last.
  for (const QPointer<CustomListItem>& row : {row_a, row_b}) {
    if (row) {
      row->updateP2SPInfo();
      if (row)
        row->update();
    }
  }
  SaveOrder();
}

void MainMygameWidget::SaveOrder() const {
  std::vector<p2sp::gid> ids;
  for (int index = 0; index < listWidget->count(); ++index) {
    if (CustomListItem* row = RowOf(listWidget->item(index)))
      ids.push_back(row->gameid());
  }
  if (!SettingsFile(SettingsFilePath())
           .WriteText(SettingsKey::kGamesMyGame, FormatMygameOrder(ids)))
    qDebug() << "MainMygameWidget: the order of the games was not saved";
}

void MainMygameWidget::currentListItemChanged(QListWidgetItem* _curitem,
                                              QListWidgetItem* /*_previtem*/) {
  CustomListItem* row = RowOf(_curitem);
  if (!row) {
    last_selected_ = 0;
    return;
  }
  if (row->gameid() == last_selected_)
    return;
  last_selected_ = row->gameid();
  emit MygameListItemSelcted(last_selected_);
}

void MainMygameWidget::ClickedButtonGotoLibrary() {
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->gotoAllGames();
}

void MainMygameWidget::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(rect(), QPixmap(kBackground));
}
