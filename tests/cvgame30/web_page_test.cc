// The web page panel: which links and addresses reach the desktop (only http
// and https), that a click never moves the panel off its page, and its look.
#include "cvgame30/web_page.h"

#include <string>
#include <vector>

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>

#include "gtest/gtest.h"
#include "tests/desktop_support/desktop_services_recorder.h"

namespace {

TEST(IsExternalWebLinkTest, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* url;
    bool external;
  } kCases[] = {
      {"http://127.0.0.1/a", true},
      {"https://example.test/b?c=d#e", true},
      {"HTTP://Example.test/", true},
      {"http:relative", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.test", false},
      {"custom-app://run?x=1", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://example.test/", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.external, IsExternalWebLink(QUrl(QString::fromUtf8(c.url))));
  }
}

// placeholder
TEST(OpenExternalWebLinkTest, HandsOnlyWebAddressesToTheDesktop) {
  test::DesktopServicesRecorder recorder;
  // Addresses of other schemes would be noted too, were they handed over.
  const char* const kOtherSchemes[] = {"custom-app", "mailto", "javascript", "data",
                                       "ftp"};
  for (const char* scheme : kOtherSchemes)
    QDesktopServices::setUrlHandler(scheme, &recorder, "openUrl");
  const struct {
    const char* url;
    bool opened;
  } kCases[] = {
      {"https://127.0.0.1:9/pay", true},
      {"http://127.0.0.1:9/register", true},
      {"file:///etc/passwd", false},
      {"custom-app://run?x=1", false},
      {"mailto:someone@example.test", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://127.0.0.1/", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // The recorder gathers lines over the whole loop, so each case is judged by what it adds: one
    // line when opened, none when refused.
    const size_t before = recorder.Lines().size();
    const QUrl url(QString::fromUtf8(c.url));
    EXPECT_EQ(c.opened, OpenExternalWebLink(url));
    const std::vector<std::string> lines = recorder.Lines();
    ASSERT_EQ(before + (c.opened ? 1 : 0), lines.size());
    if (c.opened) {
      EXPECT_EQ("open " + url.toString().toStdString(), lines.back());
    }
  }
  // The handlers point to the local recorder and have to be removed before it is destroyed.
  for (const char* scheme : kOtherSchemes)
    QDesktopServices::unsetUrlHandler(scheme);
}

// The debug lines written while it lives.
class DebugLines {
 public:
  // Qt takes a plain function as message handler, so the lambda cannot capture this object and
  // reaches the list through a static pointer. That allows one living instance at a time. The
  // pointer is set before the handler is installed, as a message may come at once.
  DebugLines() {
    lines_ = &lines;
    previous_ = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) {
          lines_->push_back(text.toStdString());
        });
  }
  ~DebugLines() {
    // The former handler returns first; clearing the pointer before that would leave a moment in
    // which a message is written through null.
    qInstallMessageHandler(previous_);
    lines_ = nullptr;
  }
  bool Contains(const std::string& part) const {
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos)
        return true;
    }
    return false;
  }
  std::vector<std::string> lines;

 private:
  static std::vector<std::string>* lines_;
  QtMessageHandler previous_;
};
std::vector<std::string>* DebugLines::lines_ = nullptr;

class WebPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Schemes the recorder does not take by itself: if the panel handed them
    // out, they would be recorded too.
    for (const char* scheme : kExtraSchemes)
      QDesktopServices::setUrlHandler(scheme, &recorder_, "openUrl");
    QSignalSpy loaded(&view_, &QWebView::loadFinished);
    view_.setHtml(
        "<html><body>"
        "<a id='http' href='http://127.0.0.1:9/http'>http</a>"
        "<a id='https' href='https://127.0.0.1:9/https'>https</a>"
        "<a id='same' href='/same-site'>same site</a>"
        "<a id='file' href='file:///etc/passwd'>file</a>"
        "<a id='mailto' href='mailto:someone@example.test'>mail</a>"
        "<a id='custom' href='custom-app://run?x=1'>custom</a>"
        "</body></html>",
        QUrl(kPage));
    ASSERT_TRUE(loaded.wait(10000) || loaded.count() > 0);
  }
  // This runs before the members are destroyed, so no handler is left pointing to a dead
  // recorder_.
  void TearDown() override {
    for (const char* scheme : kExtraSchemes)
      QDesktopServices::unsetUrlHandler(scheme);
  }

  // The click is made by a script in the page, so it depends on JavaScript being enabled in the
  // panel.
  void ClickLink(const char* id) {
    view_.page()->mainFrame()->evaluateJavaScript(
        QString("document.getElementById('%1').click();").arg(id));
    QCoreApplication::processEvents();
  }

  static constexpr const char* kExtraSchemes[] = {"mailto", "custom-app"};
  static constexpr char kPage[] = "http://127.0.0.1:9/page";
  test::DesktopServicesRecorder recorder_;
  cvGameWebPage view_{nullptr};
};

TEST_F(WebPageTest, OnlyWebLinksReachTheDesktopAndThePageStays) {
  const struct {
    const char* id;
    const char* opened;  // null: nothing
    const char* scheme;
  } kCases[] = {
      {"http", "open http://127.0.0.1:9/http", "http"},
      {"https", "open https://127.0.0.1:9/https", "https"},
      {"same", "open http://127.0.0.1:9/same-site", "http"},
      {"file", nullptr, "file"},
      {"mailto", nullptr, "mailto"},
      {"custom", nullptr, "custom-app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    DebugLines debug;
    QSignalSpy clicks(&view_, &QWebView::linkClicked);
    const size_t before = recorder_.Lines().size();
    ClickLink(c.id);
    // Refused links are expected to give the signal as well: the click is always delegated, and
    // the scheme is judged only afterwards.
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks.count() == 1; }));
    const std::vector<std::string> lines = recorder_.Lines();
    const std::vector<std::string> opened(lines.begin() + before, lines.end());
    if (c.opened) {
      EXPECT_EQ(std::vector<std::string>{c.opened}, opened);
    } else {
      EXPECT_TRUE(opened.empty());
      // A refused link leaves a debug line with its scheme in quotes, so the test can tell a
      // refusal from a click that was lost.
      EXPECT_TRUE(debug.Contains(std::string("\"") + c.scheme + "\""));
    }
    EXPECT_EQ(QUrl(kPage), view_.page()->mainFrame()->url());
    // The address alone would not show that the content was replaced, so an element of the first
    // page is looked up too.
    EXPECT_FALSE(view_.page()->mainFrame()->findFirstElement("#custom").isNull());
  }
}

TEST_F(WebPageTest, IsTransparentWithoutContextMenuAndRunsScripts) {
  EXPECT_EQ(Qt::NoContextMenu, view_.contextMenuPolicy());
  EXPECT_EQ("QWebView{background: transparent;border:0px;}", view_.styleSheet());
  EXPECT_EQ(QColor(Qt::transparent), view_.page()->palette().color(QPalette::Base));
  // This policy makes the page emit linkClicked instead of following a link, on which the test of
  // the clicks above relies.
  EXPECT_EQ(QWebPage::DelegateAllLinks, view_.page()->linkDelegationPolicy());
  // These are the settings shared by all pages of the process, not those of this panel alone.
  QWebSettings* settings = QWebSettings::globalSettings();
  EXPECT_TRUE(settings->testAttribute(QWebSettings::JavascriptEnabled));
  EXPECT_TRUE(settings->testAttribute(QWebSettings::PluginsEnabled));
  EXPECT_EQ(QVariant(3), view_.page()->mainFrame()->evaluateJavaScript("1 + 2"));
}

TEST_F(WebPageTest, LoadSlotsHideAndShowThePanel) {
  view_.show();
  // The slots are called directly, without a real load. Progress, here 50, must not bring the
  // hidden panel back; only the end of the load does.
  view_.WebLoadStart();
  EXPECT_FALSE(view_.isVisible());
  view_.WebloadProgress(50);
  EXPECT_FALSE(view_.isVisible());
  view_.WebloadFinished();
  EXPECT_TRUE(view_.isVisible());
}

}  // namespace
