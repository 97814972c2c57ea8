/*
 * Shows the game library as a scene seen through a moving rectangle. A page turn animates the
 * rectangle's left edge while the tiles stay where they are, and the navigator and the shelves are
 * moved along with it to look fixed. Pressing a category goes from the navigator's chooseFilter()
 * through FilterSelected to selectFilter(), which rebuilds the tiles from the host's root and
 * returns to the first page. Navigator and view each have a time line, and user moves are ignored
 * while theirs runs. Tiles hand their button presses to the host and set their download button
 * anew on P2SPInfoUpdated().
 */
#include "cvgame30/game_library.h"
#include "cvgame30/game_picture.h"

#include <cmath>

#include <map>
#include <vector>

#include <QCursor>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QWheelEvent>

namespace {

constexpr int kAnimationMsecs = 500;

constexpr QRectF kButtonRect(0, 0, 85, 41);
constexpr qreal kDetailsButtonX = 25;
constexpr qreal kDownloadButtonX = 108;
constexpr qreal kButtonRestingY = 163;

constexpr QRectF kTileRect(0, 0, 218, 218);
// A percentage of half the side, as shape() uses it with Qt::RelativeSize: 15 percent of 109 is a
// radius of about 16.
constexpr qreal kTileRoundness = 15;
// The square icon inside the game's image.
constexpr QRect kIconSource(245, 0, 180, 180);
// Where the tile draws the icon; hovering lifts it, and the buttons with it.
constexpr QRect kIconRect(20, 27, 178, 178);
constexpr int kHoverLift = 7;
constexpr qreal kIconCornerRadius = 8;
// The dark strip over the bottom of the icon.
constexpr int kStripHeight = 50;
constexpr qreal kStripOpacity = 0.8;

constexpr qreal kEntryWidth = 102;
constexpr qreal kEntryHeight = 36;
// The bar's frames are thousandths of an entry.
constexpr qreal kFramesPerEntry = 1000;

// Offsets from the scene rectangle's top-left corner.
constexpr QPointF kNavigatorOffset(86, 12);
constexpr QPointF kBookshelf1Offset(56, 235);
constexpr QPointF kBookshelf2Offset(56, 455);
constexpr int kBandX = 56;
constexpr int kBandY = 12;
constexpr int kBandWidth = 888;
constexpr int kBandHeight = 36;

const char kBookshelf[] = ":/img/Resources/img/gamelib_bookshelf.png";
const char kMask[] = ":/img/Resources/img/gamelib_navigator_cate_mask.png";

QPixmap Image(const char* file) {
  return QPixmap(QString(":/img/Resources/img/") + file);
}

// Pictures are forced to the size of an entry whatever their own, because presses are matched to
// entries by dividing by the entry width.
QPixmap EntryPicture(const QString& path) {
  return QPixmap(path).scaled(int(kEntryWidth), int(kEntryHeight), Qt::IgnoreAspectRatio,
                              Qt::FastTransformation);
}

// The four states are files of one name pattern: "details" with "n" loads
// game_lib_itembutton_details_n.png. The button becomes a child item of |parent|, which deletes
// it.
GameLibItemButton* MakeButton(const char* base, QGraphicsItem* parent) {
  const QString prefix = QString("game_lib_itembutton_%1_").arg(base);
  auto image = [&prefix](const char* state) {
    return Image((prefix + state + ".png").toUtf8().constData());
  };
  return new GameLibItemButton(image("n"), image("h"), image("p"), image("d"), parent,
                               kButtonRect);
}

}  // namespace

// --- GameLibItemButton ---

// --- GameLibraryItem ---

GameLibraryItem::GameLibraryItem(int gid, QWidget* view, GameCardHost* host)
    : glow_normal_(Image("game_lib_glow_n.png")),
      glow_hover_(Image("game_lib_glow_h.png")),
      label_hot_(Image("game_lib_label_hot.png")),
      label_new_(Image("game_lib_label_new.png")),
      label_trial_(Image("game_lib_trail.png")),
      view_(view),
      gid_(gid),
      host_(host) {
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  // The painted tile is kept as a picture, so a change of its look shows only after update().
  setCacheMode(QGraphicsItem::DeviceCoordinateCache);
  icon_ = std::make_unique<QPixmap>(GameIconPart(gid, kIconSource));
  details_button_ = MakeButton("details", this);
  download_button_ = MakeButton("download", this);
  // The button stays disabled until the first P2SPInfoUpdated() after the tile was made lets
  // updateP2SPInfo() decide.
  download_button_->setEnabled(false);
  PlaceButtons(false);
  connect(details_button_, &GameLibItemButton::pressed, this,
          &GameLibraryItem::clickButtonDetails);
  connect(download_button_, &GameLibItemButton::pressed, this,
          &GameLibraryItem::clickButtonDownload);
  InitLabels();
  // The host gives a plain QObject, so the signal is connected by its text; a misspelt name would
  // compile and fail only at run time.
  if (QObject* notifier = host_->toQObject())
    connect(notifier, SIGNAL(P2SPInfoUpdated()), this, SLOT(updateP2SPInfo()));
}

// The buttons go with the tile's child items.
GameLibraryItem::~GameLibraryItem() = default;

// Runs once, from the constructor, and sets at most one of the three flags; a name that changes
// later does not relabel the tile.
void GameLibraryItem::InitLabels() {
  switch (LibraryLabelFor(gid_, GameDisplayName(host_->getRootInterface(), gid_))) {
    case LibraryLabel::kNew:
      new_ = true;
      break;
    case LibraryLabel::kHot:
      hot_ = true;
      break;
    case LibraryLabel::kTrial:
      trial_ = true;
      break;
    case LibraryLabel::kNone:
      break;
  }
}

void GameLibraryItem::PlaceButtons(bool hovered) {
  // Both buttons rise by the same 7 pixels as the icon in paint(), from 163 to 156, so they keep
  // their place on it.
  const qreal y = hovered ? kButtonRestingY - kHoverLift : kButtonRestingY;
  details_button_->setGeometry(QRectF(QPointF(kDetailsButtonX, y), kButtonRect.size()));
  download_button_->setGeometry(QRectF(QPointF(kDownloadButtonX, y), kButtonRect.size()));
}

QRectF GameLibraryItem::boundingRect() const {
  return kTileRect;
}

// Qt uses the shape for hover and mouse hits, so the pointer in a cut-off corner does not touch
// the tile.
QPainterPath GameLibraryItem::shape() const {
  QPainterPath path;
  path.addRoundedRect(boundingRect(), kTileRoundness, kTileRoundness, Qt::RelativeSize);
  return path;
}

void GameLibraryItem::paint(QPainter* painter,
                            const QStyleOptionGraphicsItem* option,
                            QWidget*) {
  const bool hovered = option->state & QStyle::State_MouseOver;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->drawPixmap(kTileRect.toRect(), hovered ? glow_hover_ : glow_normal_);
  const QRect icon = kIconRect.translated(0, hovered ? -kHoverLift : 0);
  // The saved state is taken after the glow is drawn: the clip and the opacity set below apply to
  // the icon, its label and the strip, and end with restore().
  painter->save();
  QPainterPath clip;
  clip.addRoundedRect(QRectF(icon), kIconCornerRadius, kIconCornerRadius,
                      Qt::AbsoluteSize);
  painter->setClipPath(clip);
  painter->drawPixmap(icon, *icon_);
  if (trial_)
    painter->drawPixmap(icon.topLeft(), label_trial_);
  else if (hot_)
    painter->drawPixmap(icon.topLeft(), label_hot_);
  else if (new_)
    painter->drawPixmap(icon.topLeft(), label_new_);
  QRect strip = icon;
  // QRect::bottom() is the last row inside the rectangle, hence the 1. At rest the icon covers
  // rows 27 to 204, so the strip begins at 204 - 49 = 155 and is 50 rows high.
  strip.setTop(icon.bottom() - (kStripHeight - 1));
  painter->setOpacity(kStripOpacity);
  painter->fillRect(strip, Qt::black);
  painter->restore();
}

void GameLibraryItem::clickButtonDetails() {
  host_->ShowGameDetails(gid_);
}

void GameLibraryItem::clickButtonDownload() {
  // The position is read before the download is asked for, so the icon's flight begins where the
  // button was pressed even if the pointer moves meanwhile.
  const QPoint from = QCursor::pos();
  host_->DownloadGame(gid_);
  host_->ShowInstallAnimation(gid_, from, QPoint(0, 0));
}

void GameLibraryItem::updateP2SPInfo() {
  // Without a root GameDownloadEnabled() returns its default, false, and the button goes disabled.
  download_button_->setEnabled(GameDownloadEnabled(host_->getRootInterface(), gid_));
}

void GameLibraryItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
  PlaceButtons(true);
  update();
  setCursor(Qt::PointingHandCursor);
  details_button_->show();
  download_button_->show();
  event->accept();
}

void GameLibraryItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  PlaceButtons(false);
  update();
  setCursor(Qt::ArrowCursor);
  details_button_->show();
  download_button_->show();
  event->accept();
}

// A press that reaches the tile itself rather than one of its buttons opens the details.
void GameLibraryItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  clickButtonDetails();
  event->accept();
}

// --- GameLibNavigator ---

GameLibNavigator::GameLibNavigator(GameCardHost* host)
    : time_line_(kAnimationMsecs), host_(host) {
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setCacheMode(QGraphicsItem::DeviceCoordinateCache);
  setPen(Qt::NoPen);
  // The width is 0 until InitData() has entries to show.
  setRect(0, 0, 0, kEntryHeight);
  if (QObject* notifier = host_->toQObject())
    connect(notifier, SIGNAL(RootInterfaceValuabled()), this, SLOT(InitData()));
  time_line_.setEasingCurve(QEasingCurve::InOutSine);
  connect(&time_line_, &QTimeLine::frameChanged, this, &GameLibNavigator::FrameAnimating);
  mask_ = new QGraphicsPixmapItem(EntryPicture(kMask), this);
  // The mask lies above the navigator and below the entries, which get 2, so it marks the chosen
  // entry from behind.
  mask_->setZValue(1);
  AnimateBy(0);
}

GameLibNavigator::~GameLibNavigator() = default;

// |position_| counts entries and is negative to the right: with the mask on entry 2 it is -2 and
// the mask lies at x = 204. Moving from entry 0 to entry 2 runs the frames from 0 to -2000.
void GameLibNavigator::AnimateBy(int delta) {
  time_line_.setFrameRange(static_cast<int>(kFramesPerEntry * position_),
                           static_cast<int>(kFramesPerEntry * (position_ + delta)));
  // A move under way takes the new end.
  if (time_line_.state() != QTimeLine::Running)
    time_line_.start();
}

void GameLibNavigator::paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) {}

void GameLibNavigator::chooseFilter(int index) {
  // A choice during a move is dropped, not queued, so |position_| is at rest when the distance is
  // worked out below.
  if (time_line_.state() == QTimeLine::Running)
    return;
  // Only entries that exist can be chosen.
  if (index < 0 || index >= entries_.size())
    return;
  if (index == selectedIndex())
    return;
  // The distance is the target's position less the present one. From entry 1 to entry 3 it is -3 -
  // (-1) = -2, so the frames run from -1000 to -3000 and the mask ends at x = 306.
  AnimateBy(static_cast<int>(-index - position_));
  // Sent as the mask sets off, not when it arrives, so the tiles change while it is still moving.
  emit FilterSelected(index);
}

void GameLibNavigator::FrameAnimating(int frame) {
  // The divisor is a real number, so places between entries survive: frame -1500 gives -1.5 and
  // puts the mask at x = 153.
  position_ = frame / kFramesPerEntry;
  mask_->setPos(-position_ * kEntryWidth, 0);
}

void GameLibNavigator::InitData() {
  for (QGraphicsItem* entry : entries_) {
    // An entry has a scene only once the navigator was added to one, so this has to be tested.
    if (entry->scene())
      entry->scene()->removeItem(entry);
    delete entry;
  }
  entries_.clear();
  p2sp::interface_root* root = host_->getRootInterface();
  // The old entries are gone by now; with no root the list stays empty, and neither
  // mousePressEvent() nor chooseFilter() accepts an index.
  if (!root)
    return;
  auto add_entry = [this](int class_id, qreal x) {
    auto* entry =
        new QGraphicsPixmapItem(EntryPicture(LibraryCategoryPicture(class_id)), this);
    entry->setPos(x, 0);
    entry->setZValue(2);
    entries_.append(entry);
  };
  add_entry(-1, 0);
  // Class n takes the slot n + 1, after the entry for all games: class 0 lies at x = 102 and class
  // 3 at x = 408. Slots follow the id while the width below follows the count, so the layout
  // relies on ids that run from 0 without gaps.
  for (const auto& entry : root->get_class_list())
    add_entry(entry.first, (qreal(entry.first) + 1) * kEntryWidth);
  setRect(0, 0, kEntryWidth * entries_.size(), kEntryHeight);
}

void GameLibNavigator::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  const qreal entry = event->pos().x() / kEntryWidth;
  // The range is tested before the conversion, which cuts toward zero: -0.5 would otherwise become
  // entry 0. A press at x = 250 gives 2.45 and chooses entry 2.
  if (entry >= 0 && entry < entries_.size())
    chooseFilter(static_cast<int>(entry));
  event->accept();
}

void GameLibNavigator::hoverEnterEvent(QGraphicsSceneHoverEvent*) {
  setCursor(Qt::PointingHandCursor);
}

void GameLibNavigator::hoverLeaveEvent(QGraphicsSceneHoverEvent*) {
  setCursor(Qt::ArrowCursor);
}

// --- GameLibraryWidget ---

GameLibraryWidget::GameLibraryWidget(QWidget* parent, GameCardHost* host)
    : QGraphicsView(parent),
      time_line_(kAnimationMsecs),
      host_(host ? host : GameCardHost::Default()) {
  navigator_ = new GameLibNavigator(host_);
  setStyleSheet("background: transparent;border:0px;");
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCacheMode(QGraphicsView::CacheBackground);
  if (QObject* notifier = host_->toQObject())
    connect(notifier, SIGNAL(RootInterfaceValuabled()), this, SLOT(InitData()));

  scene_ = new QGraphicsScene(this);
  // The navigator and the shelves move on each frame of a page turn; without an index there is
  // none to keep up to date.
  scene_->setItemIndexMethod(QGraphicsScene::NoIndex);
  setScene(scene_);
  SetSceneRectangle(UnscrolledRect());

  connect(&time_line_, &QTimeLine::frameChanged, this,
          &GameLibraryWidget::FrameAnimating);
  time_line_.setFrameRange(0, 100);
  time_line_.setEasingCurve(QEasingCurve::InOutSine);

  bookshelf1_ = new QGraphicsPixmapItem(QPixmap(kBookshelf));
  bookshelf2_ = new QGraphicsPixmapItem(QPixmap(kBookshelf));
  // The scene owns the items added to it and deletes them with itself.
  scene_->addItem(navigator_);
  scene_->addItem(bookshelf1_);
  scene_->addItem(bookshelf2_);
  navigator_->setZValue(2);

  connect(navigator_, &GameLibNavigator::FilterSelected, this,
          &GameLibraryWidget::selectFilter);
  navigator_->AnimateBy(category_ + 1);
}

GameLibraryWidget::~GameLibraryWidget() {
  time_line_.stop();
}

// Rounds up, so a single tile beyond a full page adds a page; no tiles give 0 pages.
int GameLibraryWidget::PageCount() const {
  return (tiles_.size() + kLibraryTilesPerPage - 1) / kLibraryTilesPerPage;
}

void GameLibraryWidget::setPage(int p) {
  if (time_line_.state() == QTimeLine::Running)
    return;
  const int n = PageCount();
  // With no tiles |n| is 0, and a request for page 0 ends as page -1; HasPrevPage() and
  // HasNextPage() are both false there.
  if (p > n - 1)
    p = n - 1;
  else if (p < 0)
    p = 0;
  // The turn ends where page p lies, wherever an interrupted turn or a
  // resize left the scene rectangle.
  const int from = static_cast<int>(sceneRect().left());
  // Pages lie one view width apart. In a view 1000 wide page 0 begins at -500 and page 2 at 1500.
  const int to = static_cast<int>(UnscrolledRect().left() + qreal(p) * width());
  time_line_.setFrameRange(from, to);
  // The time line runs its 500 ms even when both ends are equal, and further page requests are
  // ignored until it stops.
  time_line_.start();
  if (p != page_) {
    // The page changes when the turn begins, so listeners of the signal already read the new
    // number while the view is still sliding.
    page_ = p;
    emit gameLibPageChanged();
  }
}

void GameLibraryWidget::ShowPrevPage() {
  if (time_line_.state() != QTimeLine::Running)
    setPage(page_ - 1);
}

void GameLibraryWidget::ShowNextPage() {
  if (time_line_.state() != QTimeLine::Running)
    setPage(page_ + 1);
}

bool GameLibraryWidget::HasPrevPage() const {
  return page_ > 0 && page_ <= PageCount() - 1;
}

bool GameLibraryWidget::HasNextPage() const {
  return page_ >= 0 && page_ < PageCount() - 1;
}

void GameLibraryWidget::setPageValue(qreal value) {
  if (!std::isfinite(value))
    return;
  // The bounds keep the conversion to int in range and lie one page beyond each end, where
  // setPage() does the final clamping. With 3 pages, 1e12 becomes 3 and then page 2.
  setPage(static_cast<int>(qBound(qreal(-1), value, qreal(PageCount()))));
}

void GameLibraryWidget::InitData() {
  // A turn still running would make the setPage(0) at the end return at once, leaving the view on
  // its old page.
  if (time_line_.state() == QTimeLine::Running)
    time_line_.stop();
  for (GameLibraryItem* tile : tiles_) {
    scene_->removeItem(tile);
    delete tile;
  }
  tiles_.clear();
  if (p2sp::interface_root* root = host_->getRootInterface()) {
    // Page 0's corner for the view's size, wherever the scene rectangle is.
    const QPointF corner = UnscrolledRect().topLeft();
    for (p2sp::gid id : CategoryGameIds(root)) {
      p2sp::game game;
      // Games the root cannot describe and hidden ones are skipped without a gap, because the next
      // place is taken from the number of tiles made so far.
      if (!root->get_game(id, &game) || game.ishide_)
        continue;
      auto* tile = new GameLibraryItem(id, this, host_);
      tile->setPos(corner + LibraryTileOffset(tiles_.size(), width()));
      tiles_.append(tile);
      scene_->addItem(tile);
    }
  }
  setPage(0);
}

void GameLibraryWidget::selectFilter(int nIndex) {
  if (nIndex == category_ + 1)
    return;
  // Entry 0 is category -1, all games, and entry n is class n - 1; this matches the slots in the
  // navigator's InitData().
  category_ = nIndex - 1;
  InitData();
  LayoutTiles();
  emit gameLibFilterChanged();
}

void GameLibraryWidget::FrameAnimating(int frame) {
  const int h = height();
  // A frame is the rectangle's left edge in scene pixels. The rectangle has to be set first, as
  // PlaceFixedItems() reads its corner.
  SetSceneRectangle(QRectF(frame, -(h / 2), width(), h));
  PlaceFixedItems();
}

void GameLibraryWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Right) {
    ShowNextPage();
    event->accept();
  } else if (event->key() == Qt::Key_Left) {
    ShowPrevPage();
    event->accept();
  }
}

void GameLibraryWidget::wheelEvent(QWheelEvent* event) {
  const QPoint angle = event->angleDelta();
  // A sideways wheel reports only x, so it is used when y is 0. Steps that arrive during a turn
  // are dropped, so one fast spin does not run through many pages.
  const int delta = angle.y() != 0 ? angle.y() : angle.x();
  if (delta > 0)
    ShowPrevPage();
  else
    ShowNextPage();
  event->accept();
}

void GameLibraryWidget::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  // The places of tiles and pages depend on the view's width, so a resize rebuilds the tiles and
  // goes back to the first page.
  InitData();
  LayoutTiles();
}

void GameLibraryWidget::drawBackground(QPainter* painter, const QRectF&) {
  // The painter works in scene coordinates; measuring from the moving corner keeps the band in one
  // place on the screen.
  const QPointF corner = sceneRect().topLeft();
  painter->save();
  painter->setOpacity(0.2);
  painter->fillRect(QRect(static_cast<int>(corner.x()) + kBandX,
                          static_cast<int>(corner.y()) + kBandY, kBandWidth, kBandHeight),
                    Qt::black);
  painter->restore();
}

QRectF GameLibraryWidget::UnscrolledRect() const {
  const int w = width();
  const int h = height();
  // Centres the rectangle on the scene's origin with halves cut to whole pixels: a width of 1001
  // gives a left edge of -500.
  return QRectF(-(w / 2), -(h / 2), w, h);
}

void GameLibraryWidget::SetSceneRectangle(const QRectF& rect) {
  scene_->setSceneRect(rect);
  // The view needs the rectangle too: once it has one of its own it no longer follows the scene's,
  // and sceneRect() in this class reads the view's.
  setSceneRect(rect);
}

void GameLibraryWidget::PlaceFixedItems() {
  const QPointF corner = sceneRect().topLeft();
  navigator_->setPos(corner + kNavigatorOffset);
  bookshelf1_->setPos(corner + kBookshelf1Offset);
  bookshelf2_->setPos(corner + kBookshelf2Offset);
}

void GameLibraryWidget::LayoutFixedItems() {
  SetSceneRectangle(UnscrolledRect());
  PlaceFixedItems();
}

void GameLibraryWidget::LayoutTiles() {
  // This resets the rectangle to page 0, so the corner read next is that page's; from a scrolled
  // rectangle the tiles would land pages too far to the side.
  LayoutFixedItems();
  const QPointF corner = sceneRect().topLeft();
  for (int k = 0; k < tiles_.size(); ++k)
    tiles_[k]->setPos(corner + LibraryTileOffset(k, width()));
}

std::vector<p2sp::gid> GameLibraryWidget::CategoryGameIds(
    p2sp::interface_root* root) const {
  if (category_ == -1)
    return LibraryGameOrder(LibraryPreferredOrder(), root->get_game_list());
  const std::map<int, std::vector<p2sp::gid>> classes =
      root->get_class_game_list(category_);
  // A class the root returned no list for gives an empty library rather than an error.
  const auto found = classes.find(category_);
  return LibraryGameOrder(LibraryPreferredOrder(), found == classes.end()
                                                       ? std::vector<p2sp::gid>()
                                                       : found->second);
}
