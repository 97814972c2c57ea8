// GameCoverFlowWidget: the cover-flow view of the all-games pane. One game
// card per shown catalogue game, in a fixed preferred order, one card large
// in front and the others shrinking and darkening towards both sides. The
// front position moves with the Left and Right keys, the wheel, a click on a
// side card, or the pane's calls of ShowPrev, ShowNext and setIndex. The
// cards are built once, by InitData (the application object's
// RootInterfaceValuabled()).
//
// GUI thread only; catalogue data is read through the host's root.
#ifndef CVGAME30_COVER_FLOW_H_
#define CVGAME30_COVER_FLOW_H_

#include <vector>

#include <QGraphicsView>
#include <QList>
#include <QPointF>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

class GameCardHost;
class GameCardItem;

// The display order of the cover flow: the preferred ids that |game_list|
// holds, in the preferred order, then the other ids of |game_list| in its
// order.
std::vector<p2sp::gid> CoverFlowOrder(const std::vector<p2sp::gid>& game_list);

// The top-left corner of the slot of a card on the left side (at or before
// the front) or the right side with z-value |z|; false when no slot has that
// z-value (only for fractional ones), and the card stays where it is.
enum class CoverFlowSide { kLeft, kRight };
bool CoverFlowSlot(CoverFlowSide side, qreal z, QPointF* top_left);

// The front position after the cards are built.
int CoverFlowStartIndex(int card_count);

class GameCoverFlowWidget : public QGraphicsView {
  Q_OBJECT
  Q_PROPERTY(qreal index READ index WRITE setIndex)

 public:
  // |host| (not owned, must outlive the view) defaults to
  // GameCardHost::Default(); the cards get the same host.
  explicit GameCoverFlowWidget(QWidget* parent, GameCardHost* host = nullptr);
  ~GameCoverFlowWidget() override;

  int CardCount() const { return cards_.size(); }
  // -1 until the cards are built.
  qreal index() const { return index_; }
  void setIndex(qreal value);
  void ShowPrev();
  void ShowNext();
  bool HasPrev() const;
  bool HasNext() const;

  // In display order (position 0 leftmost); the scene owns them.
  const QList<GameCardItem*>& cards() const { return cards_; }
  // Every card's moves, of the cards there are and of those built later,
  // run for |msecs| instead of their z-value's duration; 0, the default,
  // goes back to that. For tests.
  void setAnimationDuration(int msecs);

 signals:
  void SelectdCardChange(int index);

 public slots:
  void cardSelected(int nID);
  void InitData();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void drawBackground(QPainter* painter, const QRectF& rect) override;

 private:
  // Places every card for the current index.
  void Layout();

  GameCardHost* host_;
  QGraphicsScene* scene_ = nullptr;
  QList<GameCardItem*> cards_;
  qreal index_ = -1;
  int animation_duration_ = 0;
};

#endif  // CVGAME30_COVER_FLOW_H_
