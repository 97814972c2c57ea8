/*
 * Shows a game's web page in a modal window with a download button over it. ShowGameInfo looks the
 * game up and calls loadPage, which puts the window in the loading state; from there
 * pageLoadFinished leads to the loaded or the failed state, and pageLoadTimedOut to the failed
 * one. requestFinished watches the network replies in between and notes an HTTP error of the page
 * itself. The text label and the web view share one area, and the label is what shows until a page
 * has loaded. The download button depends on both the page state and the catalogue, so
 * updateP2SPInfo runs after changes of either.
 */
#include "cvgame30/details_window.h"

#include <algorithm>

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QScreen>
#include <QWebFrame>
#include <QWebSettings>

#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/main_window.h"
#include "cvgame30/web_page.h"

namespace {

constexpr int kWidth = 740;
constexpr int kHeight = 500;
// The top 30 pixels stay free for the title and the close button, which leaves 740 by 470 for the
// page.
const QRect kWebGeometry(0, 30, kWidth, kHeight - 30);
constexpr int kPageStatePoints = 12;
const char kPageLoadingText[] = "正在载入游戏简介...";
const char kPageFailedText[] = "游戏简介载入失败，请稍后再试。";

// The style sheet of a picture button keyed by its object name, one picture
// of the picture folder per state.
QString NamedPictureButtonStyle(const QString& name,
                                const QString& normal,
                                const QString& hover,
                                const QString& pressed,
                                const QString& disabled) {
  // The order of the rules matters: among equally specific rules the later one wins, so the
  // pressed picture beats the hover one while the mouse is over the button. Passing all three
  // arguments in one arg call keeps a percent sign in a path from being taken for a placeholder.
  const QString rule("QPushButton#%1%2{\nborder-image:url(%3);\n}\n\n");
  return rule.arg(name, " ", ImagePath(normal)) +
         rule.arg(name, ":hover", ImagePath(hover)) +
         rule.arg(name, ":pressed", ImagePath(pressed)) +
         rule.arg(name, ":!enabled", ImagePath(disabled));
}

}  // namespace

QUrl DetailsPageUrl(const std::string& details_info) {
  return QUrl(
      QString::fromUtf8(details_info.data(), static_cast<int>(details_info.size())));
}

GameInfoDetailsWidget::GameInfoDetailsWidget(QWidget* parent, Qt::WindowFlags f)
    : QLBaseWindow(parent, f) {
  setWindowModality(Qt::ApplicationModal);
  // Has to come before loadPage, which uses the state label and the download button made here.
  setupUi();
  DialogFrame{label_title, pushButton_close}.ScaleFonts();

  web_ = new cvGameWebPage(this);
  web_->setObjectName("DetailsPage");
  web_->setGeometry(kWebGeometry);
  QWebFrame* frame = web_->page()->mainFrame();
  frame->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
  frame->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
  web_->settings()->setAttribute(QWebSettings::JavascriptEnabled, true);
  web_->settings()->setAttribute(QWebSettings::PluginsEnabled, true);
  web_->setAcceptDrops(false);
  load_deadline_.setSingleShot(true);
  load_deadline_.setInterval(static_cast<int>(kPageLoadDeadline.count()));
  connect(&load_deadline_, &QTimer::timeout, this,
          &GameInfoDetailsWidget::pageLoadTimedOut);
  connect(web_, &QWebView::loadFinished, this, &GameInfoDetailsWidget::pageLoadFinished);
  connect(web_->page()->networkAccessManager(), &QNetworkAccessManager::finished, this,
          &GameInfoDetailsWidget::requestFinished);
  // The signals are connected by now, so the end of this first load cannot be missed.
  loadPage(QUrl(QString::fromStdString(CurrentDeploymentValues().details_page)));

  // The web view was created after the button and would otherwise cover it.
  pushButton_download->raise();

  connect(pushButton_download, &QPushButton::clicked, this,
          &GameInfoDetailsWidget::clickButtonDownload);
  connect(pushButton_close, &QPushButton::clicked, this,
          &GameInfoDetailsWidget::clickButtonClose);
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    connect(app, &cvgameAppDelegate::P2SPInfoUpdated, this,
            &GameInfoDetailsWidget::updateP2SPInfo);
}

GameInfoDetailsWidget::~GameInfoDetailsWidget() {
  // The page reports the end of its load as it goes: not to this window,
  // whose labels may already be gone by then.
  web_->disconnect(this);
  web_->page()->networkAccessManager()->disconnect(this);
  // Deleting the view also takes it off the list of children, so the base destructor does not
  // delete it a second time.
  delete web_;
}

void GameInfoDetailsWidget::setupUi() {
  DialogFrameLayout layout;
  layout.size = QSize(kWidth, kHeight);
  layout.title = QRect(10, 4, 351, 22);
  layout.close = QRect(715, 4, 22, 22);
  // The pressed and disabled states reuse the normal picture.
  layout.close_style = NamedPictureButtonStyle(
      "pushButton_close", "message_title_button_close_n.png",
      "message_title_button_close_h.png", "message_title_button_close_n.png",
      "message_title_button_close_n.png");
  const DialogFrame frame =
      BuildDialogFrame(this, "QWidget", "GameInfoDetailsWidget", layout);
  label_title = frame.title;
  pushButton_close = frame.close;
  setWindowTitle(QString::fromUtf8("游戏简介"));
  label_title->setText(QString::fromUtf8("提示"));
  // Game names come from the server: shown as they are, never as markup.
  label_title->setTextFormat(Qt::PlainText);

  label_page_state =
      MakeChild<QLabel>(this, "label_page_state", kWebGeometry, kWhiteTextStyle);
  label_page_state->setFont(ScaledFont(FormFont(kPageStatePoints)));
  label_page_state->setAlignment(Qt::AlignCenter);
  label_page_state->setWordWrap(true);
  label_page_state->setTextFormat(Qt::PlainText);

  pushButton_download = MakeChild<QPushButton>(
      this, "pushButton_download", QRect(550, 370, 148, 70),
      NamedPictureButtonStyle("pushButton_download",
                              "gameinfodetails_button_download_n.png",
                              "gameinfodetails_button_download_h.png",
                              "gameinfodetails_button_download_p.png",
                              "gameinfodetails_button_download_d.png"));
}

void GameInfoDetailsWidget::ShowGameInfo(p2sp::gid gid) {
  // Asking again for the same game keeps the page, loaded or still loading, and only brings the
  // window back; after a failure the request goes on and loads the page anew.
  if (gid == game_id_ && page_state_ != PageState::kFailed) {
    placeOverMainWindow();
    show();
    return;
  }
  game_id_ = gid;
  p2sp::interface_root* root = GameCardHost::Default()->getRootInterface();
  p2sp::game game;
  if (!root || !root->get_game(gid, &game)) {
    close();
    return;
  }
  label_title->setText(QString::fromStdU16String(game.name_));
  loadPage(DetailsPageUrl(game.details_info_));
  placeOverMainWindow();
  show();
}

void GameInfoDetailsWidget::setPageLoadDeadline(std::chrono::milliseconds deadline) {
  // On a running timer, setInterval starts the wait over with the new length.
  load_deadline_.setInterval(static_cast<int>(deadline.count()));
}

void GameInfoDetailsWidget::placeOverMainWindow() {
  // Left to the window system, the window may open in a corner of the
  // screen, far from where the user looks.
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  const QWidget* main = app ? app->getMainWindow() : nullptr;
  QRect over;
  const QScreen* screen = nullptr;
  if (main && main->isVisible() && !main->isMinimized()) {
    over = main->frameGeometry();
    screen = QGuiApplication::screenAt(over.center());
  }
  // Reached without a screen when the main window is absent, hidden or minimized, or when its
  // centre lies on no screen.
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  if (!screen)
    return;
  const QRect available = screen->availableGeometry();
  if (over.isEmpty())
    over = available;
  QRect frame = frameGeometry();
  frame.moveCenter(over.center());
  // Kept on the screen when the main window hangs over its edge.
  frame.moveLeft(std::max(available.left(),
                          std::min(frame.left(), available.right() + 1 - frame.width())));
  // right() and bottom() are the last pixel inside a QRect, hence the + 1: on a screen from 0 to
  // 1919, a frame 740 wide gets a left edge of at most 1180. The max is applied last, so a frame
  // larger than the screen keeps its top-left corner visible.
  frame.moveTop(std::max(available.top(),
                         std::min(frame.top(), available.bottom() + 1 - frame.height())));
  move(frame.topLeft());
}

void GameInfoDetailsWidget::loadPage(const QUrl& url) {
  // The previous page's load ends here, and what it shows goes.
  stopping_ = true;
  // Stopping can report loadFinished at once, while page_state_ may still be kLoading. stopping_
  // makes pageLoadFinished pass over that report, which would otherwise show the new page as
  // failed.
  web_->stop();
  stopping_ = false;
  web_->hide();
  page_state_ = PageState::kLoading;
  page_http_error_ = false;
  // The fragment is dropped on both sides of the comparison in requestFinished, because it is not
  // part of what is requested from a server.
  page_request_url_ = url.adjusted(QUrl::RemoveFragment);
  label_page_state->setText(QString(kPageLoadingText));
  label_page_state->show();
  pushButton_download->setEnabled(false);
  load_deadline_.start();
  web_->load(url);
}

void GameInfoDetailsWidget::requestFinished(QNetworkReply* reply) {
  if (page_state_ != PageState::kLoading)
    return;
  // Pictures and scripts of the page can come from the same frame, so the address has to match
  // too; a missing picture must not fail the whole page.
  if (reply->request().originatingObject() != web_->page()->mainFrame() ||
      reply->request().url().adjusted(QUrl::RemoveFragment) != page_request_url_)
    return;
  // A redirect hands the page on to its target, whose answer is judged.
  const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
  if (target.isValid()) {
    // The target may be relative, so it is resolved against the address that answered: /b sent by
    // /a on some host becomes /b on that host.
    page_request_url_ =
        reply->url().resolved(target.toUrl()).adjusted(QUrl::RemoveFragment);
    return;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Only a note is made here; pageLoadFinished judges it. Replies without a status, such as those
  // for local files, do not count as errors.
  if (status.isValid() && status.toInt() >= 400)
    page_http_error_ = true;
}

void GameInfoDetailsWidget::pageLoadFinished(bool ok) {
  // A finish that comes after the deadline has already failed the page is ignored, so the failure
  // text stays.
  if (stopping_ || page_state_ != PageState::kLoading)
    return;
  load_deadline_.stop();
  if (!ok || page_http_error_) {
    showFailure();
    return;
  }
  page_state_ = PageState::kLoaded;
  label_page_state->hide();
  web_->show();
  pushButton_download->raise();
  // Runs after page_state_ has changed, since the button stays disabled while the state is
  // kLoading.
  updateP2SPInfo();
}

void GameInfoDetailsWidget::pageLoadTimedOut() {
  if (page_state_ != PageState::kLoading)
    return;
  // What the stop ends is not the page's end.
  stopping_ = true;
  web_->stop();
  stopping_ = false;
  showFailure();
}

// The web view needs no hiding, as loadPage hid it and only a successful load shows it. The
// download button can still become enabled, so a game can be fetched without its page.
void GameInfoDetailsWidget::showFailure() {
  page_state_ = PageState::kFailed;
  label_page_state->setText(QString(kPageFailedText));
  pushButton_download->raise();
  updateP2SPInfo();
}

void GameInfoDetailsWidget::clickButtonDownload() {
  // The position is taken before the download call, so the animation starts from where the cursor
  // was at the click.
  const QPoint cursor = QCursor::pos();
  GameCardHost* host = GameCardHost::Default();
  host->DownloadGame(game_id_);
  host->ShowInstallAnimation(game_id_, cursor, QPoint(0, 0));
}

void GameInfoDetailsWidget::clickButtonClose() {
  close();
}

// Called on page state changes and on the application object's P2SPInfoUpdated, so the button
// follows the catalogue while the window is open.
void GameInfoDetailsWidget::updateP2SPInfo() {
  pushButton_download->setEnabled(
      page_state_ != PageState::kLoading &&
      GameDownloadEnabled(GameCardHost::Default()->getRootInterface(), game_id_,
                          /*without_root=*/true));
}

void GameInfoDetailsWidget::keyReleaseEvent(QKeyEvent* event) {
  // Escape acts on release; other keys keep the base window's handling.
  if (event->key() != Qt::Key_Escape) {
    QLBaseWindow::keyReleaseEvent(event);
    return;
  }
  close();
  event->accept();
}
