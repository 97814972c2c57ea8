// UpdateChecker compares the resident updater with the server's description
// once after start-up; HttpDownloader fetches the new updater. For now the
// checker reports nothing and the downloader fetches nothing. GUI thread.
#ifndef CVGAME30_UPDATE_CHECKER_H_
#define CVGAME30_UPDATE_CHECKER_H_

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  explicit UpdateChecker(QObject* parent);
  ~UpdateChecker() override;

 signals:
  void SingalNeedForUpdate(bool need);
};

class HttpDownloader : public QObject {
  Q_OBJECT

 public:
  explicit HttpDownloader(QObject* parent);
  ~HttpDownloader() override;

 signals:
  void SignalDownloadFinished(QUrl url, QString saved_file);
  void SignalNetworkError(QNetworkReply::NetworkError error);
  void SignalReplyCurrentProgress(qint64 received, qint64 total);
};

#endif  // CVGAME30_UPDATE_CHECKER_H_
