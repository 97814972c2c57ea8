// The details window inside the application object with the scripted root:
// its form, which requests load a page (another game's, or a failed page
// again), the load's deadline, redirects judged by their final answer, the
// window's place over the main window, the closing rules (unknown game,
// Esc), the download button's state and click, the panel's link rule on a
// details page, and hostile details addresses.
#include "cvgame30/details_window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/main_window.h"
#include "cvgame30/web_page.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/support/closed_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

TEST(DetailsPageUrlTest, TakesTheUtf8TextWhateverItsScheme) {
  const struct {
    const char* info;
    const char* url;
  } kCases[] = {
      {"http://127.0.0.1/game/1.html", "http://127.0.0.1/game/1.html"},
      {"file:///tmp/game.html", "file:///tmp/game.html"},
      {"custom-app://run?x=1", "custom-app://run?x=1"},
      {"http://127.0.0.1/游戏", "http://127.0.0.1/游戏"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(QUrl(QString(c.url)), DetailsPageUrl(c.info));
  }
}

class DetailsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    start_page_ = WritePage("start", "");
    const std::string start = start_page_.toString().toStdString();
    fakes_.services().deployment_values = [start] {
      DeploymentValues values = DefaultDeploymentValues();
      values.details_page = start;
      return values;
    };
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    window_ = fakes_.app()->getGameInfoDetailsWidget();
    ASSERT_NE(nullptr, window_);
    web_ = window_->webPage();
    frame_ = web_->page()->mainFrame();
    // The start page is in before the test counts loads.
    ASSERT_TRUE(WaitForElement("start"));
    started_.reset(new QSignalSpy(web_, &QWebView::loadStarted));
  }

  // A file page whose body holds an element with id |id| and |body|.
  QUrl WritePage(const std::string& id, const std::string& body) {
    const std::string path = fakes_.folder().Child("pages/" + id + ".html");
    EXPECT_TRUE(test::WriteFileMakingFolders(
        path, "<html><body><p id='" + id + "'>" + id + "</p>" + body + "</body></html>"));
    return QUrl::fromLocalFile(QString::fromStdString(path));
  }

  // A game the root holds, not installed, whose details page is |page|.
  void AddGame(p2sp::gid gid, const char* name, const std::string& page) {
    p2sp::game game;
    game.gid_ = gid;
    game.name_ = base::UTF8ToUTF16(name);
    game.details_info_ = page;
    root_->SetGame(game);
  }

  bool WaitForElement(const char* id) {
    return QTest::qWaitFor(
        [&] { return !frame_->findFirstElement(QString("#") + id).isNull(); }, 10000);
  }

  // Until the window's page has loaded (or failed).
  bool WaitForPage() {
    return QTest::qWaitFor(
        [&] {
          return window_->pageState() != GameInfoDetailsWidget::PageState::kLoading;
        },
        10000);
  }

  QString Title() const { return window_->findChild<QLabel*>("label_title")->text(); }
  QPushButton* Download() const {
    return window_->findChild<QPushButton*>("pushButton_download");
  }

  test::AppWithFakes fakes_;
  QUrl start_page_;
  test::FakeRoot* root_ = nullptr;
  GameInfoDetailsWidget* window_ = nullptr;
  cvGameWebPage* web_ = nullptr;
  QWebFrame* frame_ = nullptr;
  std::unique_ptr<QSignalSpy> started_;
};

TEST_F(DetailsWindowTest, BuildsTheFormOverTheStartPage) {
  EXPECT_EQ(start_page_, frame_->url());
  EXPECT_EQ(-1, window_->game_id());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(QSize(740, 500), window_->size());
  EXPECT_EQ(QSize(740, 500), window_->minimumSize());
  EXPECT_EQ(QSize(740, 500), window_->maximumSize());
  EXPECT_EQ("GameInfoDetailsWidget", window_->objectName());
  EXPECT_EQ(QString("游戏简介"), window_->windowTitle());
  EXPECT_EQ(Qt::ApplicationModal, window_->windowModality());
  EXPECT_TRUE(window_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ("QWidget#GameInfoDetailsWidget\n{\n\tbackground-color: #1c3a5c;\n}",
            window_->styleSheet());

  QLabel* title = window_->findChild<QLabel*>("label_title");
  EXPECT_EQ(QRect(10, 4, 351, 22), title->geometry());
  EXPECT_EQ(QString("提示"), title->text());
  EXPECT_EQ(15, title->font().pixelSize());
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ("color: rgb(255, 255, 255);", title->styleSheet());

  QPushButton* close = window_->findChild<QPushButton*>("pushButton_close");
  EXPECT_EQ(QRect(715, 4, 22, 22), close->geometry());
  EXPECT_EQ(
      "QPushButton#pushButton_close {\n"
      "border-image:url(:/img/Resources/img/message_title_button_close_n.png);\n}\n\n"
      "QPushButton#pushButton_close:hover{\n"
      "border-image:url(:/img/Resources/img/message_title_button_close_h.png);\n}\n\n"
      "QPushButton#pushButton_close:pressed{\n"
      "border-image:url(:/img/Resources/img/message_title_button_close_n.png);\n}\n\n"
      "QPushButton#pushButton_close:!enabled{\n"
      "border-image:url(:/img/Resources/img/message_title_button_close_n.png);\n}\n\n",
      close->styleSheet());
  EXPECT_EQ(QRect(550, 370, 148, 70), Download()->geometry());
  EXPECT_EQ(
      "QPushButton#pushButton_download {\n"
      "border-image:url(:/img/Resources/img/"
      "gameinfodetails_button_download_n.png);\n}\n\n"
      "QPushButton#pushButton_download:hover{\n"
      "border-image:url(:/img/Resources/img/"
      "gameinfodetails_button_download_h.png);\n}\n\n"
      "QPushButton#pushButton_download:pressed{\n"
      "border-image:url(:/img/Resources/img/"
      "gameinfodetails_button_download_p.png);\n}\n\n"
      "QPushButton#pushButton_download:!enabled{\n"
      "border-image:url(:/img/Resources/img/"
      "gameinfodetails_button_download_d.png);\n}\n\n",
      Download()->styleSheet());
  EXPECT_TRUE(Download()->text().isEmpty());

  EXPECT_EQ(QRect(0, 30, 740, 470), web_->geometry());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, frame_->scrollBarPolicy(Qt::Vertical));
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, frame_->scrollBarPolicy(Qt::Horizontal));
  EXPECT_TRUE(web_->settings()->testAttribute(QWebSettings::JavascriptEnabled));
  EXPECT_TRUE(web_->settings()->testAttribute(QWebSettings::PluginsEnabled));
  EXPECT_FALSE(web_->acceptDrops());
  // The download button lies over the page.
  const QObjectList& children = window_->children();
  EXPECT_GT(children.indexOf(Download()), children.indexOf(web_));
  EXPECT_EQ(Download(), window_->childAt(600, 400));
}

TEST_F(DetailsWindowTest, LoadsAPageOnlyForAnotherGame) {
  AddGame(1, "甲游戏", WritePage("g1", "").toString().toStdString());
  AddGame(2, "乙游戏", WritePage("g2", "").toString().toStdString());

  fakes_.app()->ShowGameDetails(1);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(QString("甲游戏"), Title());
  ASSERT_TRUE(WaitForElement("g1"));
  EXPECT_EQ(1, started_->count());

  window_->close();
  fakes_.app()->ShowGameDetails(1);
  EXPECT_TRUE(window_->isVisible());
  fakes_.app()->ShowGameDetails(2);
  EXPECT_EQ(QString("乙游戏"), Title());
  ASSERT_TRUE(WaitForElement("g2"));
  // The second request for game 1 loaded nothing.
  EXPECT_EQ(2, started_->count());
  EXPECT_EQ(2, window_->game_id());
}

TEST_F(DetailsWindowTest, AnUnknownGameClosesAndTheFirstOneThenReloads) {
  AddGame(1, "甲游戏", WritePage("g1", "").toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(WaitForElement("g1"));

  window_->ShowGameInfo(99);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(99, window_->game_id());
  EXPECT_EQ(1, started_->count());

  ASSERT_TRUE(frame_->evaluateJavaScript("document.getElementById('g1').id = 'seen'; 1")
                  .isValid());
  window_->ShowGameInfo(1);
  EXPECT_TRUE(window_->isVisible());
  ASSERT_TRUE(WaitForElement("g1"));
  EXPECT_EQ(2, started_->count());
}

TEST_F(DetailsWindowTest, TakesThePageFromThePerGameValue) {
  // The catalogue leaves DetailsInfo empty; value 31 (the local game list)
  // fills it.
  const p2sp::gid kGid = 4711;
  p2sp::set_game_value(kGid, p2sp::k_game_details_info,
                       WritePage("value31", "").toString().toStdString());
  p2sp::game game;
  game.gid_ = kGid;
  game.name_ = u"value 31";
  p2sp::fill_game_info(&game);
  root_->SetGame(game);
  window_->ShowGameInfo(kGid);
  EXPECT_TRUE(WaitForElement("value31"));
  p2sp::set_game_value(kGid, p2sp::k_game_details_info, "");
}

TEST_F(DetailsWindowTest, EscapeClosesTheWindow) {
  AddGame(1, "甲游戏", start_page_.toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(window_->isVisible());
  QTest::keyRelease(window_, Qt::Key_A);
  EXPECT_TRUE(window_->isVisible());
  QTest::keyRelease(window_, Qt::Key_Escape);
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(DetailsWindowTest, EscapeInThePageClosesTheWindow) {
  AddGame(1, "甲游戏", start_page_.toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(window_->isVisible());
  QTest::keyRelease(web_, Qt::Key_Escape);
  EXPECT_FALSE(window_->isVisible());
}

// Names from the catalogue: the title shows them as they are (markup as
// text), in the form's place.
TEST_F(DetailsWindowTest, HostileNamesKeepTheTitleInPlace) {
  const struct {
    const char* label;
    base::string16 name;
  } kCases[] = {
      {"empty", u""},
      {"very long", base::string16(10000, u'长')},
      {"controls", u"\u0001\n\t\u007f\u202e名"},
      {"markup", u"<b>粗</b><img src='file:///etc/passwd'>"},
  };
  p2sp::gid gid = 200;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    p2sp::game game;
    game.gid_ = ++gid;
    game.name_ = c.name;
    game.details_info_ = start_page_.toString().toStdString();
    root_->SetGame(game);
    window_->ShowGameInfo(gid);
    EXPECT_TRUE(window_->isVisible());
    QLabel* title = window_->findChild<QLabel*>("label_title");
    EXPECT_EQ(QString::fromStdU16String(c.name), title->text());
    EXPECT_EQ(Qt::PlainText, title->textFormat());
    EXPECT_EQ(QRect(10, 4, 351, 22), title->geometry());
    EXPECT_EQ(QSize(740, 500), window_->size());
  }
}

TEST_F(DetailsWindowTest, TheCloseButtonClosesTheWindow) {
  AddGame(1, "甲游戏", start_page_.toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(window_->isVisible());
  window_->findChild<QPushButton*>("pushButton_close")->click();
  EXPECT_FALSE(window_->isVisible());
}

// The rule's cases, the window's answer without a root among them:
// GameDownloadEnabledTest.
TEST_F(DetailsWindowTest, DownloadButtonFollowsTheGameWithinATick) {
  AddGame(1, "甲游戏", start_page_.toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(WaitForPage());
  fakes_.app()->rooTimerOut();
  EXPECT_TRUE(Download()->isEnabled());

  p2sp::download download;
  download.did_ = 7;
  download.gid_ = 1;
  download.status_ = p2sp::download_downloading;
  root_->SetDownload(download);
  EXPECT_TRUE(Download()->isEnabled());
  fakes_.app()->rooTimerOut();
  EXPECT_FALSE(Download()->isEnabled());

  download.status_ = p2sp::download_completed;
  root_->SetDownload(download);
  p2sp::game game;
  ASSERT_TRUE(root_->get_game(1, &game));
  game.local_state_ = p2sp::local_playable;
  root_->SetGame(game);
  fakes_.app()->rooTimerOut();
  EXPECT_FALSE(Download()->isEnabled());
}

TEST_F(DetailsWindowTest, DownloadClickDownloadsAndFliesTheIcon) {
  AddGame(3, "丙游戏", start_page_.toString().toStdString());
  root_->SetAddTaskAnswer(3, 5, p2sp::p2sp_err_ok);
  window_->ShowGameInfo(3);
  ASSERT_TRUE(WaitForPage());
  const size_t before = root_->lines().Lines().size();
  const QPoint click = Download()->mapToGlobal(Download()->rect().center());
  QCursor::setPos(click);
  ASSERT_EQ(click, QCursor::pos());
  Download()->click();
  const std::vector<std::string> lines = root_->lines().Lines();
  ASSERT_LT(before, lines.size());
  EXPECT_EQ("add_task 3 0", lines[before]);
  EXPECT_TRUE(window_->isVisible());
  // The icon flies from the click over the details window, which lies over
  // the main window, to the my-games tab outside it: drawn over the main
  // window, the details window would hide it; drawn in the details window,
  // that window's edge would cut it. It is a window of its own, over both.
  cvgame30* main = fakes_.app()->getMainWindow();
  EXPECT_EQ(nullptr, main->findChild<GameInstallAnimatingWidget*>());
  EXPECT_EQ(nullptr, window_->findChild<GameInstallAnimatingWidget*>());
  GameInstallAnimatingWidget* flying = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* icon = qobject_cast<GameInstallAnimatingWidget*>(top))
      flying = icon;
  }
  ASSERT_NE(nullptr, flying);
  EXPECT_TRUE(flying->isWindow());
  EXPECT_FALSE(flying->isHidden());
  EXPECT_EQ(click, flying->mapToGlobal(QPoint(0, 0)));
  // At the end of its flight it rests whole over the tab, outside the
  // details window.
  const QPoint tab = main->mygameButtonGlobalPos();
  EXPECT_FALSE(window_->frameGeometry().contains(tab));
  flying->animationGroup()->pause();
  flying->animationGroup()->setCurrentTime(flying->animationGroup()->duration() - 1);
  EXPECT_FALSE(flying->isHidden());
  EXPECT_LT((flying->mapToGlobal(QPoint(0, 0)) - tab).manhattanLength(), 8)
      << flying->mapToGlobal(QPoint(0, 0)).x() << ","
      << flying->mapToGlobal(QPoint(0, 0)).y();
  EXPECT_GT(flying->width(), 0);
  // Nothing but its own outline (its window's shape) bounds what it shows.
  ASSERT_FALSE(flying->mask().isEmpty());
  const QRegion outline = QRegion(flying->rect()).intersected(flying->mask());
  EXPECT_FALSE(outline.isEmpty());
  EXPECT_EQ(outline, flying->visibleRegion().intersected(outline));
}

TEST_F(DetailsWindowTest, LinksOfThePageFollowThePanelsRule) {
  test::DesktopServicesRecorder recorder;
  const QUrl page = WritePage("links",
                              "<a id='web' href='http://127.0.0.1:9/more'>web</a>"
                              "<a id='file' href='file:///etc/passwd'>file</a>");
  AddGame(1, "甲游戏", page.toString().toStdString());
  window_->ShowGameInfo(1);
  ASSERT_TRUE(WaitForElement("links"));
  QSignalSpy clicks(web_, &QWebView::linkClicked);
  for (const char* id : {"file", "web"})
    frame_->evaluateJavaScript(QString("document.getElementById('%1').click();").arg(id));
  ASSERT_TRUE(QTest::qWaitFor([&] { return clicks.count() == 2; }));
  EXPECT_EQ(std::vector<std::string>{"open http://127.0.0.1:9/more"}, recorder.Lines());
  EXPECT_EQ(page, frame_->url());
}

// Holds the answers of a page server until Release() (or its end). The
// handlers share its state, so a request still held when it goes is safe.
class HeldAnswers {
 public:
  ~HeldAnswers() { Release(); }
  // A handler that answers |id|'s page once released.
  test::HttpTestServer::Handler Page(const std::string& id) {
    std::shared_ptr<State> state = state_;
    return [state, id](const test::HttpRequest&) {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->held;
        state->released_signal.wait(lock, [&] { return state->released; });
      }
      return test::HttpResponse::Ok("<html><body><p id='" + id + "'>" + id +
                                    "</p></body></html>")
          .AddHeader("Content-Type", "text/html; charset=utf-8");
    };
  }
  int held() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->released_signal.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released_signal;
    int held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// With a slow page server, another game's details never show over the
// previous game's page: the title names the new game, the panel is cleared
// and says it loads, the download button waits; the new page shows once it
// has loaded (a page asked for in between never shows), and a page that
// fails (an HTTP error, no server) is reported in its place.
TEST_F(DetailsWindowTest, ShowsTheNamedGamesPageOnlyOnceItLoaded) {
  test::HttpTestServer server;
  HeldAnswers held;
  server.SetRoute("/g1.html",
                  test::HttpResponse::Ok("<html><body><p id='g1'>g1</p></body></html>")
                      .AddHeader("Content-Type", "text/html; charset=utf-8"));
  server.SetHandler("/g2.html", held.Page("g2"));
  server.SetHandler("/g3.html", held.Page("g3"));
  server.SetRoute("/missing.html", test::HttpResponse::Status(404, "<p id='nf'>404</p>"));
  AddGame(1, "甲游戏", server.Url("/g1.html"));
  AddGame(2, "乙游戏", server.Url("/g2.html"));
  AddGame(3, "丙游戏", server.Url("/g3.html"));
  AddGame(4, "丁游戏", server.Url("/missing.html"));
  AddGame(5, "戊游戏",
          "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/");
  QLabel* state = window_->findChild<QLabel*>("label_page_state");
  ASSERT_NE(nullptr, state);

  window_->ShowGameInfo(1);
  ASSERT_TRUE(WaitForPage());
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kLoaded, window_->pageState());
  EXPECT_TRUE(web_->isVisible());
  EXPECT_FALSE(state->isVisible());
  EXPECT_FALSE(frame_->findFirstElement("#g1").isNull());
  fakes_.app()->rooTimerOut();
  EXPECT_TRUE(Download()->isEnabled());

  const struct {
    p2sp::gid gid;
    const char* title;
  } kHeld[] = {{2, "乙游戏"}, {3, "丙游戏"}};
  for (const auto& c : kHeld) {
    SCOPED_TRACE(c.title);
    window_->ShowGameInfo(c.gid);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(QString(c.title), Title());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return held.held() == static_cast<int>(c.gid) - 1; }, 10000));
    fakes_.app()->rooTimerOut();
    EXPECT_EQ(GameInfoDetailsWidget::PageState::kLoading, window_->pageState());
    EXPECT_FALSE(web_->isVisible());
    EXPECT_TRUE(state->isVisible());
    EXPECT_EQ(QString("正在载入游戏简介..."), state->text());
    EXPECT_FALSE(Download()->isEnabled());
  }
  held.Release();
  ASSERT_TRUE(WaitForPage());
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kLoaded, window_->pageState());
  EXPECT_TRUE(web_->isVisible());
  EXPECT_FALSE(frame_->findFirstElement("#g3").isNull());
  EXPECT_TRUE(frame_->findFirstElement("#g2").isNull());
  EXPECT_TRUE(Download()->isEnabled());

  const struct {
    p2sp::gid gid;
    const char* how;
  } kFailures[] = {{4, "HTTP error"}, {5, "no server"}};
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.how);
    window_->ShowGameInfo(c.gid);
    ASSERT_TRUE(WaitForPage());
    EXPECT_EQ(GameInfoDetailsWidget::PageState::kFailed, window_->pageState());
    EXPECT_FALSE(web_->isVisible());
    EXPECT_TRUE(state->isVisible());
    EXPECT_EQ(QString("游戏简介载入失败，请稍后再试。"), state->text());
    EXPECT_TRUE(Download()->isEnabled());
  }
}

// A page server that accepts and never answers: the load is given up at its
// deadline, and the window says so.
TEST_F(DetailsWindowTest, AHungPageServerGivesUpAtTheLoadsDeadline) {
  test::HttpTestServer server;
  HeldAnswers held;
  server.SetHandler("/hung.html", held.Page("hung"));
  AddGame(1, "甲游戏", server.Url("/hung.html"));
  window_->setPageLoadDeadline(std::chrono::milliseconds(300));
  window_->ShowGameInfo(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.held() == 1; }, 10000));
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kLoading, window_->pageState());
  ASSERT_TRUE(WaitForPage());
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kFailed, window_->pageState());
  QLabel* state = window_->findChild<QLabel*>("label_page_state");
  EXPECT_TRUE(state->isVisible());
  EXPECT_EQ(QString("游戏简介载入失败，请稍后再试。"), state->text());
  EXPECT_FALSE(web_->isVisible());
  fakes_.app()->rooTimerOut();
  EXPECT_TRUE(Download()->isEnabled());
  // The answer that comes after all does not show the page.
  held.Release();
  QTest::qWait(0);
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kFailed, window_->pageState());
}

// A page that failed is loaded again when the same game's details are asked
// for again; one that loaded is not.
TEST_F(DetailsWindowTest, AFailedPageLoadsAgainWhenTheSameGameOpensAgain) {
  test::HttpTestServer server;
  std::atomic<int> asked{0};
  server.SetHandler("/flaky.html", [&asked](const test::HttpRequest&) {
    if (asked.fetch_add(1) == 0)
      return test::HttpResponse::Status(503, "busy");
    return test::HttpResponse::Ok("<html><body><p id='flaky'>flaky</p></body></html>")
        .AddHeader("Content-Type", "text/html; charset=utf-8");
  });
  AddGame(1, "甲游戏", server.Url("/flaky.html"));
  window_->ShowGameInfo(1);
  ASSERT_TRUE(WaitForPage());
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kFailed, window_->pageState());
  window_->close();

  window_->ShowGameInfo(1);
  EXPECT_TRUE(window_->isVisible());
  ASSERT_TRUE(WaitForPage());
  EXPECT_EQ(GameInfoDetailsWidget::PageState::kLoaded, window_->pageState());
  EXPECT_FALSE(frame_->findFirstElement("#flaky").isNull());
  EXPECT_EQ(2, started_->count());

  window_->close();
  window_->ShowGameInfo(1);
  QTest::qWait(0);
  EXPECT_EQ(2, started_->count());
  EXPECT_EQ(2, asked.load());
}

// A redirect's page is the one its final answer brings: an error there is a
// failure, whatever the redirect's own status.
TEST_F(DetailsWindowTest, ARedirectIsJudgedByItsFinalAnswer) {
  test::HttpTestServer server;
  server.SetRoute("/missing.html", test::HttpResponse::Status(404, "<p id='nf'>404</p>"));
  server.SetRoute(
      "/page.html",
      test::HttpResponse::Ok("<html><body><p id='moved'>moved</p></body></html>")
          .AddHeader("Content-Type", "text/html; charset=utf-8"));
  server.SetRoute("/to-missing",
                  test::HttpResponse::Redirect(server.Url("/missing.html")));
  server.SetRoute("/twice-to-missing", test::HttpResponse::Redirect("/to-missing", 301));
  server.SetRoute("/to-page", test::HttpResponse::Redirect("/page.html", 301));
  const struct {
    const char* path;
    GameInfoDetailsWidget::PageState state;
  } kCases[] = {
      {"/to-missing", GameInfoDetailsWidget::PageState::kFailed},
      {"/twice-to-missing", GameInfoDetailsWidget::PageState::kFailed},
      {"/to-page", GameInfoDetailsWidget::PageState::kLoaded},
  };
  p2sp::gid gid = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    AddGame(++gid, c.path, server.Url(c.path));
    window_->ShowGameInfo(gid);
    ASSERT_TRUE(WaitForPage());
    EXPECT_EQ(c.state, window_->pageState());
    EXPECT_EQ(c.state == GameInfoDetailsWidget::PageState::kLoaded, web_->isVisible());
  }
  EXPECT_FALSE(frame_->findFirstElement("#moved").isNull());
}

// The window opens centred over the main window, kept on the screen; over
// the screen's middle while the main window is hidden.
TEST_F(DetailsWindowTest, OpensCentredOverTheMainWindow) {
  AddGame(1, "甲游戏", start_page_.toString().toStdString());
  AddGame(2, "乙游戏", start_page_.toString().toStdString());
  QWidget* main = fakes_.app()->getMainWindow();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The main window's top-left corner that puts its middle at |middle|.
  const auto main_at = [&](QPoint middle) {
    QRect frame = main->frameGeometry();
    frame.moveCenter(middle);
    return frame.topLeft();
  };
  const QPoint middle = screen.center();
  const QPoint left_of_middle = middle - QPoint(20, 10);
  // Where the window's middle lies when the main window's is at its edge.
  const QPoint kept_inside(
      QRect(QPoint(screen.right() + 1 - window_->width(), 0), window_->size())
          .center()
          .x(),
      middle.y());
  const struct {
    const char* name;
    bool main_shown;
    QPoint main_middle;
    QPoint window_middle;
  } kCases[] = {
      {"over the main window", true, left_of_middle, left_of_middle},
      {"at the screen's edge", true, QPoint(screen.right(), middle.y()), kept_inside},
      {"main window hidden", false, left_of_middle, middle},
  };
  p2sp::gid gid = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    main->move(main_at(c.main_middle));
    main->setVisible(c.main_shown);
    window_->close();
    window_->move(0, 0);
    // Another game, then the same game again: both placed.
    for (int again = 0; again < 2; ++again) {
      window_->ShowGameInfo(gid);
      ASSERT_TRUE(window_->isVisible());
      EXPECT_EQ(c.window_middle, window_->frameGeometry().center());
      window_->close();
      window_->move(0, 0);
    }
    gid = 3 - gid;
  }
}

// Addresses from the catalogue: none crashes the window, each shows the
// game's title, and the window stays usable.
TEST_F(DetailsWindowTest, HostileAddressesShowTheWindowWithoutACrash) {
  const std::string long_address = "http://127.0.0.1:9/" + std::string(100000, 'a');
  const struct {
    const char* name;
    std::string address;
  } kCases[] = {
      {"empty", ""},
      {"invalid", "http://[::1"},
      {"no scheme", "::::"},
      {"plain text", "本机目录中的示例游戏。"},
      {"spaces and controls", " \x01\x7f\n\t "},
      {"not UTF-8", "http://127.0.0.1:9/\xff\xfe"},
      {"script", "javascript:document.title='x'"},
      {"custom scheme", "custom-app://run?x=1"},
      {"ftp", "ftp://127.0.0.1:9/file"},
      {"data", "data:text/html,<p id='data'>data</p>"},
      {"refused port", "http://127.0.0.1:9/page"},
      {"very long", long_address},
  };
  p2sp::gid gid = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddGame(++gid, c.name, c.address);
    window_->ShowGameInfo(gid);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(QString(c.name), Title());
    QCoreApplication::processEvents();
  }
  // Still loading what it is given afterwards.
  AddGame(1, "甲游戏", WritePage("after", "").toString().toStdString());
  window_->ShowGameInfo(1);
  EXPECT_TRUE(WaitForElement("after"));
}

}  // namespace
