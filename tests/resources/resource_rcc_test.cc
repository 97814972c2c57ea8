/*
 * Checks the compiled resource file against the lists and designs that describe its content. The
 * suite registers the file once, after which ":/" paths resolve through Qt in each test, and
 * unregisters it at the end. Entries() needs the game ids from Games(), so the game lists are read
 * before the resource list, and both are read anew at each call. Some tests walk the whole list,
 * while others look at fixed paths, pixels and texts.
 */
#include <QDomDocument>
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QResource>
#include <QSet>
#include <QTranslator>

#include "cvgame30/font_pixels.h"
#include "gtest/gtest.h"
#include "resources/artwork.h"
#include "resources/resource_list.h"

namespace {

class ResourceRccTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(QResource::registerResource(RESOURCE_RCC)); }
  static void TearDownTestSuite() { QResource::unregisterResource(RESOURCE_RCC); }

  static GameBook Games() {
    GameBook games;
    QString error;
    // The fatal ASSERT macros work only in functions returning void, so the helpers that return a
    // value use EXPECT. After a failure the test goes on with whatever was read.
    EXPECT_TRUE(ReadGameBook(LOCAL_GAME_LIST, CATALOGUE_GAME_LIST, &games, &error))
        << error.toStdString();
    return games;
  }
  static QVector<ResourceEntry> Entries() {
    QString error;
    const QVector<ResourceEntry> entries =
        ReadResourceList(RESOURCE_LIST, &error, Games().names.keys().toVector());
    EXPECT_FALSE(entries.isEmpty()) << error.toStdString();
    return entries;
  }
  // The result points into |entries|, so the caller must keep that vector alive and unchanged
  // while using it. Null means the path is not listed.
  static const ResourceEntry* Find(const QVector<ResourceEntry>& entries,
                                   const QString& path) {
    for (const ResourceEntry& entry : entries)
      if (entry.path == path)
        return &entry;
    return nullptr;
  }
};

TEST_F(ResourceRccTest, EveryListedResourceResolvesAndEveryImageHasItsSize) {
  for (const ResourceEntry& entry : Entries()) {
    SCOPED_TRACE(entry.path.toStdString());
    ASSERT_TRUE(QFile::exists(entry.path));
    // Only images carry a valid size; for other resources, existing is enough.
    if (entry.size.isValid()) {
      const QImage image(entry.path);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(entry.size, image.size());
    }
  }
}

// Every image of the list, drawn again from its design entry: the packed
// picture is that drawing, at the listed size, of more than one colour, and
// every label of it fits and is drawn by the CJK font.
TEST_F(ResourceRccTest, EveryImageIsDrawnFromItsDesign) {
  DesignTable design;
  QString error;
  ASSERT_TRUE(ReadDesignTable(DESIGN_TABLE, &design, &error)) << error.toStdString();
  const GameBook games = Games();
  const QSet<QString> labelled = {
      "primary", "secondary", "nav",      "outline", "link",     "hint",      "title",
      "badge",   "trial",     "category", "cover",   "no-cover", "tray-title"};
  QSet<QString> used;
  int images = 0;
  for (const ResourceEntry& entry : Entries()) {
    if (!entry.size.isValid())
      continue;
    SCOPED_TRACE(entry.path.toStdString());
    ++images;
    used.insert(entry.name);
    const Artwork artwork = DrawArtwork(entry, design, games);
    EXPECT_TRUE(artwork.faults.isEmpty()) << artwork.faults.join("; ").toStdString();
    ASSERT_FALSE(artwork.image.isNull());
    EXPECT_EQ(entry.size, artwork.image.size());
    // Both sides are brought to the same pixel format, because QImage counts images of different
    // formats as different even when they look alike.
    const QImage packed = QImage(entry.path).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(artwork.image.convertToFormat(QImage::Format_ARGB32), packed);
    QSet<QRgb> colours;
    // Both loops stop at the second colour, so the set never grows past two and the check for
    // exactly 2 below means "at least two colours".
    for (int y = 0; y < packed.height() && colours.size() < 2; ++y)
      for (int x = 0; x < packed.width() && colours.size() < 2; ++x)
        colours.insert(packed.pixel(x, y));
    EXPECT_EQ(2, colours.size()) << "one flat colour";
    // For a name without a design entry, value() gives a default one, whose kind is not in the
    // set; that case shows up as a fault of the drawing above.
    if (labelled.contains(design.value(entry.name).kind)) {
      EXPECT_FALSE(artwork.labels.isEmpty()) << "no label";
    }
  }
  EXPECT_GT(images, 100);
  // The loop above goes from the list to the design; this goes the other way and catches design
  // entries that no listed image uses.
  for (const QString& name : design.keys())
    EXPECT_TRUE(used.contains(name))
        << name.toStdString() << " is designed but not listed";
  // QFontInfo reports the font that was really matched, so a silent substitute for a missing font
  // shows up here.
  EXPECT_EQ("WenQuanYi Micro Hei", QFontInfo(QFont(kFontFace)).family().toStdString());
}

TEST_F(ResourceRccTest, AnImageWithoutADesignEntryOrWithALabelTooLongIsAFault) {
  DesignTable design;
  // The design knows only button_x. The entry first asks for button_y and gets a fault, then for
  // button_x and gets none, and at last keeps its name and 60x24 size while the text grows too
  // long to fit.
  design.insert("button_x_{n,h,p,d}", {"primary", "nhpd", QSize(), "登录"});
  ResourceEntry entry;
  entry.name = "button_y_{n,h,p,d}";
  entry.size = QSize(60, 24);
  entry.state = 'n';
  EXPECT_FALSE(DrawArtwork(entry, design, {}).faults.isEmpty());
  entry.name = "button_x_{n,h,p,d}";
  EXPECT_TRUE(DrawArtwork(entry, design, {}).faults.isEmpty());
  design["button_x_{n,h,p,d}"].text = "一个放不下的很长的标签";
  EXPECT_FALSE(DrawArtwork(entry, design, {}).faults.isEmpty());
}

TEST_F(ResourceRccTest, EveryGameOfTheLocalListAndTheDemoCatalogueHasItsCover) {
  const GameBook games = Games();
  EXPECT_GE(games.names.size(), 12);
  // The ids come from the game lists and not from the resource list, so a game added without a
  // cover fails here.
  for (int id : games.names.keys()) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(
        QImage(QString(":/game_icons/Resources/img/game_icons/game_icons_%1.png").arg(id))
            .isNull());
  }
}

TEST_F(ResourceRccTest, ThePathsTheProgramNamesAreListed) {
  const QVector<ResourceEntry> entries = Entries();
  for (const char* path : {
           ":/ico/Resources/img/ico/applogo128.ico",
           ":/img/Resources/img/appicon16.png",
           ":/img/Resources/img/cvgame_main_bkg.png",
           ":/game_icons/Resources/img/game_icons/game_icons_default.png",
           ":/img/Resources/img/gamecard_download_button_d.png",
           ":/cvgame30/Resources/qss/style.qss",
           ":/files/Resources/files/p2sp_game_list.xml",
           ":/translations/Resources/tanslations/qt_zh_CN.qm",
       }) {
    SCOPED_TRACE(path);
    EXPECT_NE(nullptr, Find(entries, path));
  }
}

TEST_F(ResourceRccTest, EachButtonStateHasItsOwnColour) {
  const QString base = ":/img/Resources/img/config_button_apply_%1.png";
  QVector<QRgb> colours;
  for (QChar state : QString("nhpd")) {
    const QImage image(base.arg(state));
    ASSERT_FALSE(image.isNull());
    // The sample is taken in the middle of the third row from the top. Each colour is compared
    // with those of the states before it, so all four have to differ in pairs.
    const QRgb colour = image.pixel(image.width() / 2, 2);
    EXPECT_FALSE(colours.contains(colour)) << state.toLatin1();
    colours.push_back(colour);
  }
}

TEST_F(ResourceRccTest, GamePicturesHoldTheCardAndTheIcon) {
  const QImage game(":/game_icons/Resources/img/game_icons/game_icons_1000.png");
  const QImage other(":/game_icons/Resources/img/game_icons/game_icons_1001.png");
  ASSERT_FALSE(game.isNull());
  // Column 10 lies left of the square that starts at column 245, so this compares the card part of
  // the two pictures.
  EXPECT_NE(game.pixel(10, 10), other.pixel(10, 10)) << "games are told apart";
  EXPECT_EQ(180, game.copy(245, 0, 180, 180).width());
  // 245 + 90 = 335 is the middle column of the 180 pixel square; the picture must not be fully
  // transparent there.
  EXPECT_NE(0, qAlpha(game.pixel(245 + 90, 10)));
}

TEST_F(ResourceRccTest, TheGameListStyleSheetAndTranslationsLoad) {
  QFile list(":/files/Resources/files/p2sp_game_list.xml");
  ASSERT_TRUE(list.open(QIODevice::ReadOnly | QIODevice::Text));
  QDomDocument document;
  ASSERT_TRUE(document.setContent(&list));
  EXPECT_EQ("games", document.documentElement().tagName());
  EXPECT_EQ("3", document.documentElement().firstChildElement().attribute("id"));

  QFile style(":/cvgame30/Resources/qss/style.qss");
  ASSERT_TRUE(style.open(QIODevice::ReadOnly));
  EXPECT_TRUE(style.readAll().contains("border-image"));

  // Qt's own texts in Chinese: the buttons of every dialog and the folder
  // dialog's labels.
  QTranslator translator;
  // The translator is asked directly and never installed, so the texts of the application and of
  // other tests stay as they are.
  ASSERT_TRUE(translator.load(":/translations/Resources/tanslations/qt_zh_CN.qm"));
  const struct {
    const char* context;
    const char* source;
    const char* chinese;
  } kTexts[] = {{"QPlatformTheme", "OK", "确定"},
                {"QPlatformTheme", "Cancel", "取消"},
                {"QFileDialog", "Look in:", "查找范围："},
                {"QFileDialog", "&Choose", "选择(&C)"},
                {"QLineEdit", "&Copy", "复制(&C)"}};
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text.source);
    // A text is looked up by context and source together, and the source must match exactly,
    // including the "&" of its shortcut key.
    EXPECT_EQ(QString::fromUtf8(text.chinese),
              translator.translate(text.context, text.source));
  }
}

}  // namespace
