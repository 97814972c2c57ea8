/*
 * Checks that an icon from DeferredFileIcon looks its file up when it is asked for sizes or a
 * pixmap, while a plain QIcon settles that when it is built. Both tests make the icon while the
 * resource file is still unregistered, then call Register() and query it.
 */
#include "cvgame30/deferred_file_icon.h"

#include <QImage>
#include <QPixmap>
#include <QResource>

#include "gtest/gtest.h"

namespace {

// The packed resource file of the program folder, under a root of its own.
const char kRoot[] = "/deferred_icon_test";
const char kIcon[] = ":/deferred_icon_test/img/Resources/img/appicon16.png";

class DeferredFileIconTest : public testing::Test {
 protected:
  void TearDown() override {
    // Unregisters only what Register() managed to add, so that each test starts without the
    // images.
    if (registered_)
      QResource::unregisterResource(QUILLON_PROGRAM_FOLDER "/resource.rcc", kRoot);
  }
  bool Register() {
    registered_ =
        QResource::registerResource(QUILLON_PROGRAM_FOLDER "/resource.rcc", kRoot);
    return registered_;
  }

  bool registered_ = false;
};

TEST_F(DeferredFileIconTest, ShowsAnImageRegisteredAfterTheIconWasMade) {
  const QIcon deferred = DeferredFileIcon(kIcon);
  const QIcon plain(kIcon);
  EXPECT_TRUE(deferred.availableSizes().isEmpty());
  EXPECT_TRUE(deferred.pixmap(16, 16).isNull());
  ASSERT_TRUE(Register());

  // Built from the same path before Register(), the plain icon stays empty; a new one below finds
  // the image.
  EXPECT_TRUE(plain.availableSizes().isEmpty());
  EXPECT_EQ(QList<QSize>{QSize(16, 16)}, deferred.availableSizes());
  const QImage image = deferred.pixmap(16, 16).toImage();
  EXPECT_EQ(QSize(16, 16), image.size());
  EXPECT_EQ(QIcon(kIcon).pixmap(16, 16).toImage(), image);
  EXPECT_EQ(QList<QSize>{QSize(16, 16)}, QIcon(deferred).availableSizes());
}

TEST_F(DeferredFileIconTest, AMissingFileGivesAnEmptyIcon) {
  const QIcon deferred = DeferredFileIcon(":/deferred_icon_test/missing.png");
  ASSERT_TRUE(Register());
  EXPECT_TRUE(deferred.availableSizes().isEmpty());
  EXPECT_TRUE(deferred.pixmap(16, 16).isNull());
}

}  // namespace
