// The library view of the all-games pane: GameLibraryWidget shows the
// catalogue as pages of 218 x 218 tiles (GameLibraryItem, four by two per
// page) over two bookshelves, under a category bar (GameLibNavigator) of
// "all" and one entry per game class. A page turn slides the scene rectangle
// sideways on a 500 ms eased time line; choosing an entry slides the bar's
// mask under it and rebuilds the tiles for that class.
//
// GUI thread only. The views read the catalogue through their host's root
// (GameCardHost, the application object unless a test gives another) when
// it announces it (RootInterfaceValuabled) and on every rebuild; the tiles
// poll their download button's state on P2SPInfoUpdated and their buttons
// act through the host.
#ifndef CVGAME30_GAME_LIBRARY_H_
#define CVGAME30_GAME_LIBRARY_H_

#include <memory>

#include <QGraphicsObject>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QGraphicsWidget>
#include <QList>
#include <QPixmap>
#include <QTimeLine>

#include "cvgame30/game_card.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/game_library_model.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

class QGraphicsPixmapItem;
class QGraphicsScene;

// A tile's picture button: four images (normal, hover, pressed, disabled)
// drawn into (0, 0, 85, 41), an elliptical hit area, pressed() on a left
// press while enabled. A disabled button takes no mouse button, so a press
// on it reaches the tile beneath.
class GameLibItemButton : public CardItemButton {
  Q_OBJECT

 public:
  using CardItemButton::CardItemButton;
};

// One game of the library: its square icon with a glow, at most one label
// (hot, new or trial), and the details and download buttons, which rise by
// 7 pixels with the picture while the tile is hovered. A press anywhere else
// on the tile opens the details.
class GameLibraryItem : public QGraphicsObject {
  Q_OBJECT

 public:
  // Reads the game's name from the host's root for the trial label. |view|
  // is kept only; |host| (not owned) must outlive the tile.
  GameLibraryItem(int gid, QWidget* view, GameCardHost* host);
  ~GameLibraryItem() override;

  int gameId() const { return gid_; }
  bool isHot() const { return hot_; }
  bool isNew() const { return new_; }
  bool isTrial() const { return trial_; }
  GameLibItemButton* detailsButton() const { return details_button_; }
  GameLibItemButton* downloadButton() const { return download_button_; }

  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* painter,
             const QStyleOptionGraphicsItem* option,
             QWidget* widget) override;

 public slots:
  void clickButtonDetails();
  void clickButtonDownload();
  // The download button is enabled exactly when the game is not installed
  // and has no live download.
  void updateP2SPInfo();

 protected:
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  void InitLabels();
  // Both buttons at their hovered or resting places.
  void PlaceButtons(bool hovered);

  std::unique_ptr<QPixmap> icon_;
  QPixmap glow_normal_;
  QPixmap glow_hover_;
  QPixmap label_hot_;
  QPixmap label_new_;
  QPixmap label_trial_;
  GameLibItemButton* details_button_ = nullptr;
  GameLibItemButton* download_button_ = nullptr;
  QWidget* view_;
  int gid_;
  bool hot_ = false;
  bool new_ = false;
  bool trial_ = false;
  GameCardHost* host_;
};

// The category bar: entry 0 is "all", entry id + 1 stands for class id, each
// a 102 x 36 picture at x = 102 x entry. A press chooses the entry under it;
// the mask slides there in 500 ms and FilterSelected tells the view. Choices
// made while the mask moves, and of the entry already chosen, are dropped.
class GameLibNavigator : public QObject, public QGraphicsRectItem {
  Q_OBJECT

 public:
  // Reads the classes from |host|'s root (not owned, must outlive the bar).
  explicit GameLibNavigator(GameCardHost* host);
  ~GameLibNavigator() override;

  // Starts the mask's move by |delta| entries from where it stands.
  void AnimateBy(int delta);
  // The chosen entry (0 for "all").
  int selectedIndex() const { return static_cast<int>(-position_); }
  int entryCount() const { return entries_.size(); }
  QGraphicsPixmapItem* mask() const { return mask_; }
  bool isMoving() const { return time_line_.state() == QTimeLine::Running; }
  // 500 ms unless a test sets another.
  void setAnimationDuration(int msecs) { time_line_.setDuration(msecs); }

  void paint(QPainter* painter,
             const QStyleOptionGraphicsItem* option,
             QWidget* widget) override;

 signals:
  void FilterSelected(int page);

 public slots:
  void chooseFilter(int index);
  void FrameAnimating(int frame);
  void InitData();

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

 private:
  qreal position_ = 0;
  QTimeLine time_line_;
  QList<QGraphicsItem*> entries_;
  QGraphicsPixmapItem* mask_ = nullptr;
  GameCardHost* host_;
};

class GameLibraryWidget : public QGraphicsView {
  Q_OBJECT
  Q_PROPERTY(qreal page READ pageValue WRITE setPageValue)

 public:
  // |host| (not owned, must outlive the view) defaults to
  // GameCardHost::Default(); the bar and the tiles get the same host.
  explicit GameLibraryWidget(QWidget* parent, GameCardHost* host = nullptr);
  ~GameLibraryWidget() override;

  // ⌈tiles / 8⌉.
  int PageCount() const;
  int page() const { return page_; }
  // Scrolls to page |p|, bounded to the pages there are (-1 without
  // tiles); nothing while a page turn runs.
  void setPage(int p);
  void ShowPrevPage();
  void ShowNextPage();
  bool HasPrevPage() const;
  bool HasNextPage() const;

  qreal pageValue() const { return page_; }
  void setPageValue(qreal value);

  int category() const { return category_; }
  const QList<GameLibraryItem*>& tiles() const { return tiles_; }
  GameLibNavigator* navigator() const { return navigator_; }
  QGraphicsPixmapItem* bookshelf(int i) const {
    return i == 0 ? bookshelf1_ : bookshelf2_;
  }
  bool isTurningPage() const { return time_line_.state() == QTimeLine::Running; }
  // 500 ms unless a test sets another.
  void setAnimationDuration(int msecs) { time_line_.setDuration(msecs); }

 signals:
  void gameLibFilterChanged();
  void gameLibPageChanged();

 public slots:
  // Rebuilds the tiles of the chosen category and returns to page 0.
  void InitData();
  // Entry |nIndex| of the category bar: "all" or class nIndex - 1.
  void selectFilter(int nIndex);
  // One frame of a page turn: the scene rectangle's left edge.
  void FrameAnimating(int frame);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void drawBackground(QPainter* painter, const QRectF& rect) override;

 private:
  // The scene rectangle of page 0 for the view's size.
  QRectF UnscrolledRect() const;
  void SetSceneRectangle(const QRectF& rect);
  // The bar and the shelves at their places from the scene rectangle's
  // top-left corner.
  void PlaceFixedItems();
  void LayoutFixedItems();
  void LayoutTiles();
  // The ids the chosen category shows, in tile order, hidden games included.
  std::vector<p2sp::gid> CategoryGameIds(p2sp::interface_root* root) const;

  QGraphicsScene* scene_ = nullptr;
  QTimeLine time_line_;
  GameLibNavigator* navigator_ = nullptr;
  QGraphicsPixmapItem* bookshelf1_ = nullptr;
  QGraphicsPixmapItem* bookshelf2_ = nullptr;
  QList<GameLibraryItem*> tiles_;
  int category_ = -1;
  int page_ = 0;
  GameCardHost* host_;
};

#endif  // CVGAME30_GAME_LIBRARY_H_
