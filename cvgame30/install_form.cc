#include "cvgame30/install_form.h"

#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "cvgame30/form_style.h"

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

constexpr int kWidth = 500;
constexpr int kHeight = 206;
constexpr int kTitlePoints = 11;
constexpr int kContentPoints = 12;

const char kWhiteText[] = "color: rgb(255, 255, 255);";

}  // namespace

InstallFormControls BuildInstallForm(QDialog* dialog, const char* object_name) {
  dialog->setObjectName(object_name);
  dialog->resize(kWidth, kHeight);
  dialog->setWindowIcon(QIcon(kWindowIconPath));
  dialog->setStyleSheet(
      QString("QWidget#%1\n{\n\tbackground-color: #1c3a5c;\n}").arg(object_name));

  InstallFormControls form;
  form.label_content = new QLabel(dialog);
  form.label_content->setObjectName("label_content");
  form.label_content->setGeometry(39, 40, 421, 91);
  form.label_content->setFont(FormFont(kContentPoints, QFont::Normal));
  form.label_content->setStyleSheet(kWhiteText);
  form.label_content->setScaledContents(false);
  form.label_content->setAlignment(Qt::AlignCenter);
  form.label_content->setWordWrap(true);
  form.label_content->setMargin(0);

  form.label = new QLabel(dialog);
  form.label->setObjectName("label");
  form.label->setGeometry(0, 22, 500, 184);
  form.label->setFont(FormFont(kTitlePoints, QFont::Bold));
  form.label->setStyleSheet(
      QString("background-image: url(%1);").arg(ImagePath("message_bkg.png")));

  form.label_title = new QLabel(dialog);
  form.label_title->setObjectName("label_title");
  form.label_title->setGeometry(10, 0, 351, 22);
  form.label_title->setFont(FormFont(kTitlePoints, QFont::Bold));
  form.label_title->setStyleSheet(kWhiteText);
  form.label_title->setScaledContents(false);
  form.label_title->setWordWrap(true);

  form.pushButton_confirm = new QPushButton(dialog);
  form.pushButton_confirm->setObjectName("pushButton_confirm");
  form.pushButton_confirm->setGeometry(210, 160, 61, 29);
  form.pushButton_confirm->setStyleSheet(PictureButtonStyle("messagebox_button_confirm"));
  form.pushButton_confirm->setEnabled(false);

  form.pushButton_close = new QPushButton(dialog);
  form.pushButton_close->setObjectName("pushButton_close");
  form.pushButton_close->setGeometry(477, 0, 22, 22);
  form.pushButton_close->setStyleSheet(PictureButtonStyle(
      "message_title_button_close_n.png", "message_title_button_close_h.png",
      "message_title_button_close_n.png", "message_title_button_close_n.png"));

  form.progressBar = new QProgressBar(dialog);
  form.progressBar->setObjectName("progressBar");
  form.progressBar->setGeometry(39, 125, 421, 28);
  form.progressBar->setFont(FormFont(kDefaultFontPoints));
  form.progressBar->setStyleSheet(kInstallProgressBarStyle);
  form.progressBar->setValue(0);
  return form;
}

void ScaleInstallFormFonts(const InstallFormControls& form) {
  form.label_content->setFont(ScaledFont(form.label_content->font()));
  const QFont title_font = ScaledFont(form.label_title->font());
  form.label_title->setFont(title_font);
  form.label->setFont(title_font);
  form.progressBar->setFont(ScaledFont(form.progressBar->font()));
}
