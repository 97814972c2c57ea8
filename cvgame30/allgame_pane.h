// MainAllgameWidget: the main window's all-games pane (1000 x 542). It holds
// the cover flow and the library grid on the same area, shows exactly one of
// them (the cover flow at first), and adds the controls that act on the one
// shown: previous and next page buttons, a slider under the cover flow that
// follows its front card, and a switch button that blinks for the first
// minute, or until 100 ms after its first click. The main window places and
// slides the pane; the views load their data when the application object
// announces the catalogue.
//
// GUI thread only. The two views and all timers are children of the pane.
#ifndef CVGAME30_ALLGAME_PANE_H_
#define CVGAME30_ALLGAME_PANE_H_

#include <functional>

#include <QWidget>

class GameCoverFlowWidget;
class GameLibraryWidget;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

// Calls |fire| once, |msecs| from now, unless |context| is gone by then.
using PaneSingleShot =
    std::function<void(int msecs, QObject* context, std::function<void()> fire)>;

class MainAllgameWidget : public QWidget {
  Q_OBJECT

 public:
  // The blink period and the two ends of the blinking.
  static constexpr int kBlinkIntervalMs = 300;
  static constexpr int kBlinkLifetimeMs = 60000;
  static constexpr int kBlinkEndAfterSwitchMs = 100;

  // |single_shot| arms the one-shot timers that end the blinking;
  // QTimer::singleShot when empty.
  explicit MainAllgameWidget(QWidget* parent, PaneSingleShot single_shot = {});
  ~MainAllgameWidget() override;

  GameCoverFlowWidget* coverFlow() const { return cover_flow_; }
  GameLibraryWidget* library() const { return library_; }
  QTimer* blinkTimer() const { return blink_timer_; }

 public slots:
  void showCardFlow();
  void showLibrary();
  void ClickPrevButton();
  void ClickNextButton();
  void SliderValueChanged(int val);
  void ClickChangeView();
  // Enables the page buttons for the view shown and sets the slider to the
  // cover flow's front card and card count.
  void AdjustPageButtons();
  void TimerAnimator();
  void TimerAnimatorCancel();

 protected:
  // Paints nothing: the main window's background shows through.
  void paintEvent(QPaintEvent* event) override;

 private:
  void setupUi();

  QPushButton* pushButton_changeView = nullptr;
  QPushButton* pushButton_Next = nullptr;
  QPushButton* pushButton_Prev = nullptr;
  QSlider* horizontalGameSlider = nullptr;
  QLabel* label_button_animation = nullptr;
  GameCoverFlowWidget* cover_flow_ = nullptr;
  GameLibraryWidget* library_ = nullptr;
  QTimer* blink_timer_ = nullptr;
  int blink_counter_ = 0;
  PaneSingleShot single_shot_;
};

#endif  // CVGAME30_ALLGAME_PANE_H_
