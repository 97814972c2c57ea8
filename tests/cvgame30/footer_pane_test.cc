// The footer: its form before a root exists, and the counts and speeds it
// polls from the fake root on each P2SPInfoUpdated().
#include "cvgame30/footer_pane.h"

#include <QCoreApplication>
#include <QLabel>

#include "cvgame30/app_delegate.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"

namespace {

// A missing label is recorded as a failure and reads as an empty text, so the calling test goes on
// to its other checks instead of crashing on a null pointer.
QString LabelText(const QWidget& footer, const char* name) {
  const QLabel* label = footer.findChild<QLabel*>(name);
  EXPECT_NE(nullptr, label) << name;
  return label ? label->text() : QString();
}

// Units step by 1024: 1536 / 1024 gives 1.50 KB/s, and 1023 still shows as bytes. Digits are cut,
// not rounded: 2147483647 is just under 2 GB and shows 1.99. A negative speed reads as zero.
TEST(FooterSpeedTextTest, FormatsBytesPerSecond) {
  const struct {
    int bytes;
    const char* text;
  } kCases[] = {
      {0, "0 字节/s"},         {1023, "1023 字节/s"},     {1536, "1.50 KB/s"},
      {10 << 20, "10.0 MB/s"}, {2147483647, "1.99 GB/s"}, {-5, "0 字节/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(QString(c.text), FooterSpeedText(c.bytes));
  }
}

// With no root to poll, updateP2SPInfo() must leave the form's "0 MB/s" in place; a polled zero
// reads "0 字节/s" instead, which tells the two states apart.
TEST(FooterPaneTest, KeepsTheFormTextsBeforeARootExists) {
  QCoreApplication::setApplicationVersion("3.0.2.5");
  MainFooterWidget footer(nullptr);
  footer.updateP2SPInfo();
  EXPECT_EQ(QSize(1000, 37), footer.size());
  EXPECT_EQ(QString("Corvina下载器"), LabelText(footer, "label"));
  EXPECT_EQ("3.0.2.5", LabelText(footer, "label_ver"));
  EXPECT_EQ("0", LabelText(footer, "label_task_count"));
  EXPECT_EQ("0 MB/s", LabelText(footer, "label_download"));
  EXPECT_EQ("0 MB/s", LabelText(footer, "label_upload"));
  EXPECT_EQ(13, footer.findChild<QLabel*>("label")->font().pixelSize());
  // The application version belongs to the whole process, so it is cleared again for the tests
  // that follow.
  QCoreApplication::setApplicationVersion(QString());
  // The footer is still alive here and is destroyed after the application object, so its
  // destructor must not depend on that object.
  delete cvgameAppDelegate::instance();
}

TEST(FooterPaneTest, TheNameShowsWholeAndTheVersionClearsIt) {
  MainFooterWidget footer(nullptr);
  const QLabel* name = footer.findChild<QLabel*>("label");
  const QLabel* version = footer.findChild<QLabel*>("label_ver");
  ASSERT_TRUE(name && version);
  EXPECT_EQ(QRect(90, 10, 111, 20), version->geometry());
  const int name_width = name->fontMetrics().horizontalAdvance(name->text());
  EXPECT_GE(name->width(), name_width) << "the name is cut";
  // The two labels may overlap as rectangles; what must not overlap is their text. The version's
  // text starts at its x plus its indent, which has to lie beyond the end of the name's text.
  EXPECT_GT(version->x() + version->indent(), name->x() + name_width);
  delete cvgameAppDelegate::instance();
}

// Runs the footer against a fake root. The root exists only after Init(), and the footer is built
// after that.
class FooterPaneWithRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    footer_ = new MainFooterWidget(nullptr);
  }
  // Runs before the fixture's members are destroyed, so the footer goes while the fake application
  // and root still exist. When SetUp() stops early the pointer is still null and the delete does
  // nothing.
  void TearDown() override { delete footer_; }

  // The application object's once-a-second tick.
  void Tick() { fakes_.app()->rooTimerOut(); }

  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  MainFooterWidget* footer_ = nullptr;
};

TEST_F(FooterPaneWithRootTest, ShowsZeroWithoutDownloads) {
  Tick();
  EXPECT_EQ("0", LabelText(*footer_, "label_task_count"));
  EXPECT_EQ(QString("0 字节/s"), LabelText(*footer_, "label_download"));
  EXPECT_EQ(QString("0 字节/s"), LabelText(*footer_, "label_upload"));
}

// Completed downloads no longer count; stopped, waiting and running ones do.
TEST_F(FooterPaneWithRootTest, CountsUnfinishedDownloadsAndShowsTheSpeeds) {
  // The downloads get the ids 1 to 4 in this order, so three of the four count as unfinished.
  const p2sp::download_status kStatuses[] = {
      p2sp::download_stopped, p2sp::download_waiting, p2sp::download_downloading,
      p2sp::download_completed};
  p2sp::did did = 1;
  for (p2sp::download_status status : kStatuses) {
    p2sp::download download;
    download.did_ = did;
    download.gid_ = 100 + did;
    download.status_ = status;
    root_->SetDownload(download);
    ++did;
  }
  root_->SetTotalSpeed(1536, 10 << 20);
  Tick();
  EXPECT_EQ("3", LabelText(*footer_, "label_task_count"));
  EXPECT_EQ("1.50 KB/s", LabelText(*footer_, "label_download"));
  EXPECT_EQ("10.0 MB/s", LabelText(*footer_, "label_upload"));

  // Id 3 is the running download; the stopped and the waiting one remain, hence the count of 2.
  root_->RemoveDownload(3);
  root_->SetTotalSpeed(0, 0);
  Tick();
  EXPECT_EQ("2", LabelText(*footer_, "label_task_count"));
  EXPECT_EQ(QString("0 字节/s"), LabelText(*footer_, "label_download"));
}

}  // namespace
