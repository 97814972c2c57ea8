// GameInfoDetailsWidget: the modal window that shows one game's details page:
// a title bar with the game's name and a close button, the web page panel
// with the page named by the game record, and a large download button over
// the page. The application object makes one at start-up and shows it for a
// game through ShowGameInfo; it lives for the whole run and is shown and
// closed (hidden) as needed. The page's links follow the panel's rule
// (web_page.h). A page is shown only once it has loaded: while it loads the
// window says so over an empty panel with the download button disabled, and
// a page that failed to load (no answer within the load's deadline, an HTTP
// error in the final answer of its redirects) is reported in its place, and
// loaded again when the same game's details are asked for again. The window
// opens centred over the main window (over the screen while that is
// hidden). GUI thread.
#ifndef CVGAME30_DETAILS_WINDOW_H_
#define CVGAME30_DETAILS_WINDOW_H_

#include <chrono>
#include <string>

#include <QTimer>
#include <QUrl>

#include "cvgame30/base_windows.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QKeyEvent;
class QLabel;
class QPushButton;
class cvGameWebPage;

// The address of a game record's details page: its UTF-8 text as a URL,
// whatever the scheme (an empty or invalid text gives what QUrl makes of it).
QUrl DetailsPageUrl(const std::string& details_info);

class GameInfoDetailsWidget : public QLBaseWindow {
  Q_OBJECT

 public:
  // Loads the deployment's details start page; connects to the application
  // object's P2SPInfoUpdated() when it exists.
  GameInfoDetailsWidget(QWidget* parent, Qt::WindowFlags f);
  ~GameInfoDetailsWidget() override;

  // How long a page may take to load before it is given up (30 s).
  static constexpr std::chrono::milliseconds kPageLoadDeadline{30000};

  // The stored game whose page has not failed: only shows the window.
  // Another game, or the stored one after its page failed: stores it, then
  // sets its title, clears the previous page and loads the game's page, and
  // shows the window when the root holds the game; closes the window
  // otherwise. The window is placed over the main window each time.
  void ShowGameInfo(p2sp::gid gid);

  // For tests: the deadline of the loads that start from now on.
  void setPageLoadDeadline(std::chrono::milliseconds deadline);

  // The game last asked for; -1 before the first request.
  p2sp::gid game_id() const { return game_id_; }
  cvGameWebPage* webPage() const { return web_; }

  enum class PageState { kLoading, kLoaded, kFailed };
  PageState pageState() const { return page_state_; }

 public slots:
  // Downloads the stored game and flies its icon from the cursor to the
  // my-games button; the window stays open.
  void clickButtonDownload();
  void clickButtonClose();
  // Download enabled once the page is no longer loading, without a root or
  // when the stored game is not installed and has no download.
  void updateP2SPInfo();

 protected:
  // Esc closes the window.
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void setupUi();
  // Clears the page and loads |url|; the panel shows it when it has loaded.
  void loadPage(const QUrl& url);
  void pageLoadFinished(bool ok);
  // Follows the page's own request through its redirects and notes an HTTP
  // error in its final answer.
  void requestFinished(class QNetworkReply* reply);
  // The load's deadline passed: the page is given up.
  void pageLoadTimedOut();
  void showFailure();
  // Centres the window over the visible main window, else over the screen.
  void placeOverMainWindow();

  QPushButton* pushButton_close = nullptr;
  QPushButton* pushButton_download = nullptr;
  QLabel* label_title = nullptr;
  // Over the panel while the page loads or after it failed.
  QLabel* label_page_state = nullptr;
  cvGameWebPage* web_ = nullptr;
  p2sp::gid game_id_ = -1;
  PageState page_state_ = PageState::kLoading;
  // The page's request was answered with an HTTP error.
  bool page_http_error_ = false;
  // The address whose answer is the page's: the requested one, then each
  // redirect's target.
  QUrl page_request_url_;
  QTimer load_deadline_;
  // While a previous load is stopped: its end is not the page's.
  bool stopping_ = false;
};

#endif  // CVGAME30_DETAILS_WINDOW_H_
