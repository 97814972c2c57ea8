// GameInstallerWidget: installs completed downloads one after the other. For
// now it takes the downloads it is handed and does nothing with them. GUI
// thread.
#ifndef CVGAME30_INSTALLER_WINDOW_H_
#define CVGAME30_INSTALLER_WINDOW_H_

#include "cvgame30/base_windows.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class GameInstallerWidget : public QLBaseDialog {
  Q_OBJECT

 public:
  GameInstallerWidget(QWidget* parent, Qt::WindowFlags f);
  ~GameInstallerWidget() override;

  void InstallDownload(p2sp::did download_id);
};

#endif  // CVGAME30_INSTALLER_WINDOW_H_
