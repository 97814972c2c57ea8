// GameInfoDetailsWidget: the modal window that shows one game's details page:
// a title bar with the game's name and a close button, the web page panel
// with the page named by the game record, and a large download button over
// the page. The application object makes one at start-up and shows it for a
// game through ShowGameInfo; it lives for the whole run and is shown and
// closed (hidden) as needed. The page's links follow the panel's rule
// (web_page.h). GUI thread.
#ifndef CVGAME30_DETAILS_WINDOW_H_
#define CVGAME30_DETAILS_WINDOW_H_

#include <string>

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

  // The stored game: only shows the window. Another game: stores it, then
  // loads its title and page and shows the window when the root holds the
  // game, and closes the window otherwise.
  void ShowGameInfo(p2sp::gid gid);

  // The game last asked for; -1 before the first request.
  p2sp::gid game_id() const { return game_id_; }
  cvGameWebPage* webPage() const { return web_; }

 public slots:
  // Downloads the stored game and flies its icon from the cursor to the
  // my-games button; the window stays open.
  void clickButtonDownload();
  void clickButtonClose();
  // Download enabled without a root, or when the stored game is not
  // installed and has no download.
  void updateP2SPInfo();

 protected:
  // Esc closes the window.
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void setupUi();

  QPushButton* pushButton_close = nullptr;
  QPushButton* pushButton_download = nullptr;
  QLabel* label_title = nullptr;
  cvGameWebPage* web_ = nullptr;
  p2sp::gid game_id_ = -1;
};

#endif  // CVGAME30_DETAILS_WINDOW_H_
