/*
 * Drives the about box through its buttons, keys, links and child widgets. Before each test the
 * fixture writes three addresses to the registry and sets the application version, and each test
 * then builds its own box, so whatever a box shows comes from values stored before its
 * construction. A test that needs another address must write it before it builds the box. The
 * controls are found by object name, which makes those names part of what the tests pin down.
 */
#include "cvgame30/about_widget.h"

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"

namespace {

// The three addresses set by the deployment, and the program's version.
class AboutWidgetTest : public testing::Test {
 protected:
  AboutWidgetTest() {
    Write(u"AboutSite", u"http://127.0.0.1:8001/download");
    // The ampersand and angle brackets check escaping: the address has to pass through the label's
    // HTML and still open unchanged.
    Write(u"ToolkitSite", u"http://127.0.0.1:8002/toolkit?a=1&b=<2>");
    Write(u"LicensePage", u"http://127.0.0.1:8003/licence");
    QCoreApplication::setApplicationVersion("3.1.4.159");
  }
  ~AboutWidgetTest() override {
    // The key is deleted by name through its parent. The result is dropped, so a failed delete
    // does not fail the test.
    base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
    (void)key.DeleteKey(u"Quillon.exe");
    // The version is global to the process and would otherwise carry over into later tests.
    QCoreApplication::setApplicationVersion(QString());
  }
  // Returns void because ASSERT_EQ needs that. A failed write is recorded and leaves only this
  // function; the caller carries on.
  static void Write(const char16_t* name, const char16_t* value) {
    base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(name, value));
  }
  static QLabel* Label(QWidget* box, const char* name) {
    return box->findChild<QLabel*>(name);
  }

  test::ModalDeadline deadline_;
};

TEST_F(AboutWidgetTest, BothButtonsAndEscapeCloseTheBoxWithZero) {
  for (const char* way : {"pushButton_close", "pushButton_ok", "escape"}) {
    SCOPED_TRACE(way);
    AboutWidget box(nullptr, Qt::WindowFlags());
    // Set up before exec(), which blocks until the box closes. The callback may capture locals by
    // reference because exec() returns within the same loop pass.
    test::WhenModal([&](QWidget* modal) {
      ASSERT_EQ(&box, modal);
      if (std::string(way) == "escape")
        test::PressKey(modal, Qt::Key_Escape);
      else
        EXPECT_TRUE(test::ClickButton(modal, way));
    });
    EXPECT_EQ(0, box.exec());
  }
}

TEST_F(AboutWidgetTest, EachLinkOpensItsAddressAndTheBoxStays) {
  const struct {
    const char* label;
    const char* address;
  } kCases[] = {
      {"label_2", "http://127.0.0.1:8001/download"},
      {"label_3", "http://127.0.0.1:8002/toolkit?a=1&b=<2>"},
      {"label_5", "http://127.0.0.1:8003/licence"},
  };
  AboutWidget box(nullptr, Qt::WindowFlags());
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    test::DesktopServicesRecorder recorder;
    QLabel* label = Label(&box, c.label);
    ASSERT_TRUE(label);
    // The link is the label's first word.
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier,
                      QPoint(6, label->height() / 2));
    ASSERT_EQ(1u, recorder.Lines().size());
    // substr(5) drops the five characters recorded ahead of the address. Comparing as QUrl ignores
    // differences in encoding, such as "<" against "%3C".
    EXPECT_EQ(QUrl(c.address),
              QUrl(QString::fromStdString(recorder.Lines()[0].substr(5))));
    EXPECT_TRUE(box.isVisible());
  }
}

TEST_F(AboutWidgetTest, TheTitleShowsTheRunningVersionAndTheLinksTheirTexts) {
  AboutWidget box(nullptr, Qt::WindowFlags());
  EXPECT_EQ("3.1.4.159", Label(&box, "label_ver")->text().toStdString());
  EXPECT_EQ(QString("关于Corvina下载器"), Label(&box, "label_title")->text());
  EXPECT_EQ(QString("Corvina下载器："), Label(&box, "label_7")->text());
  EXPECT_EQ(QString("感谢："), Label(&box, "label_4")->text());
  EXPECT_EQ(QString("关于"), box.windowTitle());
  // What a reader sees of the rich texts.
  const struct {
    const char* label;
    QString visible;
  } kLinks[] = {
      {"label_2", "http://127.0.0.1:8001/download"},
      {"label_3", QString("qt-project开源项目")},
      {"label_5", QString("许可。")},
  };
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.label);
    QLabel* label = Label(&box, link.label);
    // With this set, QLabel opens the link itself and needs no linkActivated handler.
    EXPECT_TRUE(label->openExternalLinks());
    EXPECT_TRUE(Qt::mightBeRichText(label->text()));
    // Parsing the HTML removes tags and decodes entities, leaving the text as drawn.
    QTextDocument document;
    document.setHtml(label->text());
    EXPECT_EQ(link.visible, document.toPlainText());
    // The colour has to be in the markup, since a QLabel otherwise draws links in the palette's
    // link colour.
    EXPECT_TRUE(label->text().contains("color:#ffffff"));
  }
  EXPECT_TRUE(Label(&box, "label_5")->text().contains("underline"));
}

// The site's link takes the rest of its line: a usual address shows whole
// (drawn down to 12 pixels when needed); one longer than the line keeps its
// start and end around an ellipsis (the tool tip and the link keep all of
// it) and never runs past the box.
TEST_F(AboutWidgetTest, TheSitesAddressShowsWholeOrElidedInTheMiddle) {
  // 29 + 120 + 14 = 163 characters. In a 310 pixel label that leaves under 2 pixels a character,
  // so it cannot fit even at the 12 pixel font.
  const std::string long_address =
      "http://127.0.0.1:57545/pages/" + std::string(120, 'p') + "/download.html";
  const struct {
    const char* name;
    std::string address;
    bool whole;
  } kCases[] = {
      {"a loopback page", "http://127.0.0.1:57545/pages/download.html", true},
      {"longer than the line", long_address, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's address before the box is built. The temporary strings live until the
    // end of this statement, so the pointer stays valid during the call.
    Write(u"AboutSite", QString::fromStdString(c.address).toStdU16String().c_str());
    AboutWidget box(nullptr, Qt::WindowFlags());
    QLabel* label = Label(&box, "label_2");
    QTextDocument document;
    document.setHtml(label->text());
    const QString shown = document.toPlainText();
    const QString address = QString::fromStdString(c.address);
    EXPECT_EQ(c.whole, shown == address) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("http://127.0.0.1")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".html")) << shown.toStdString();
    // Measured in the label's own font, which may have been reduced to fit.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
    EXPECT_GE(label->font().pixelSize(), 12);
    EXPECT_LE(label->font().pixelSize(), 15);
    EXPECT_LE(label->geometry().right(), box.width());
    EXPECT_EQ(address, label->toolTip());
    EXPECT_TRUE(label->text().contains(address.toHtmlEscaped()));
  }
}

TEST_F(AboutWidgetTest, TheFormHasItsGeometryFontsAndStack) {
  AboutWidget box(nullptr, Qt::WindowFlags());
  EXPECT_EQ("AboutWidget", box.objectName().toStdString());
  EXPECT_EQ(QSize(500, 206), box.size());
  // Equal minimum and maximum sizes keep the box from being resized.
  EXPECT_EQ(QSize(500, 206), box.minimumSize());
  EXPECT_EQ(QSize(500, 206), box.maximumSize());
  EXPECT_EQ(QSizePolicy::Fixed, box.sizePolicy().horizontalPolicy());
  EXPECT_EQ(QSizePolicy::Fixed, box.sizePolicy().verticalPolicy());
  EXPECT_EQ("QWidget#AboutWidget\n{\n\tbackground-color: #1c3a5c;\n}",
            box.styleSheet().toStdString());
  const struct {
    const char* name;
    QRect geometry;
  } kControls[] = {
      {"pushButton_close", {477, 0, 22, 22}}, {"label_2", {180, 70, 310, 21}},
      {"label_3", {180, 100, 141, 21}},       {"label_4", {130, 100, 41, 21}},
      {"label_5", {330, 100, 41, 21}},        {"pushButton_ok", {210, 150, 61, 29}},
      {"label_6", {0, 20, 500, 184}},         {"label_title", {10, 0, 161, 22}},
      {"label_ver", {170, 0, 161, 22}},
  };
  const QObjectList& stack = box.children();
  std::vector<std::string> order;
  // children() also holds objects that are not widgets; these have no place in the stacking order.
  for (QObject* child : stack)
    if (child->isWidgetType())
      order.push_back(child->objectName().toStdString());
  // label_6 covers nearly the whole box (y 20 to 203), so it must come first, at the bottom, or it
  // would lie over the links and the OK button.
  std::vector<std::string> expected;
  for (const char* name :
       {"label_6", "pushButton_close", "label_2", "label_3", "label_4", "label_5",
        "pushButton_ok", "label_title", "label_7", "label_ver"})
    expected.push_back(name);
  EXPECT_EQ(expected, order);  // children() lists bottom to top
  // The body line's name keeps its right edge beside the link and grows to
  // the left when its text is wider than the form's 91 pixels.
  QLabel* name = Label(&box, "label_7");
  // QRect::right() is x + width - 1, here 86 + 91 - 1 = 176, just short of the link's left edge at
  // 180.
  EXPECT_EQ(QRect(86, 70, 91, 21).right(), name->geometry().right());
  EXPECT_EQ(70, name->y());
  EXPECT_EQ(21, name->height());
  EXPECT_LE(name->x(), 86);
  EXPECT_GE(name->width(), name->fontMetrics().horizontalAdvance(name->text()));
  EXPECT_EQ(15, name->font().pixelSize());
  // label_7 is not in the table because its left edge depends on its text.
  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    auto* control = box.findChild<QWidget*>(c.name);
    ASSERT_TRUE(control);
    EXPECT_EQ(c.geometry, control->geometry());
    // The cast gives null for the push buttons, so fonts are checked on labels alone.
    if (qobject_cast<QLabel*>(control)) {
      // The site's address may be drawn smaller to fit its line.
      if (std::string(c.name) == "label_2")
        EXPECT_GE(control->font().pixelSize(), 12);
      else
        EXPECT_EQ(15, control->font().pixelSize());
      EXPECT_TRUE(control->font().bold());
    }
  }
}

}  // namespace
