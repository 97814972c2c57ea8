#include <QDomDocument>
#include <QFile>
#include <QImage>
#include <QResource>
#include <QTranslator>

#include "gtest/gtest.h"
#include "resources/resource_list.h"

namespace {

class ResourceRccTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(QResource::registerResource(RESOURCE_RCC)); }
  static void TearDownTestSuite() { QResource::unregisterResource(RESOURCE_RCC); }

  static QVector<ResourceEntry> Entries() {
    QString error;
    const QVector<ResourceEntry> entries = ReadResourceList(RESOURCE_LIST, &error);
    EXPECT_FALSE(entries.isEmpty()) << error.toStdString();
    return entries;
  }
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
    if (entry.size.isValid()) {
      const QImage image(entry.path);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(entry.size, image.size());
    }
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
    const QRgb colour = image.pixel(image.width() / 2, 2);
    EXPECT_FALSE(colours.contains(colour)) << state.toLatin1();
    colours.push_back(colour);
  }
}

TEST_F(ResourceRccTest, GamePicturesHoldTheCardAndTheIcon) {
  const QImage game(":/game_icons/Resources/img/game_icons/game_icons_1000.png");
  const QImage other(":/game_icons/Resources/img/game_icons/game_icons_1001.png");
  ASSERT_FALSE(game.isNull());
  EXPECT_NE(game.pixel(10, 10), other.pixel(10, 10)) << "games are told apart";
  EXPECT_EQ(180, game.copy(245, 0, 180, 180).width());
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

  QTranslator translator;
  ASSERT_TRUE(translator.load(":/translations/Resources/tanslations/qt_zh_CN.qm"));
  EXPECT_EQ(QString::fromUtf8("确定"), translator.translate("QDialogButtonBox", "OK"));
}

}  // namespace
