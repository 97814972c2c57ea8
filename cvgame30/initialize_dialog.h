// cvGameInitializeDialog: the small modal window shown while the P2SP root
// initialises. The application object connects its RootInterfaceInitProgress
// signal to SlotRootInterfaceInitProgress, then calls StartInitialization,
// which runs the root's initialize() on the global thread pool, and keeps the
// future so that shutdown can wait for it. The bar follows the reports; the
// final report accepts the dialog, any error rejects it (the error is kept:
// error()), and so do Escape and closing it. A line above the bar says what
// the start waits for and how long it has (InitializeWaitText); Escape or a
// close while the catalogue server's documents are awaited keeps the error of
// the document that did not come, so that the start ends with the notice of
// a server that did not answer. GUI thread (the reports arrive queued).
#ifndef CVGAME30_INITIALIZE_DIALOG_H_
#define CVGAME30_INITIALIZE_DIALOG_H_

#include <stddef.h>

#include <functional>

#include <QElapsedTimer>
#include <QFuture>

#include "cvgame30/base_windows.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QTimer;

namespace p2sp {
class interface_root;
}

// The current wall-clock second (0 to 59).
int CurrentWallClockSecond();

// "正在更新游戏数据" and one, two or three dots for |second| modulo 3 being
// 0, 1 or 2.
QString InitializingText(int second);

// What the start waits for after the report of |step| of |total| (0 of 0
// before the first): the catalogue server's configuration at |server| (its
// host and port; left out when empty), the game list, the games' indexes
// (done of all), or the checks of the installed games and the engine's
// start; with the |seconds| waited since that report.
QString InitializeWaitText(size_t step, size_t total, const QString& server, int seconds);
// The error a start ended by the user while it waits after the report of
// |step| of |total| is told as: the document of the catalogue server that
// did not come (p2sp_err_config_xml, p2sp_err_http_get or
// p2sp_err_index_download); p2sp_err_ok once the documents are in.
p2sp::p2sp_error InitializeWaitError(size_t step, size_t total);

class cvGameInitializeDialog : public QLBaseDialog {
  Q_OBJECT

 public:
  // |second_clock| gives the second the dot animation reads.
  cvGameInitializeDialog(QWidget* parent,
                         Qt::WindowFlags f,
                         std::function<int()> second_clock = CurrentWallClockSecond);
  ~cvGameInitializeDialog() override;

  // Runs the application object's root's initialize() on the global thread
  // pool; with no root nothing runs and the future is finished.
  QFuture<void> StartInitialization();
  // The same for |root| (not owned; must outlive the future).
  static QFuture<void> StartInitialization(p2sp::interface_root* root);

 public slots:
  // Every 500 ms: the status text with its dots.
  void CheckInitialize();
  void SlotRootInterfaceInitProgress(p2sp::p2sp_error err, size_t _cur, size_t _total);
  // The bar at |cur| of |total|; an error rejects, cur == total accepts.
  void setProgress(p2sp::p2sp_error err, size_t _1, size_t _2);

 public:
  // The error of the report that rejected the dialog; for Escape or a close
  // the error of the awaited document (InitializeWaitError); p2sp_err_ok when
  // accepted, or ended after the documents came.
  p2sp::p2sp_error error() const { return error_; }

 protected:
  // Hides the dialog, ending its run rejected, without calling reject().
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setupUi();

  // The user ended the wait: the awaited document's error is the cause.
  void EndedByTheUser();

  QLabel* label_content;
  QLabel* label_waiting;
  QLabel* label;
  QLabel* label_title;
  QProgressBar* progressBar;
  QTimer* dot_timer_;
  std::function<int()> second_clock_;
  p2sp::p2sp_error error_ = p2sp::p2sp_err_ok;
  // The last report's figures, the catalogue server, and the time since the
  // last report.
  size_t step_ = 0;
  size_t total_ = 0;
  QString server_;
  QElapsedTimer since_report_;
};

#endif  // CVGAME30_INITIALIZE_DIALOG_H_
