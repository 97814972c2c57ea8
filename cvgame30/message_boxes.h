// The program's own message boxes, used instead of the system's: a notice
// with one button (cvMessagebox), a yes/no question (cvgameMessageBoxYesNo)
// and the fixed notice that the download folder's disk is full
// (cvMessageBoxDiskFull). Each is a fixed 500 x 206 frameless dialog that a
// caller makes as a local object without parent and runs with ShowMessage,
// which sets the application object's dialog flag around the modal run and
// first brings the main window up when another dialog already runs. GUI
// thread only.
#ifndef CVGAME30_MESSAGE_BOXES_H_
#define CVGAME30_MESSAGE_BOXES_H_

#include <QString>

#include "cvgame30/base_windows.h"

class QLabel;
class QPushButton;

// A question answered yes (1) or no (0; also the close button and Esc).
class cvgameMessageBoxYesNo : public QLBaseDialog {
  Q_OBJECT

 public:
  cvgameMessageBoxYesNo(QWidget* parent, Qt::WindowFlags f);
  ~cvgameMessageBoxYesNo() override;

  // Shows |text| under |title| and runs the box modally; its result.
  int ShowMessage(QString text, QString title);

 public slots:
  void clickButtonYes();
  void clickButtonNo();
  void clickButtonClose();

 private:
  void setupUi();

  QLabel* label_title;
  QPushButton* pushButton_close;
  QLabel* label;
  QPushButton* pushButton_no;
  QPushButton* pushButton_yes;
  QLabel* label_content;
};

// A notice confirmed with its one button (1; the close button and Esc give
// 0). A new press of Enter presses the confirm button, the repeats of an
// Enter held down do not (held_enter.h).
class cvMessagebox : public QLBaseDialog {
  Q_OBJECT

 public:
  cvMessagebox(QWidget* parent, Qt::WindowFlags f);
  ~cvMessagebox() override;

  int ShowMessage(QString text, QString title);
  // For a program without its pictures (its resource file could not be
  // read): the confirm and close buttons say what they do in words.
  void NameButtonsInWords();

 public slots:
  void clickButtonConfirm();
  void clickButtonCancel();
  void clickButtonClose();

 private:
  void setupUi();

  QPushButton* pushButton_confirm;
  QPushButton* pushButton_cancel;
  QPushButton* pushButton_close;
  QLabel* label_title;
  QLabel* label;
  QLabel* label_content;
};

// The download folder's disk is full. The open button shows the download
// folder ("settings/path" of the settings file, the home folder when that is
// empty) in the file manager and leaves the box open; ShowMessage gives 0.
class cvMessageBoxDiskFull : public QLBaseDialog {
  Q_OBJECT

 public:
  cvMessageBoxDiskFull(QWidget* parent, Qt::WindowFlags f);
  ~cvMessageBoxDiskFull() override;

  int ShowMessage();

 public slots:
  void clickButtonOpen();
  void clickButtonClose();

 private:
  void setupUi();

  QLabel* label_title;
  QPushButton* pushButton_close;
  QLabel* label;
  QPushButton* pushButton_cancel;
  QPushButton* pushButton_open;
  QLabel* label_content;
};

#endif  // CVGAME30_MESSAGE_BOXES_H_
