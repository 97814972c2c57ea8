// The self-update's network side. UpdateChecker fetches the update
// description (configuration value 56) once, compares it with the MD5 of the
// updater beside the program (named by value 55) and reports once whether a
// new updater is needed. HttpDownloader fetches a file by URL into a path.
//
// Both run on the GUI thread over a QNetworkAccessManager of their own, which
// does not follow redirects. Only a reply with HTTP status 200 and a whole
// body counts; any other reply is handled as a network error. A reply that
// stalls longer than the transfer time-out, that is not whole by its
// deadline (a server trickling bytes restarts the transfer time-out, not the
// deadline), or whose body grows beyond the body limit, is aborted and fails.
#ifndef CVGAME30_UPDATE_CHECKER_H_
#define CVGAME30_UPDATE_CHECKER_H_

#include <chrono>
#include <optional>

#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

// The one HTTP status that counts, and the designed limits of both classes.
constexpr int kHttpOk = 200;
constexpr std::chrono::milliseconds kUpdateTransferTimeout(60000);
// How long a whole reply may take: the description, and a downloaded file.
constexpr std::chrono::milliseconds kUpdateDescriptionDeadline(60000);
constexpr std::chrono::milliseconds kDownloadDeadline(600000);
constexpr qint64 kMaxUpdateDescriptionBytes = 1 << 20;
constexpr qint64 kMaxDownloadBytes = qint64{64} << 20;

class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  // Computes the local MD5 and sends the one request at once; without a
  // valid description URL nothing is sent and nothing is ever reported.
  explicit UpdateChecker(QObject* parent,
                         std::chrono::milliseconds deadline = kUpdateDescriptionDeadline);
  ~UpdateChecker() override;

  // The steps of the check.
  void CalcLocalMD5();
  void RequestUpdateXML();
  // Checks the description text and reports the result; true when a new
  // updater is needed.
  bool ParseUpdateXML();

  // The local updater's MD5 (lower-case hexadecimal), empty without one.
  const QString& localMd5() const { return local_md5_; }
  // The "md5" of the element that made the checker report true (may be
  // empty); empty while it has not.
  const QString& neededMd5() const { return needed_md5_; }
  bool hasReported() const { return reported_; }
  // Whether the description request is still out.
  bool isChecking() const { return reply_ != nullptr; }

 signals:
  // At most once per checker.
  void SingalNeedForUpdate(bool bNeed);

 public slots:
  void replyFinished(QNetworkReply* _reply);
  void replyProgress(qint64 _curDown, qint64 totalSize);
  void slotError(QNetworkReply::NetworkError errorCode);
  void slotReadyRead();

 private:
  void Report(bool need);

  QString local_md5_;
  QNetworkAccessManager* manager_ = nullptr;
  QUrl description_url_;
  std::chrono::milliseconds deadline_;
  QNetworkReply* reply_ = nullptr;
  QByteArray description_;
  QString needed_md5_;
  bool reported_ = false;
};

class HttpDownloader : public QObject {
  Q_OBJECT

 public:
  // What the last reply for a URL was.
  struct ReplyOutcome {
    int http_status = 0;    // 0 when no status line arrived
    bool complete = false;  // no error and the whole announced body

    bool ok() const { return http_status == kHttpOk && complete; }
  };

  explicit HttpDownloader(QObject* parent);
  ~HttpDownloader() override;

  // Starts fetching |url| into |savePath| (a file, or an existing folder to
  // which the URL's last segment is added); false when |url| is pending. An
  // invalid URL starts nothing and gives true. A URL stays pending until its
  // file is written: one that failed stays pending for the downloader's life.
  bool startDownload(QUrl url, QString savePath);
  bool isPending(const QUrl& url) const { return pending_.contains(url); }
  std::optional<ReplyOutcome> lastOutcome(const QUrl& url) const;

  // For downloads started afterwards; the defaults are the designed values.
  void setLimits(std::chrono::milliseconds transfer_timeout,
                 qint64 max_body_bytes,
                 std::chrono::milliseconds deadline = kDownloadDeadline);

 signals:
  // Only for a 200 reply with its whole body, once the file is written.
  void SignalDownloadFinished(QUrl req, QString dstSaveFile);
  void SignalNetworkError(QNetworkReply::NetworkError errorCode);
  void SignalReplyCurrentProgress(qint64 _curDown, qint64 totalSize);

 public slots:
  void replyFinished(QNetworkReply* _reply);
  void replyProgress(qint64 _curDown, qint64 totalSize);
  void slotError(QNetworkReply::NetworkError errorCode);
  void slotReadyRead();
  void handleTimeOut();

 private:
  // The file that |url|'s body goes to, or nothing (after the debug line).
  std::optional<QString> TargetFile(const QUrl& url, const QString& save_path) const;

  QMap<QUrl, QString> pending_;
  QNetworkAccessManager* manager_ = nullptr;
  QMap<QUrl, ReplyOutcome> outcomes_;
  std::chrono::milliseconds transfer_timeout_ = kUpdateTransferTimeout;
  std::chrono::milliseconds deadline_ = kDownloadDeadline;
  qint64 max_body_bytes_ = kMaxDownloadBytes;
};

#endif  // CVGAME30_UPDATE_CHECKER_H_
