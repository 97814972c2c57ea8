// The form the installer window and the extraction dialog share: a 500 x 206
// frameless dialog with a title line, a close button, the background
// picture, a centred status text, a confirm button and the yellow progress
// bar. Each window builds it, raises the controls in its own order and
// scales the fonts. GUI thread.
#ifndef CVGAME30_INSTALL_FORM_H_
#define CVGAME30_INSTALL_FORM_H_

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;

// The progress bar's style sheet, as both forms have it.
extern const char kInstallProgressBarStyle[];

struct InstallFormControls {
  QLabel* label_content = nullptr;
  QLabel* label = nullptr;
  QLabel* label_title = nullptr;
  QPushButton* pushButton_confirm = nullptr;
  QPushButton* pushButton_close = nullptr;
  QProgressBar* progressBar = nullptr;
};

// Sizes |dialog|, names it |object_name| (its background rule is keyed by
// that name), gives it the window icon and creates the six controls, the
// confirm button disabled.
InstallFormControls BuildInstallForm(QDialog* dialog, const char* object_name);

// The pixel font sizes of the Conventions: the content's and the progress
// bar's own fonts; the title's font on the title and the background.
void ScaleInstallFormFonts(const InstallFormControls& form);

#endif  // CVGAME30_INSTALL_FORM_H_
