#include "cvgame30/details_window.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QWebFrame>
#include <QWebSettings>

#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/web_page.h"

namespace {

constexpr int kWidth = 740;
constexpr int kHeight = 500;
const QRect kWebGeometry(0, 30, kWidth, kHeight - 30);

// The style sheet of a picture button keyed by its object name, one picture
// of the picture folder per state.
QString NamedPictureButtonStyle(const QString& name,
                                const QString& normal,
                                const QString& hover,
                                const QString& pressed,
                                const QString& disabled) {
  const QString rule("QPushButton#%1%2{\nborder-image:url(%3);\n}\n\n");
  return rule.arg(name, " ", ImagePath(normal)) +
         rule.arg(name, ":hover", ImagePath(hover)) +
         rule.arg(name, ":pressed", ImagePath(pressed)) +
         rule.arg(name, ":!enabled", ImagePath(disabled));
}

// What the application object was given, or what the deployment sets.
DeploymentValues CurrentDeploymentValues() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  if (app && app->services().deployment_values)
    return app->services().deployment_values();
  return ReadDeploymentValues();
}

}  // namespace

QUrl DetailsPageUrl(const std::string& details_info) {
  return QUrl(
      QString::fromUtf8(details_info.data(), static_cast<int>(details_info.size())));
}

GameInfoDetailsWidget::GameInfoDetailsWidget(QWidget* parent, Qt::WindowFlags f)
    : QLBaseWindow(parent, f) {
  setWindowModality(Qt::ApplicationModal);
  setupUi();
  DialogFrame{label_title, pushButton_close}.ScaleFonts();

  web_ = new cvGameWebPage(this);
  web_->setObjectName("DetailsPage");
  web_->setGeometry(kWebGeometry);
  QWebFrame* frame = web_->page()->mainFrame();
  frame->setScrollBarPolicy(Qt::Vertical, Qt::ScrollBarAlwaysOff);
  frame->setScrollBarPolicy(Qt::Horizontal, Qt::ScrollBarAlwaysOff);
  web_->load(QUrl(QString::fromStdString(CurrentDeploymentValues().details_page)));
  web_->settings()->setAttribute(QWebSettings::JavascriptEnabled, true);
  web_->settings()->setAttribute(QWebSettings::PluginsEnabled, true);
  web_->setAcceptDrops(false);

  pushButton_download->raise();

  connect(pushButton_download, &QPushButton::clicked, this,
          &GameInfoDetailsWidget::clickButtonDownload);
  connect(pushButton_close, &QPushButton::clicked, this,
          &GameInfoDetailsWidget::clickButtonClose);
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    connect(app, &cvgameAppDelegate::P2SPInfoUpdated, this,
            &GameInfoDetailsWidget::updateP2SPInfo);
}

GameInfoDetailsWidget::~GameInfoDetailsWidget() = default;

void GameInfoDetailsWidget::setupUi() {
  DialogFrameLayout layout;
  layout.size = QSize(kWidth, kHeight);
  layout.title = QRect(10, 4, 351, 22);
  layout.close = QRect(715, 4, 22, 22);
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

  pushButton_download = MakeChild<QPushButton>(
      this, "pushButton_download", QRect(550, 370, 148, 70),
      NamedPictureButtonStyle("pushButton_download",
                              "gameinfodetails_button_download_n.png",
                              "gameinfodetails_button_download_h.png",
                              "gameinfodetails_button_download_p.png",
                              "gameinfodetails_button_download_d.png"));
}

void GameInfoDetailsWidget::ShowGameInfo(p2sp::gid gid) {
  if (gid == game_id_) {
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
  web_->load(DetailsPageUrl(game.details_info_));
  show();
}

void GameInfoDetailsWidget::clickButtonDownload() {
  const QPoint cursor = QCursor::pos();
  GameCardHost* host = GameCardHost::Default();
  host->DownloadGame(game_id_);
  host->ShowInstallAnimation(game_id_, cursor, QPoint(0, 0));
}

void GameInfoDetailsWidget::clickButtonClose() {
  close();
}

void GameInfoDetailsWidget::updateP2SPInfo() {
  pushButton_download->setEnabled(GameDownloadEnabled(
      GameCardHost::Default()->getRootInterface(), game_id_, /*without_root=*/true));
}

void GameInfoDetailsWidget::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) {
    QLBaseWindow::keyReleaseEvent(event);
    return;
  }
  close();
  event->accept();
}
