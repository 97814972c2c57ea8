// MainFooterWidget: the 37-pixel strip along the bottom of the main window:
// the program's name and version, the number of unfinished downloads and the
// total download and upload speeds, polled from the P2SP root on every
// P2SPInfoUpdated() of the application object. Before a root exists the form's
// texts stay. GUI thread.
#ifndef CVGAME30_FOOTER_PANE_H_
#define CVGAME30_FOOTER_PANE_H_

#include <QString>
#include <QWidget>

class QLabel;

// A speed label's text: FormatByteSize of |bytes_per_second| (negative as 0)
// in the translated pattern "%1/s".
QString FooterSpeedText(int bytes_per_second);

class MainFooterWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MainFooterWidget(QWidget* parent);
  ~MainFooterWidget() override;

 public slots:
  void updateP2SPInfo();

 private:
  void setupUi();

  QLabel* label = nullptr;
  QLabel* label_ver = nullptr;
  QLabel* label_2 = nullptr;
  QLabel* label_task_count = nullptr;
  QLabel* label_3 = nullptr;
  QLabel* label_8 = nullptr;
  QLabel* label_download = nullptr;
  QLabel* label_6 = nullptr;
  QLabel* label_upload = nullptr;
};

#endif  // CVGAME30_FOOTER_PANE_H_
