/*
 * Draws the cards of a cover flow and turns mouse input into calls on the host. The z-value is the
 * state that nearly everything reads: size, darkness, blur, move duration, and whether the name
 * and buttons can appear. A change of z-value adds or drops the blur through a signal, and
 * MoveTo() then slides the card with a time line whose frames set the position. Presses on an
 * enabled button stay with the button, while others reach the card. Both item classes cache their
 * painting, so a change in looks needs an update() call.
 */
#include "cvgame30/game_card.h"

#include <cmath>
#include <utility>

#include <QCursor>
#include <QEasingCurve>
#include <QGraphicsBlurEffect>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QTimeLine>
#include <QtGlobal>

#include "cvgame30/form_style.h"

namespace {

// In the button's own coordinates; the two geometries below place that same 88 x 38 area on the
// card.
constexpr QRectF kButtonRect(0, 0, 88, 38);
constexpr QRectF kDetailsButtonGeometry(45, 297, 88, 38);
constexpr QRectF kDownloadButtonGeometry(155, 297, 88, 38);
constexpr QRect kCardPictureRect(0, 0, 240, 330);
constexpr int kMoveFrames = 100;
// Only the time line's initial value: MoveTo() sets a new duration before each start.
constexpr int kMoveTimeLineMs = 500;
// A percentage of the card's size, used for its hit shape; kCornerRadius is in pixels and clips
// the pictures.
constexpr qreal kRoundness = 15;
constexpr qreal kCornerRadius = 7;
constexpr int kFrontNamePoints = 20;
constexpr int kSideNamePoints = 15;
constexpr qreal kBlurRadius = 5;
constexpr qreal kBlurredZ = -3;

CardItemButton* MakeButton(const char* base,
                           const QRectF& geometry,
                           QGraphicsItem* card) {
  auto image = [base](const char* state) {
    return QPixmap(ImagePath(QString("%1_%2.png").arg(base, state)));
  };
  auto* button = new CardItemButton(image("n"), image("h"), image("p"), image("d"), card,
                                    kButtonRect);
  button->setGeometry(geometry);
  return button;
}

// Rounded by an absolute radius, as both card shapes clip their picture.
void ClipToRoundedRect(QPainter* painter, const QRectF& rect) {
  QPainterPath path;
  path.addRoundedRect(rect, kCornerRadius, kCornerRadius, Qt::AbsoluteSize);
  painter->setClipPath(path, Qt::IntersectClip);
}

}  // namespace

// --- Free functions ---

QSizeF CardSizeForZ(qreal z) {
  // Exact comparison works because whole numbers are exact in a qreal. Any other value, such as
  // -3, -4 or -0.5, gets the last size.
  if (z == 0)
    return QSizeF(280, 389);
  if (z == -1)
    return QSizeF(162, 293);
  if (z == -2)
    return QSizeF(114, 275);
  return QSizeF(114, 246);
}

qreal CardOverlayOpacityForZ(qreal z) {
  if (z == -1)
    return 0.2;
  if (z == -2)
    return 0.5;
  return 0.8;
}

int CardMoveDurationForZ(qreal z) {
  // Cards nearer the front move longer: z 0 gives 401 ms, -1 gives 301, -2 gives 201 and -3 gives
  // 101. From -4 on the formula yields 1 or less, which is raised to 100.
  const double t = (4 - std::fabs(z)) * 100 + 1;
  // Bound before truncating: a far-out z must not overflow the int.
  return static_cast<int>(qBound(100.0, t, 500.0));
}

// --- CardItemButton ---

CardItemButton::Image CardItemButton::ImageForState(QStyle::State state) {
  // Tested before hover, so a disabled button under the mouse keeps its disabled picture.
  if (!(state & QStyle::State_Enabled))
    return Image::kDisabled;
  if (state & QStyle::State_MouseOver)
    return Image::kHover;
  return Image::kNormal;
}

CardItemButton::CardItemButton(const QPixmap& normal,
                               const QPixmap& hover,
                               const QPixmap& pressed,
                               const QPixmap& disabled,
                               QGraphicsItem* parent,
                               const QRectF& bounds)
    : QGraphicsWidget(parent),
      bounds_(bounds),
      normal_(normal),
      hover_(hover),
      pressed_(pressed),
      disabled_(disabled) {
  setAcceptHoverEvents(true);
  // The cached picture is reused until update() is called, which is why the hover and mouse
  // handlers call it.
  setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

CardItemButton::~CardItemButton() = default;

QRectF CardItemButton::boundingRect() const {
  return bounds_;
}

QPainterPath CardItemButton::shape() const {
  QPainterPath path;
  path.addEllipse(boundingRect());
  return path;
}

const QPixmap& CardItemButton::ImageOf(Image image) const {
  switch (image) {
    case Image::kHover:
      return hover_;
    case Image::kPressed:
      return pressed_;
    case Image::kDisabled:
      return disabled_;
    case Image::kNormal:
      break;
  }
  return normal_;
}

void CardItemButton::paint(QPainter* painter,
                           const QStyleOptionGraphicsItem* option,
                           QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->drawPixmap(boundingRect().toRect(), ImageOf(ImageForState(option->state)));
}

QVariant CardItemButton::itemChange(GraphicsItemChange change, const QVariant& value) {
  // The scene stops a press at a disabled item that takes the button; a
  // disabled button takes none, so the press reaches the card beneath.
  if (change == ItemEnabledHasChanged)
    setAcceptedMouseButtons(value.toBool() ? Qt::AllButtons : Qt::NoButton);
  return QGraphicsWidget::itemChange(change, value);
}

void CardItemButton::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
  update();
  event->ignore();
}

void CardItemButton::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  update();
  event->ignore();
}

void CardItemButton::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  update();
  if (!isEnabled()) {
    event->ignore();
    return;
  }
  emit pressed();
  // Acceptance keeps the press from the card beneath, which would otherwise open the details and
  // report a selection as well.
  event->accept();
}

void CardItemButton::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  update();
  event->ignore();
}

// --- GameCardItem ---

GameCardItem::GameCardItem(int gid, QWidget* view, GameCardHost* host)
    : view_(view),
      id_(gid),
      glow_picture_(ImagePath("image_card_glow.png")),
      trial_badge_(ImagePath("game_card_trail.png")),
      host_(host ? host : GameCardHost::Default()) {
  setAcceptHoverEvents(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setCacheMode(QGraphicsItem::DeviceCoordinateCache);

  card_picture_ = GameIconPart(gid, kCardPictureRect);

  details_button_ = MakeButton("gamecard_details_button", kDetailsButtonGeometry, this);
  download_button_ =
      MakeButton("gamecard_download_button", kDownloadButtonGeometry, this);
  // Stays disabled until the first updateP2SPInfo() finds that the game can be downloaded.
  download_button_->setEnabled(false);
  ShowButtons(false);

  move_time_line_ = new QTimeLine(kMoveTimeLineMs, this);
  move_time_line_->setFrameRange(0, kMoveFrames);
  move_time_line_->setEasingCurve(QEasingCurve::InOutSine);

  connect(this, &QGraphicsObject::zChanged, this, &GameCardItem::SelectedChanged);
  connect(this, &QGraphicsObject::zChanged, this, &GameCardItem::zValueChanged);
  connect(move_time_line_, &QTimeLine::frameChanged, this, &GameCardItem::animationStep);
  connect(move_time_line_, &QTimeLine::finished, this, &GameCardItem::animationStoped);
  connect(details_button_, &CardItemButton::pressed, this,
          &GameCardItem::clickButtonDetails);
  connect(download_button_, &CardItemButton::pressed, this,
          &GameCardItem::clickButtonDownload);
  // Connected by name because the host is known here only as a plain QObject. The compiler doesn't
  // check these strings, so renaming the signal or the slot breaks the link only at run time.
  if (QObject* notifier = host_->toQObject())
    connect(notifier, SIGNAL(P2SPInfoUpdated()), this, SLOT(updateP2SPInfo()));

  RefreshName();
}

GameCardItem::~GameCardItem() {
  // Deleting a child detaches it from this item first, so the base destructors don't delete it a
  // second time.
  delete details_button_;
  delete download_button_;
  delete move_time_line_;
}

// The details button's visibility also decides whether PaintFront() draws the dark strip, so the
// hover handlers follow this with update() on the front card.
void GameCardItem::ShowButtons(bool show) {
  details_button_->setVisible(show);
  download_button_->setVisible(show);
}

void GameCardItem::MoveTo(QPointF from, QPointF to) {
  // stop() doesn't emit finished(), so animationStoped() won't run for the interrupted move; the
  // card is put at its old target here instead.
  if (move_time_line_->state() == QTimeLine::Running) {
    move_time_line_->stop();
    setPos(move_end_);
  }
  move_start_ = from;
  move_end_ = to;
  // With equal y on both ends, the steps change only x.
  move_start_.setY(move_end_.y());
  ShowButtons(false);
  setY(move_end_.y());
  // Reads the current z-value, so the caller must set the new one before the move. The value is
  // recorded even when animation_duration_ overrides it.
  move_duration_ = CardMoveDurationForZ(zValue());
  move_time_line_->setDuration(animation_duration_ ? animation_duration_
                                                   : move_duration_);
  move_time_line_->start();
}

QRectF GameCardItem::boundingRect() const {
  return QRectF(QPointF(0, 0), CardSizeForZ(zValue()));
}

QPainterPath GameCardItem::shape() const {
  QPainterPath path;
  path.addRoundedRect(boundingRect(), kRoundness, kRoundness, Qt::RelativeSize);
  return path;
}

void GameCardItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  if (zValue() == 0)
    PaintFront(painter);
  else
    PaintSide(painter, boundingRect().toRect().size());
}

void GameCardItem::PaintFront(QPainter* painter) {
  const QRect bounds = boundingRect().toRect();
  painter->drawPixmap(bounds.adjusted(0, 0, 0, -20), glow_picture_);

  painter->save();
  // Spans x 20 to 259 and y 19 to 348, inside the glow.
  const QRect inner(20, 19, 240, 330);
  ClipToRoundedRect(painter, inner);
  painter->drawPixmap(inner, card_picture_);
  if (trial_)
    painter->drawPixmap(inner.topLeft(), trial_badge_);
  if (details_button_->isVisible()) {
    QRect strip = inner.adjusted(1, 1, -1, -1);
    // bottom() is 347 after the inset, so the strip runs from y 287 to 347 and lies behind the
    // buttons, which start at y 297.
    strip.setTop(strip.bottom() - 60);
    painter->setOpacity(0.8);
    painter->fillRect(strip, Qt::black);
  }
  // Lifts the clip and the opacity; the name starts at y 358, below the clipped picture, and would
  // not show otherwise.
  painter->restore();

  QRect name_rect = bounds;
  name_rect.setTop(name_rect.bottom() - 30);
  PaintName(painter, name_rect, kFrontNamePoints);
}

void GameCardItem::PaintSide(QPainter* painter, const QSize& size) {
  // The lowest 50 pixels are kept for the name: a card of 162 x 293 has a picture of 162 x 243.
  // From z -3 outwards that band stays empty.
  const QRect picture(0, 0, size.width(), size.height() - 50);
  painter->save();
  ClipToRoundedRect(painter, picture);
  painter->drawPixmap(picture, card_picture_);
  if (trial_)
    painter->drawPixmap(QPoint(0, 0), trial_badge_);
  painter->setOpacity(CardOverlayOpacityForZ(zValue()));
  painter->fillRect(picture, Qt::black);
  painter->restore();

  if (zValue() == -1 || zValue() == -2) {
    QRect name_rect(QPoint(0, 0), size);
    name_rect.setTop(name_rect.bottom() - 50);
    PaintName(painter, name_rect, kSideNamePoints);
  }
}

void GameCardItem::PaintName(QPainter* painter, const QRect& rect, int points) {
  // 20 points give 27 pixels on the front card, and 15 points give 20 on a side card.
  painter->setFont(ScaledFont(FormFont(points)));
  painter->setPen(Qt::white);
  painter->drawText(rect, Qt::AlignCenter, name_);
}

bool GameCardItem::RefreshName() {
  QString name = GameDisplayName(host_->getRootInterface(), id_);
  if (name == name_)
    return false;
  name_ = std::move(name);
  // Derived from the name, so the two change together and the badge always matches the text.
  trial_ = IsTrialGameName(name_);
  return true;
}

void GameCardItem::SelectedChanged() {}

void GameCardItem::animationStep(int step) {
  // The step already carries the easing, so this is plain interpolation: from x 300 to 100, step
  // 25 gives 300 - 200 * 25 / 100 = 250. QPointF works in floating point, so nothing is truncated.
  setPos(move_start_ - (move_start_ - move_end_) * step / kMoveFrames);
}

void GameCardItem::animationStoped() {
  setPos(move_end_);
}

void GameCardItem::zValueChanged() {
  if (zValue() == kBlurredZ) {
    // A new effect each time, because the item owns the one it is given and deletes it when it is
    // replaced or cleared.
    auto* blur = new QGraphicsBlurEffect();
    blur->setBlurRadius(kBlurRadius);
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    setGraphicsEffect(blur);
  } else {
    setGraphicsEffect(nullptr);
  }
}

void GameCardItem::clickButtonDetails() {
  host_->ShowGameDetails(id_);
}

void GameCardItem::clickButtonDownload() {
  // Taken before the download call, so the animation starts where the click happened even if the
  // cursor moves meanwhile.
  const QPoint from = QCursor::pos();
  host_->DownloadGame(id_);
  host_->ShowInstallAnimation(id_, from, QPoint(0, 0));
}

void GameCardItem::updateP2SPInfo() {
  // Repaints only for a new name, since this runs on every update signal; the button's state is
  // refreshed each time.
  if (RefreshName())
    update();
  download_button_->setEnabled(GameDownloadEnabled(host_->getRootInterface(), id_));
}

QVariant GameCardItem::itemChange(GraphicsItemChange change, const QVariant& value) {
  // The size follows the z-value: announce it before the z-value changes.
  if (change == ItemZValueChange)
    prepareGeometryChange();
  return QGraphicsObject::itemChange(change, value);
}

void GameCardItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
  event->accept();
  setCursor(Qt::PointingHandCursor);
  if (zValue() == 0) {
    ShowButtons(true);
    update();
  } else {
    ShowButtons(false);
  }
}

void GameCardItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  event->accept();
  setCursor(Qt::ArrowCursor);
  ShowButtons(false);
  if (zValue() == 0)
    update();
}

void GameCardItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // A press on the front card opens the details and also reports the selection; a side card only
  // reports it. A press on the disabled download button ends up here too.
  if (zValue() == 0)
    clickButtonDetails();
  emit cardItemSelected(id_);
  event->accept();
}
