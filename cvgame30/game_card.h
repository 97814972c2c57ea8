// GameCardItem: one game of the cover flow, a scene item that shows the
// game's card picture and name and, on the front card, a glow and two small
// buttons (details, download). How a card looks is a function of its
// z-value, which the cover flow sets: 0 in front, -1, -2, -3 and lower
// towards the sides. CardItemButton is the four-image button on the card.
//
// GUI thread only. Game data is read through the host's root (copies of
// p2sp::game); actions go to the host, by default the application object.
#ifndef CVGAME30_GAME_CARD_H_
#define CVGAME30_GAME_CARD_H_

#include <QGraphicsObject>
#include <QGraphicsWidget>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStyle>

#include "cvgame30/game_card_host.h"
#include "cvgame30/game_picture.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

class QTimeLine;

// What the z-value selects: the card's size (always at (0, 0)), the
// darkness over a side card's picture, and the duration of a move to a slot
// of that z-value, in milliseconds.
QSizeF CardSizeForZ(qreal z);
qreal CardOverlayOpacityForZ(qreal z);
int CardMoveDurationForZ(qreal z);

// The four-image button; hits are tested against the inscribed ellipse.
// A disabled button takes no mouse press, which then reaches the card below.
class CardItemButton : public QGraphicsWidget {
  Q_OBJECT

 public:
  enum class Image { kNormal, kHover, kPressed, kDisabled };
  // The image painted for a style state (the pressed image is never drawn).
  static Image ImageForState(QStyle::State state);

  // |bounds|: where the images are drawn, and the ellipse of the hit area.
  CardItemButton(const QPixmap& normal,
                 const QPixmap& hover,
                 const QPixmap& pressed,
                 const QPixmap& disabled,
                 QGraphicsItem* parent,
                 const QRectF& bounds);
  ~CardItemButton() override;

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* painter,
             const QStyleOptionGraphicsItem* option,
             QWidget* widget) override;

 signals:
  void pressed();

 protected:
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
  void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  const QPixmap& ImageOf(Image image) const;

  QRectF bounds_;
  QPixmap normal_;
  QPixmap hover_;
  QPixmap pressed_;
  QPixmap disabled_;
};

class GameCardItem : public QGraphicsObject {
  Q_OBJECT
  Q_PROPERTY(int _id READ gameId WRITE setGameId)

 public:
  // |view| is kept and not otherwise used; |host| (not owned, must outlive
  // the card) defaults to GameCardHost::Default().
  GameCardItem(int gid, QWidget* view, GameCardHost* host = nullptr);
  ~GameCardItem() override;

  int gameId() const { return id_; }
  void setGameId(int id) { id_ = id; }

  void ShowButtons(bool show);
  // Moves to |to|: y at once, x over the z-value's duration from |from|.
  void MoveTo(QPointF from, QPointF to);
  // Every move from now on runs for |msecs| instead of its z-value's
  // duration; 0, the default, goes back to that. For tests.
  void setAnimationDuration(int msecs) { animation_duration_ = msecs; }
  // The z-value's duration of the last move, in milliseconds.
  int moveDuration() const { return move_duration_; }

  CardItemButton* detailsButton() const { return details_button_; }
  CardItemButton* downloadButton() const { return download_button_; }
  QTimeLine* moveTimeLine() const { return move_time_line_; }
  QPointF moveStart() const { return move_start_; }
  QPointF moveEnd() const { return move_end_; }
  // The name as of the last refresh (construction or updateP2SPInfo).
  const QString& name() const { return name_; }

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* painter,
             const QStyleOptionGraphicsItem* option,
             QWidget* widget) override;

 signals:
  void cardItemSelected(int id);

 public slots:
  void SelectedChanged();
  void animationStep(int step);
  void animationStoped();
  void zValueChanged();
  void clickButtonDetails();
  void clickButtonDownload();
  void updateP2SPInfo();

 protected:
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  void PaintFront(QPainter* painter);
  void PaintSide(QPainter* painter, const QSize& size);
  void PaintName(QPainter* painter, const QRect& rect, int points);
  // Copies the game's name from the root (the paint reads only the copy);
  // true when it changed.
  bool RefreshName();

  CardItemButton* details_button_ = nullptr;
  CardItemButton* download_button_ = nullptr;
  QWidget* view_;
  int id_;
  QTimeLine* move_time_line_ = nullptr;
  QPixmap card_picture_;
  QPixmap glow_picture_;
  QPixmap trial_badge_;
  QPointF move_start_;
  QPointF move_end_;
  GameCardHost* host_;
  int move_duration_ = 0;
  int animation_duration_ = 0;
  QString name_;
  bool trial_ = false;
};

#endif  // CVGAME30_GAME_CARD_H_
