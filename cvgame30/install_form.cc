/*
 * Builds the controls that the install windows have in common and hands them back as plain
 * pointers. BuildInstallForm lets BuildDialogFrame make the title, close button and background,
 * then adds the status text, confirm button and bar to the same dialog. ScaleInstallFormFonts
 * works on the returned struct, so it comes after the build.
 */
#include "cvgame30/install_form.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "cvgame30/form_style.h"

// A const at namespace scope is local to its file unless declared extern, which the included
// header does.
const char kInstallProgressBarStyle[] =
    "  QProgressBar{  \n"
    "    border: 1px solid #162840;\n"
    "    text-align : right ; \n"
    "\tmargin:10px 40px 10px 0px;\n"
    "\tbackground-color: qlineargradient(spread:reflect, x1:0.5, y1:0, x2:0.5, y2:1, "
    "stop:0 rgba(210, 211, 213, 255), stop:0.19774 rgba(230, 230, 230, 255), "
    "stop:0.39548 rgba(236, 236, 236, 255), stop:0.615819 rgba(240, 240, 240, 255), "
    "stop:0.836158 rgba(222, 222, 222, 255), stop:1 rgba(197, 198, 200, 255));\n"
    "\tpadding:0px;\n"
    "\t\n"
    "\tcolor: rgb(255, 255, 255);\n"
    "  }  \n"
    "  QProgressBar::chunk{  \n"
    "\tbackground-color: qlineargradient(spread:reflect, x1:0.5, y1:0, x2:0.5, y2:1, "
    "stop:0 rgba(244, 219, 52, 255), stop:0.384181 rgba(255, 203, 2, 255), "
    "stop:1 rgba(241, 174, 49, 255));\n"
    "  }  ";

namespace {

constexpr int kContentPoints = 12;

}  // namespace

InstallFormControls BuildInstallForm(QDialog* dialog, const char* object_name) {
  DialogFrameLayout layout = MessageFrameLayout();
  layout.fixed_size = false;
  const DialogFrame frame = BuildDialogFrame(dialog, "QWidget", object_name, layout);

  InstallFormControls form;
  form.label_title = frame.title;
  form.label_title->setScaledContents(false);
  form.label_title->setWordWrap(true);
  form.pushButton_close = frame.close;
  form.label = frame.background;

  // The text reaches down to row 130 and the bar starts at row 125, so the caller's raise order
  // decides which is on top there.
  form.label_content =
      MakeChild<QLabel>(dialog, "label_content", QRect(39, 40, 421, 91), kWhiteTextStyle);
  form.label_content->setFont(FormFont(kContentPoints, QFont::Normal));
  form.label_content->setScaledContents(false);
  form.label_content->setAlignment(Qt::AlignCenter);
  form.label_content->setWordWrap(true);
  form.label_content->setMargin(0);

  form.pushButton_confirm =
      MakeChild<QPushButton>(dialog, "pushButton_confirm", QRect(210, 160, 61, 29),
                             PictureButtonStyle("messagebox_button_confirm"));
  form.pushButton_confirm->setEnabled(false);

  form.progressBar = MakeChild<QProgressBar>(
      dialog, "progressBar", QRect(39, 125, 421, 28), kInstallProgressBarStyle);
  form.progressBar->setFont(FormFont(kDefaultFontPoints));
  // A new QProgressBar has no value yet and shows no text; 0 makes it show 0%.
  form.progressBar->setValue(0);
  return form;
}

// Each font is read from its control and written back scaled, so a second call on the same form
// would start from fonts already scaled.
void ScaleInstallFormFonts(const InstallFormControls& form) {
  form.label_content->setFont(ScaledFont(form.label_content->font()));
  DialogFrame{form.label_title, form.pushButton_close, form.label}.ScaleFonts();
  form.progressBar->setFont(ScaledFont(form.progressBar->font()));
}
