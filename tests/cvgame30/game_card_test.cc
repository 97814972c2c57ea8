// The game card and its four-image button: what the z-value selects (size,
// darkness, blur, move duration), the name and trial badge from hostile
// catalogue records, the buttons (visibility, state, presses that fall
// through), and the move animation; and the rule of every view's download
// button.
#include "cvgame30/game_card.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/game_picture.h"

#include <climits>
#include <string>
#include <vector>

#include <QGraphicsBlurEffect>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsView>
#include <QImage>
#include <QPainter>
#include <QResource>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QTest>
#include <QTimeLine>

#include "gtest/gtest.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_card_host.h"

namespace {

// The program folder is a string literal supplied by the build, joined here to the file name.
const char kResourceFile[] = QUILLON_PROGRAM_FOLDER "/resource.rcc";

using Lines = std::vector<std::string>;

// A catalogue record with just the fields the card and the download rule need; the rest keep their
// defaults.
p2sp::game Game(p2sp::gid id, std::u16string name, int local_state = 0) {
  p2sp::game game;
  game.gid_ = id;
  game.name_ = std::move(name);
  game.local_state_ = local_state;
  return game;
}

// The card painted alone into an image of its own size.
QImage Render(GameCardItem* card) {
  // The image takes its size from the card's current bounds, so the z-value must be set before the
  // call. Calling paint() directly leaves out child items and graphics effects: neither the
  // buttons nor the blur appear in the result.
  QImage image(card->boundingRect().size().toSize(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  QStyleOptionGraphicsItem option;
  card->paint(&painter, &option, nullptr);
  return image;
}

// Pixels of |rect| in |image| that are nearly white.
int WhitePixels(const QImage& image, const QRect& rect) {
  // Both loops include the last row and column, since QRect::bottom() and right() are the last
  // pixels inside. An empty rectangle counts 0.
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      count += c.red() > 240 && c.green() > 240 && c.blue() > 240 && c.alpha() > 240;
    }
  }
  return count;
}

// A move's running time in tests that wait for its end.
constexpr int kQuickMoveMs = 1;

// Waits in real time until the card's move has ended; false after 5 s.
bool MoveEnds(const GameCardItem& card) {
  return test::WaitUntilStill(&card, 5000);
}

// Registers the picture resource around each test, so that the cards built in the test body find
// their pictures. The host is given the root's address, so the root is declared first and
// destroyed last.
class GameCardTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QResource::registerResource(kResourceFile)); }
  void TearDown() override { QResource::unregisterResource(kResourceFile); }

  test::FakeRoot root_{nullptr};
  test::RecordingCardHost host_{&root_};
};

// Size and darkness belong to the whole steps 0, -1 and -2; other values, such as -0.5, get the
// smallest size and the darkness 0.8. The duration is continuous: 401 ms plus 100 per unit of z,
// so -0.5 gives 401 - 50 = 351. It never goes below 100, which -4 (401 - 400 = 1) and the huge
// negative value check.
TEST(GameCardZTest, SizeDarknessAndMoveDurationFollowTheZValue) {
  const struct {
    qreal z;
    QSizeF size;
    qreal overlay;
    int duration_ms;
  } kCases[] = {
      {0, {280, 389}, 0.8, 401},     {-1, {162, 293}, 0.2, 301},
      {-2, {114, 275}, 0.5, 201},    {-3, {114, 246}, 0.8, 101},
      {-4, {114, 246}, 0.8, 100},    {-17, {114, 246}, 0.8, 100},
      {-1e12, {114, 246}, 0.8, 100}, {-0.5, {114, 246}, 0.8, 351},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(c.size, CardSizeForZ(c.z));
    EXPECT_DOUBLE_EQ(c.overlay, CardOverlayOpacityForZ(c.z));
    EXPECT_EQ(c.duration_ms, CardMoveDurationForZ(c.z));
  }
}

// The enabled flag is decided first: without it the mouse makes no difference. Among enabled
// states only the mouse being over the button changes the picture.
TEST(CardItemButtonTest, PaintsTheImageOfTheStyleState) {
  using Image = CardItemButton::Image;
  const struct {
    QStyle::State state;
    Image image;
  } kCases[] = {
      {QStyle::State_None, Image::kDisabled},
      {QStyle::State_MouseOver, Image::kDisabled},
      {QStyle::State_Enabled, Image::kNormal},
      {QStyle::State_Enabled | QStyle::State_MouseOver, Image::kHover},
      // The pressed image is never drawn.
      {QStyle::State_Enabled | QStyle::State_Sunken, Image::kNormal},
      {QStyle::State_Enabled | QStyle::State_Sunken | QStyle::State_MouseOver,
       Image::kHover},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(c.image, CardItemButton::ImageForState(c.state));
  }
}

// The ellipse fills the 88 by 38 rectangle, centred at (44, 19). The point (2, 19) is inside, as
// (42/44)² = 0.91 is below 1. At (2, 2) the vertical part (17/19)² = 0.80 is added, which makes
// 1.71 and puts the point outside although the rectangle holds it.
TEST(CardItemButtonTest, HitsOnlyInsideTheEllipse) {
  CardItemButton button(QPixmap(), QPixmap(), QPixmap(), QPixmap(), nullptr,
                        QRectF(0, 0, 88, 38));
  EXPECT_EQ(QRectF(0, 0, 88, 38), button.boundingRect());
  EXPECT_TRUE(button.contains(QPointF(44, 19)));
  EXPECT_TRUE(button.contains(QPointF(2, 19)));
  EXPECT_FALSE(button.contains(QPointF(2, 2)));
  EXPECT_FALSE(button.contains(QPointF(86, 36)));
}

// Names come from the server: whatever they hold, the card shows a name,
// marks trials and paints every size.
TEST_F(GameCardTest, HostileRecordsGiveANameAndPaintAtEverySize) {
  const std::u16string long_name(20000, u'长');
  const struct {
    const char* what;
    bool in_catalogue;
    p2sp::gid id;
    std::u16string name;
    QString shown;
    bool trial;
  } kCases[] = {
      {"plain", true, 16, u"剑侠", QString::fromUtf8("剑侠"), false},
      {"empty", true, 16, u"", QString(), false},
      {"very long", true, 16, long_name, QString::fromStdU16String(long_name), false},
      {"control characters", true, 16, u"a\n\t\r\x01\x7f b",
       QString::fromStdU16String(u"a\n\t\r\x01\x7f b"), false},
      {"trial at the start", true, 16, u"体验服", QString::fromUtf8("体验服"), true},
      {"trial at the end", true, 16, u"剑侠体验", QString::fromUtf8("剑侠体验"), true},
      {"trial split", true, 16, u"体 验", QString::fromUtf8("体 验"), false},
      {"negative id", true, -7, u"负", QString::fromUtf8("负"), false},
      {"huge id", true, INT_MAX, u"大", QString::fromUtf8("大"), false},
      {"unknown id", false, 4242, u"", QString::fromUtf8("未知游戏"), false},
      {"id outside the lists, no icon", true, 4243, u"x", "x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // An unknown id keeps its record out of the root and gets the fallback name. An empty name in
    // the catalogue is different: it stays empty.
    if (c.in_catalogue)
      root_.SetGame(Game(c.id, c.name));
    GameCardItem card(c.id, nullptr, &host_);
    EXPECT_EQ(c.shown, card.name());
    // The trial mark needs the two characters side by side, at the start or the end of the name; a
    // space between them breaks the match.
    EXPECT_EQ(c.trial, IsTrialGameName(card.name()));
    for (qreal z : {0.0, -1.0, -2.0, -3.0, -4.0, -50.0}) {
      // The z-value changes the bounds, so it comes before Render(), which sizes its image from
      // them.
      card.setZValue(z);
      const QImage image = Render(&card);
      EXPECT_EQ(CardSizeForZ(z).toSize(), image.size());
    }
    // Ids repeat in the table, so the record is taken out before the next case.
    root_.RemoveGame(c.id);
  }
}

TEST_F(GameCardTest, WithoutARootTheGameIsUnknownAndCannotBeDownloaded) {
  host_.SetRoot(nullptr);
  GameCardItem card(16, nullptr, &host_);
  EXPECT_EQ(QString::fromUtf8("未知游戏"), card.name());
  // A refresh enables the button for a game that can be downloaded; with a null root it must leave
  // the button disabled, and must not crash.
  card.updateP2SPInfo();
  EXPECT_FALSE(card.downloadButton()->isEnabled());
}

TEST_F(GameCardTest, CardPictureIsCutFromTheGameImageOrTheDefault) {
  // Game 3 has a picture of its own while 99 has none. A negative id must end at the default
  // picture too.
  const QImage own = GameIconImage(3).toImage();
  const QImage fallback = GameIconImage(99).toImage();
  ASSERT_EQ(QSize(450, 330), own.size());
  ASSERT_EQ(QSize(450, 330), fallback.size());
  EXPECT_NE(own, fallback);
  // QImage comparison takes the pixel format into account, so the file's image is converted to the
  // format of the pixmap's before the two are compared.
  EXPECT_EQ(QImage(":/game_icons/Resources/img/game_icons/game_icons_default.png")
                .convertToFormat(fallback.format()),
            fallback);
  EXPECT_EQ(fallback, GameIconImage(-1).toImage());
}

// A part is the same pixels whether the game has a picture of its own or
// not; the games without one share one copy of each part, which stays theirs
// to paint on.
TEST_F(GameCardTest, PicturePartsAreCutAndTheDefaultOnesShared) {
  // The parts are the left 240 columns at full height and a square from x = 245, which ends at 425
  // and so stays inside the 450 by 330 picture.
  const QRect kParts[] = {{0, 0, 240, 330}, {245, 0, 180, 180}};
  for (const QRect& part : kParts) {
    SCOPED_TRACE(part.x());
    for (p2sp::gid gid : {3, 99}) {
      EXPECT_EQ(GameIconImage(gid).copy(part).toImage(),
                GameIconPart(gid, part).toImage());
    }
    QPixmap first = GameIconPart(98, part);
    const QPixmap second = GameIconPart(99, part);
    // Equal cache keys mean that both pixmaps share one set of pixel data, even across two game
    // ids. Game 3's part is cut anew at each call, so its keys differ.
    EXPECT_EQ(first.cacheKey(), second.cacheKey());
    EXPECT_NE(GameIconPart(3, part).cacheKey(), GameIconPart(3, part).cacheKey());
    // Painting on a QPixmap that shares its data detaches it first, so the red goes into a private
    // copy. If it reached the shared part, the next comparison would fail.
    QPainter(&first).fillRect(first.rect(), Qt::red);
    EXPECT_EQ(GameIconImage(99).copy(part).toImage(), GameIconPart(99, part).toImage());
  }
}

// The badge sits at the picture's top-left corner on every size; the name is
// drawn only in front and at -1 and -2.
TEST_F(GameCardTest, TrialBadgeOnEverySizeAndNameOnlyNearTheFront) {
  // Two games without a picture of their own: the same default picture.
  root_.SetGame(Game(11, u"测试"));
  // The second name ends in the trial mark, so the pair differs in badge and name while the
  // picture stays the same.
  root_.SetGame(Game(12, u"测试体验"));
  GameCardItem plain(11, nullptr, &host_);
  GameCardItem trial(12, nullptr, &host_);
  const struct {
    qreal z;
    QRect badge;
    QRect name;  // Empty: no name.
  } kCases[] = {
      {0, {20, 19, 40, 40}, {0, 358, 280, 31}},
      {-1, {0, 0, 40, 40}, {0, 242, 162, 51}},
      {-2, {0, 0, 40, 40}, {0, 224, 114, 51}},
      {-3, {0, 0, 40, 40}, {}},
      {-6, {0, 0, 40, 40}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.z);
    plain.setZValue(c.z);
    trial.setZValue(c.z);
    const QImage with_badge = Render(&trial);
    const QImage without = Render(&plain);
    EXPECT_NE(with_badge.copy(c.badge), without.copy(c.badge));
    // A square starting 20 pixels below the badge's last row must match, which shows that the
    // difference is the badge and not the whole picture. At z = 0 the badge ends at y = 58, so the
    // square covers 78 to 117.
    const QRect below_badge(c.badge.left(), c.badge.bottom() + 20, 40, 40);
    EXPECT_EQ(with_badge.copy(below_badge), without.copy(below_badge));
    if (c.name.isEmpty()) {
      // Without a name, the lowest 50 rows must hold no nearly white pixel. That also relies on
      // the darkened default picture having none there.
      const QRect strip(0, without.height() - 50, without.width(), 50);
      EXPECT_EQ(0, WhitePixels(without, strip));
    } else {
      // The name's exact shape depends on the font, so it is enough that more than 20 nearly white
      // pixels appear in its area.
      EXPECT_LT(20, WhitePixels(without, c.name));
    }
  }
}

TEST_F(GameCardTest, OnlyTheCardAtMinusThreeIsBlurred) {
  root_.SetGame(Game(16, u"g"));
  GameCardItem card(16, nullptr, &host_);
  EXPECT_EQ(nullptr, card.graphicsEffect());
  // The order returns to -3 from both sides and ends beyond it, so the effect has to be made again
  // each time and removed on leaving.
  for (qreal z : {-1.0, -3.0, -4.0, -3.0, -2.0, 0.0, -3.0, -10.0}) {
    SCOPED_TRACE(z);
    card.setZValue(z);
    // Looked up again after each change, because Qt deletes an item's old effect when it is
    // replaced or cleared.
    auto* blur = qobject_cast<QGraphicsBlurEffect*>(card.graphicsEffect());
    if (z == -3) {
      ASSERT_NE(nullptr, blur);
      EXPECT_EQ(5, blur->blurRadius());
      EXPECT_EQ(QGraphicsBlurEffect::QualityHint, blur->blurHints());
    } else {
      EXPECT_EQ(nullptr, card.graphicsEffect());
    }
  }
}

// Visibility and enabled state are separate: the refresh enables the download button without
// showing it. The details button is enabled from the start.
TEST_F(GameCardTest, ButtonsStartHiddenWithDownloadDisabledUntilARefresh) {
  root_.SetGame(Game(16, u"g"));
  GameCardItem card(16, nullptr, &host_);
  EXPECT_EQ(QRectF(45, 297, 88, 38), card.detailsButton()->geometry());
  EXPECT_EQ(QRectF(155, 297, 88, 38), card.downloadButton()->geometry());
  EXPECT_FALSE(card.detailsButton()->isVisible());
  EXPECT_FALSE(card.downloadButton()->isVisible());
  EXPECT_TRUE(card.detailsButton()->isEnabled());
  EXPECT_FALSE(card.downloadButton()->isEnabled());
  card.updateP2SPInfo();
  EXPECT_TRUE(card.downloadButton()->isEnabled());
}

// The download buttons of the cards, the library tiles and the details window
// are enabled exactly when the game is not installed and has no live
// download; without a root the caller's answer holds.
TEST(GameDownloadEnabledTest, NotInstalledAndNoLiveDownload) {
  const struct {
    const char* what;
    bool has_root;
    bool in_catalogue;
    int local_state;
    int download_status;  // 0: no download.
    bool without_root;
    bool enabled;
  } kCases[] = {
      {"not installed", true, true, p2sp::local_not_installed, 0, false, true},
      {"playable", true, true, p2sp::local_playable, 0, false, false},
      {"needs an upgrade", true, true, p2sp::local_need_upgrade, 0, false, false},
      {"pre-download of a patch", true, true, p2sp::local_predownload_patch, 0, false,
       false},
      {"downloading", true, true, p2sp::local_not_installed, p2sp::download_downloading,
       false, false},
      {"stopped download", true, true, p2sp::local_not_installed, p2sp::download_stopped,
       false, false},
      {"waiting download", true, true, p2sp::local_not_installed, p2sp::download_waiting,
       false, false},
      {"completed download", true, true, p2sp::local_not_installed,
       p2sp::download_completed, false, true},
      {"completed download, installed since", true, true, p2sp::local_playable,
       p2sp::download_completed, false, false},
      {"not in the catalogue", true, false, 0, 0, false, false},
      {"the root's answer, whatever the caller's", true, true, p2sp::local_playable, 0,
       true, false},
      {"card or tile without a root", false, false, 0, 0, false, false},
      {"details window without a root", false, false, 0, 0, true, true},
  };
  // Each case gets a fresh root, so no record or download carries over from the case before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::FakeRoot root(nullptr);
    if (c.in_catalogue)
      root.SetGame(Game(16, u"g", c.local_state));
    // The download is tied to the game by gid_; its own id does not matter here. A completed one
    // no longer blocks, and then the local state alone decides.
    if (c.download_status) {
      p2sp::download download;
      download.did_ = 5;
      download.gid_ = 16;
      download.status_ = c.download_status;
      root.SetDownload(download);
    }
    // The last argument counts only when the root is null. With a root, a playable game stays
    // disabled even though the caller passes true.
    EXPECT_EQ(c.enabled,
              GameDownloadEnabled(c.has_root ? &root : nullptr, 16, c.without_root));
  }
}

// The card's button follows the rule at each refresh.
TEST_F(GameCardTest, DownloadButtonFollowsTheGameState) {
  root_.SetGame(Game(16, u"g"));
  GameCardItem card(16, nullptr, &host_);
  card.updateP2SPInfo();
  EXPECT_TRUE(card.downloadButton()->isEnabled());
  p2sp::download download;
  download.did_ = 5;
  download.gid_ = 16;
  download.status_ = p2sp::download_downloading;
  root_.SetDownload(download);
  // The download exists already, but the card does not ask the root by itself: its button keeps
  // the old state until updateP2SPInfo() runs.
  EXPECT_TRUE(card.downloadButton()->isEnabled());
  card.updateP2SPInfo();
  EXPECT_FALSE(card.downloadButton()->isEnabled());
  root_.RemoveDownload(5);
  card.updateP2SPInfo();
  EXPECT_TRUE(card.downloadButton()->isEnabled());
  // Once the game leaves the catalogue, the refresh disables the button even though no download is
  // left to block it.
  root_.RemoveGame(16);
  card.updateP2SPInfo();
  EXPECT_FALSE(card.downloadButton()->isEnabled());
}

// The card reads its name when it is built and keeps it. A changed record shows only after
// updateP2SPInfo(), and the trial mark follows the new name.
TEST_F(GameCardTest, RefreshTakesANewName) {
  root_.SetGame(Game(16, u"旧"));
  GameCardItem card(16, nullptr, &host_);
  root_.SetGame(Game(16, u"新体验"));
  EXPECT_EQ(QString::fromUtf8("旧"), card.name());
  card.updateP2SPInfo();
  EXPECT_EQ(QString::fromUtf8("新体验"), card.name());
  EXPECT_TRUE(IsTrialGameName(card.name()));
}

// A card in a scene and a view, driven by real mouse events.
class GameCardInViewTest : public GameCardTest {
 protected:
  void SetUp() override {
    GameCardTest::SetUp();
    root_.SetGame(Game(16, u"g"));
    card_ = new GameCardItem(16, nullptr, &host_);
    scene_.addItem(card_);
    // The view is 20 pixels larger than the scene each way, so the whole scene fits and the
    // clicked points are on screen.
    scene_.setSceneRect(0, 0, 400, 450);
    view_.setScene(&scene_);
    view_.setFixedSize(420, 470);
    view_.show();
    // Mouse positions are reliable only once the window is really shown, so the set-up fails here
    // if that does not happen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
  }

  // Sent straight to the card, so the result does not depend on where the desktop's mouse pointer
  // is.
  void Hover(QEvent::Type type) {
    QGraphicsSceneHoverEvent event(type);
    scene_.sendEvent(card_, &event);
  }
  void PressAt(QPointF card_point) {
    // The point goes from card to scene to viewport coordinates. The events are sent to the
    // viewport because that widget, not the view around it, receives the mouse.
    const QPoint at = view_.mapFromScene(card_->mapToScene(card_point));
    QTest::mousePress(view_.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view_.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  // Members are destroyed in reverse order: the view first, then the scene with the card in it.
  // The host and root of the base fixture outlive them all.
  QGraphicsScene scene_;
  QGraphicsView view_;
  GameCardItem* card_ = nullptr;  // The scene owns it.
};

// A side card still answers the hover with the hand cursor, since it can be clicked, but its
// buttons stay hidden. Leaving undoes both effects.
TEST_F(GameCardInViewTest, HoverShowsTheButtonsOnlyOnTheFrontCard) {
  card_->setZValue(-1);
  Hover(QEvent::GraphicsSceneHoverEnter);
  EXPECT_FALSE(card_->detailsButton()->isVisible());
  EXPECT_EQ(Qt::PointingHandCursor, card_->cursor().shape());
  Hover(QEvent::GraphicsSceneHoverLeave);
  EXPECT_EQ(Qt::ArrowCursor, card_->cursor().shape());

  card_->setZValue(0);
  Hover(QEvent::GraphicsSceneHoverEnter);
  EXPECT_TRUE(card_->detailsButton()->isVisible());
  EXPECT_TRUE(card_->downloadButton()->isVisible());
  Hover(QEvent::GraphicsSceneHoverLeave);
  EXPECT_FALSE(card_->detailsButton()->isVisible());
  EXPECT_FALSE(card_->downloadButton()->isVisible());
}

// The dark strip behind the buttons is drawn only while they show.
TEST_F(GameCardInViewTest, DarkStripOnlyWhileTheButtonsShow) {
  card_->setZValue(0);
  const QImage hidden = Render(card_);
  card_->ShowButtons(true);
  const QImage shown = Render(card_);
  // The strip surrounds both buttons, which span x from 45 to 243 and y from 297 to 335. Render()
  // leaves out child items, so a difference here comes from the card's own painting, and the
  // unchanged upper 280 rows show that it stays in the strip.
  const QRect strip(21, 287, 238, 61);
  EXPECT_NE(hidden.copy(strip), shown.copy(strip));
  EXPECT_EQ(hidden.copy(0, 0, 280, 280), shown.copy(0, 0, 280, 280));
}

// No refresh has run, so the download button is still disabled and the press falls through to the
// card. The front card then both asks the host for the details and emits its signal.
TEST_F(GameCardInViewTest, PressOnTheDisabledDownloadButtonOpensTheDetailsOnce) {
  card_->setZValue(0);
  card_->ShowButtons(true);
  QSignalSpy selected(card_, &GameCardItem::cardItemSelected);
  // The button's position plus half its 88 by 38 size gives its centre, (199, 316), well inside
  // the ellipse that takes hits.
  PressAt(QPointF(155 + 44, 297 + 19));
  EXPECT_EQ((Lines{"details 16"}), host_.lines());
  ASSERT_EQ(1, selected.count());
  EXPECT_EQ(16, selected.at(0).at(0).toInt());
}

TEST_F(GameCardInViewTest, PressOnTheEnabledDownloadButtonDownloadsAndFlies) {
  card_->setZValue(0);
  // Without this refresh the button would be disabled and the press would open the details
  // instead.
  card_->updateP2SPInfo();
  card_->ShowButtons(true);
  QSignalSpy selected(card_, &GameCardItem::cardItemSelected);
  PressAt(QPointF(155 + 44, 297 + 19));
  // The host is asked for the download first and for the animation second. The button takes the
  // press, so the card emits no selection.
  EXPECT_EQ((Lines{"download 16", "animation 16 to 0,0"}), host_.lines());
  EXPECT_EQ(0, selected.count());
}

TEST_F(GameCardInViewTest, PressOnTheDetailsButtonOpensTheDetailsOnly) {
  card_->setZValue(0);
  card_->ShowButtons(true);
  QSignalSpy selected(card_, &GameCardItem::cardItemSelected);
  PressAt(QPointF(45 + 44, 297 + 19));
  EXPECT_EQ((Lines{"details 16"}), host_.lines());
  EXPECT_EQ(0, selected.count());
}

// A press on a card behind the front one reaches the signal but not the host: no details open and
// no download starts.
TEST_F(GameCardInViewTest, PressOnASideCardOnlySelectsIt) {
  card_->setZValue(-2);
  QSignalSpy selected(card_, &GameCardItem::cardItemSelected);
  PressAt(QPointF(50, 100));
  EXPECT_TRUE(host_.lines().empty());
  EXPECT_EQ(1, selected.count());
}

TEST_F(GameCardInViewTest, RightButtonIsNotTaken) {
  card_->setZValue(0);
  QSignalSpy selected(card_, &GameCardItem::cardItemSelected);
  // The point is on the front card's picture, well above the buttons at y = 297, so the card
  // itself has to refuse the press.
  const QPoint at = view_.mapFromScene(card_->mapToScene(QPointF(140, 100)));
  QTest::mousePress(view_.viewport(), Qt::RightButton, Qt::NoModifier, at);
  EXPECT_TRUE(host_.lines().empty());
  EXPECT_EQ(0, selected.count());
}

TEST_F(GameCardTest, MoveSetsYAtOnceAndSlidesXInTheZValuesTime) {
  GameCardItem card(16, nullptr, &host_);
  // Shortens the real running time for the test; moveDuration() still gives the 301 ms that belong
  // to z = -1.
  card.setAnimationDuration(kQuickMoveMs);
  card.setPos(10, 20);
  card.setZValue(-1);
  card.ShowButtons(true);
  card.MoveTo(QPointF(10, 20), QPointF(300, -100));
  EXPECT_FALSE(card.detailsButton()->isVisible());
  // The new height applies before any frame: y jumps from 20 to -100 while x stays at 10. The
  // stored start takes the new height as well, so the frames change x alone.
  EXPECT_EQ(QPointF(10, -100), card.pos());
  EXPECT_EQ(QPointF(10, -100), card.moveStart());
  EXPECT_EQ(301, card.moveDuration());
  EXPECT_EQ(kQuickMoveMs, card.moveTimeLine()->duration());
  EXPECT_EQ(QTimeLine::Running, card.moveTimeLine()->state());
  // Steps are percentages of the way: 10 + (300 - 10) * 50 / 100 = 155. The time line needs the
  // event loop to advance, so these direct calls run undisturbed.
  card.animationStep(50);
  EXPECT_EQ(QPointF(155, -100), card.pos());
  card.animationStep(100);
  EXPECT_EQ(QPointF(300, -100), card.pos());
  // Puts the card back at the start, so that the final position has to come from the time line
  // itself and not from the step to 100 above.
  card.animationStep(0);
  ASSERT_TRUE(MoveEnds(card));
  EXPECT_EQ(QTimeLine::NotRunning, card.moveTimeLine()->state());
  EXPECT_EQ(QPointF(300, -100), card.pos());
}

// A second move during a running one snaps to the first one's end; its
// first frame then places the card at the new start.
TEST_F(GameCardTest, SecondMoveSnapsToThePreviousEnd) {
  GameCardItem card(16, nullptr, &host_);
  card.setAnimationDuration(kQuickMoveMs);
  card.setZValue(0);
  card.MoveTo(QPointF(0, 0), QPointF(100, 50));
  // The first move set y to 50 at once; 30 percent of the way from 0 to 100 gives x = 30.
  card.animationStep(30);
  const QPointF reached = card.pos();
  EXPECT_EQ(QPointF(30, 50), reached);
  QSignalSpy steps(card.moveTimeLine(), &QTimeLine::frameChanged);
  card.setZValue(-2);
  card.MoveTo(reached, QPointF(-200, 80));
  // x comes from the first move's end, 100, and y from the second move's target, 80. The start
  // handed to MoveTo() is kept apart as (30, 80) and takes effect with the first frame.
  EXPECT_EQ(QPointF(100, 80), card.pos());
  EXPECT_EQ(201, card.moveDuration());
  EXPECT_EQ(QPointF(30, 80), card.moveStart());
  card.animationStep(0);
  EXPECT_EQ(QPointF(30, 80), card.pos());
  ASSERT_TRUE(MoveEnds(card));
  EXPECT_EQ(QPointF(-200, 80), card.pos());
}

TEST_F(GameCardTest, BoundsAndShapeFollowTheZValue) {
  GameCardItem card(16, nullptr, &host_);
  EXPECT_EQ(QRectF(0, 0, 280, 389), card.boundingRect());
  card.setZValue(-2);
  EXPECT_EQ(QRectF(0, 0, 114, 275), card.boundingRect());
  EXPECT_TRUE(card.contains(QPointF(57, 137)));
  // The corner lies inside the bounding rectangle but outside the shape, so a press there misses
  // the card.
  EXPECT_FALSE(card.contains(QPointF(0.5, 0.5)));
  EXPECT_EQ(16, card.property("_id").toInt());
  // The "_id" property and gameId() share one value: writing the property changes which game the
  // card stands for.
  card.setProperty("_id", 33);
  EXPECT_EQ(33, card.gameId());
}

}  // namespace
