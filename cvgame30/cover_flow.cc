/*
 * Builds one card per visible catalogue game and moves the cards whenever the front position
 * changes. InitData fills the list in CoverFlowOrder's order and sets the start index; keys, wheel
 * and card clicks then go through setIndex, which stores the position, has Layout place the cards
 * and emits the new position. Layout turns a card's distance from index_ into a z-value, and
 * CoverFlowSlot turns that into a corner. Until InitData has run, index_ is -1 and ShowPrev and
 * ShowNext do nothing.
 */
#include "cvgame30/cover_flow.h"

#include <algorithm>
#include <iterator>

#include <QGraphicsScene>
#include <QKeyEvent>
#include <QWheelEvent>

#include "cvgame30/game_card.h"

namespace {

constexpr p2sp::gid kPreferredOrder[] = {12, 8, 2801, 4, 16, 33, 3, 26, 68,
                                         5,  1, 2,    7, 11, 6,  9, 10, 21};

// The front position of a catalogue of five cards or more.
constexpr int kFrontPosition = 4;

// Slot top-left corners by z-value (0 front, then -1, -2, -3 and below).
constexpr QPointF kLeftSlots[] = {{-110, -239}, {-220, -135}, {-317, -117}, {-397, -88}};
constexpr QPointF kRightSlots[] = {{-110, -239}, {91, -135}, {227, -117}, {307, -88}};

}  // namespace

// The first part is a membership test per preferred id, so such an id comes out once even if
// |game_list| repeats it; repeats of other ids are kept. For example, {40, 3, 12} becomes {12, 3,
// 40}.
std::vector<p2sp::gid> CoverFlowOrder(const std::vector<p2sp::gid>& game_list) {
  auto listed = [&game_list](p2sp::gid id) {
    return std::find(game_list.begin(), game_list.end(), id) != game_list.end();
  };
  auto preferred = [](p2sp::gid id) {
    return std::find(std::begin(kPreferredOrder), std::end(kPreferredOrder), id) !=
           std::end(kPreferredOrder);
  };
  std::vector<p2sp::gid> order;
  std::copy_if(std::begin(kPreferredOrder), std::end(kPreferredOrder),
               std::back_inserter(order), listed);
  for (p2sp::gid id : game_list) {
    if (!preferred(id))
      order.push_back(id);
  }
  return order;
}

// Distances of three and more share the last slot, so cards far from the front lie on one another.
// For a fractional z above -3, such as -0.5, |top_left| is left untouched.
bool CoverFlowSlot(CoverFlowSide side, qreal z, QPointF* top_left) {
  const QPointF* table = side == CoverFlowSide::kLeft ? kLeftSlots : kRightSlots;
  int slot = -1;
  if (z <= -3)
    slot = 3;
  else if (z == -2)
    slot = 2;
  else if (z == -1)
    slot = 1;
  else if (z == 0 && side == CoverFlowSide::kLeft)
    slot = 0;
  if (slot < 0)
    return false;
  *top_left = table[slot];
  return true;
}

// Three cards start at 1 and four at 2; from five on, position 4 exists, so the result stays in
// range.
int CoverFlowStartIndex(int card_count) {
  return card_count < 5 ? card_count / 2 : kFrontPosition;
}

GameCoverFlowWidget::GameCoverFlowWidget(QWidget* parent, GameCardHost* host)
    : QGraphicsView(parent), host_(host ? host : GameCardHost::Default()) {
  setStyleSheet("background: transparent;border:0px;");
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCacheMode(QGraphicsView::CacheBackground);
  if (QObject* notifier = host_->toQObject())
    connect(notifier, SIGNAL(RootInterfaceValuabled()), this, SLOT(InitData()));

  scene_ = new QGraphicsScene(this);
  // Puts x = 0 at the middle and y = 0 at the bottom edge of the view, the origin the slot tables
  // count from: the front card's corner lies 110 left of the middle and 239 above the bottom.
  scene_->setSceneRect(-width() / 2, -height(), width(), height());
  scene_->setItemIndexMethod(QGraphicsScene::NoIndex);
  setScene(scene_);
}

GameCoverFlowWidget::~GameCoverFlowWidget() = default;

void GameCoverFlowWidget::setIndex(qreal value) {
  if (value == index_)
    return;
  index_ = value;
  Layout();
  emit SelectdCardChange(static_cast<int>(index_));
}

void GameCoverFlowWidget::setAnimationDuration(int msecs) {
  animation_duration_ = msecs;
  for (GameCardItem* card : cards_)
    card->setAnimationDuration(msecs);
}

void GameCoverFlowWidget::ShowPrev() {
  if (HasPrev())
    setIndex(index_ - 1);
}

void GameCoverFlowWidget::ShowNext() {
  if (HasNext())
    setIndex(index_ + 1);
}

bool GameCoverFlowWidget::HasPrev() const {
  return index_ > 0 && index_ <= CardCount() - 1;
}

bool GameCoverFlowWidget::HasNext() const {
  return index_ >= 0 && index_ < CardCount() - 1;
}

void GameCoverFlowWidget::cardSelected(int nID) {
  for (int i = 0; i < cards_.size(); ++i) {
    if (cards_[i]->gameId() == nID) {
      setIndex(i);
      return;
    }
  }
}

void GameCoverFlowWidget::InitData() {
  p2sp::interface_root* root = host_->getRootInterface();
  if (!root)
    return;
  const QPointF start(-width() / 2, -height());
  for (p2sp::gid id : CoverFlowOrder(root->get_game_list())) {
    p2sp::game game;
    if (!root->get_game(id, &game) || game.ishide_)
      continue;
    auto* card = new GameCardItem(id, this, host_);
    card->setAnimationDuration(animation_duration_);
    cards_.append(card);
    card->setPos(start);
    card->show();
    scene_->addItem(card);
    connect(card, &GameCardItem::cardItemSelected, this,
            &GameCoverFlowWidget::cardSelected);
  }
  // index_ starts at -1, so the first call here is a change and lays the new cards out.
  setIndex(CoverFlowStartIndex(CardCount()));
}

void GameCoverFlowWidget::Layout() {
  for (int i = 0; i < cards_.size(); ++i) {
    GameCardItem* card = cards_[i];
    const bool left = i <= index_;
    // The front card gets the highest z-value and both sides fall away from it. With index_ at 4,
    // card 2 gets -2 and goes to (-317, -117), while card 5 gets -1 and goes to (91, -135).
    card->setZValue(left ? i - index_ : index_ - i);
    QPointF target = card->pos();
    CoverFlowSlot(left ? CoverFlowSide::kLeft : CoverFlowSide::kRight, card->zValue(),
                  &target);
    card->MoveTo(card->pos(), target);
  }
  invalidateScene(QRectF(), QGraphicsScene::AllLayers);
}

void GameCoverFlowWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Right) {
    ShowNext();
    event->accept();
  } else if (event->key() == Qt::Key_Left) {
    ShowPrev();
    event->accept();
  }
  // The parent hears every key as well.
  event->ignore();
}

void GameCoverFlowWidget::wheelEvent(QWheelEvent* event) {
  const QPoint angle = event->angleDelta();
  // Sideways scrolling counts only when there is no vertical part. Just the sign matters, so one
  // event moves the front by at most one card, however large its delta.
  const int delta = angle.y() != 0 ? angle.y() : angle.x();
  if (delta > 0)
    ShowPrev();
  else if (delta < 0)
    ShowNext();
  event->accept();
}

void GameCoverFlowWidget::drawBackground(QPainter*, const QRectF&) {}
