/*
 * Fetches the update description and downloads files over HTTP, with shared helpers that build the
 * requests, abort replies that are too large or too late, and judge whether a body is whole.
 * UpdateChecker starts its check in the constructor; replyFinished passes a good body to
 * ParseUpdateXML, which emits the result. HttpDownloader keeps the save path in pending_ from
 * startDownload until replyFinished has written the file, and records in outcomes_ how the last
 * reply for a URL ended. Both classes do their real work when a reply finishes, not while bytes
 * arrive.
 */
#include "cvgame30/update_checker.h"

#include <string>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include "base/plain_file_name.h"
#include "cvgame30/update_description.h"
#include "cvgame30/updater_handover.h"
#include "platform/replace_file_contents.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// Readable by everyone, executable by no one; the updater gets its execute bits when it is
// installed from the staged file.
constexpr mode_t kDownloadedFileMode = 0644;

QNetworkAccessManager* MakeManager(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  // A redirect such as 302 therefore ends as a finished reply with its own status and fails the
  // test for 200. It also keeps the request's URL equal to the one asked for, which replyFinished
  // relies on.
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return manager;
}

QNetworkRequest MakeRequest(const QUrl& url, std::chrono::milliseconds transfer_timeout) {
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(transfer_timeout.count()));
  return request;
}

// Aborts |reply| once its announced or received body exceeds |max_bytes|.
void LimitBody(QNetworkReply* reply, qint64 max_bytes) {
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, max_bytes](qint64 received, qint64 total) {
                     // The total is -1 when the server announces no length, and then the received
                     // count alone decides. With a limit of 1048576, an announced 2000000 aborts
                     // at the first progress signal, long before that much has arrived. The abort
                     // ends the reply with an error, so it takes the ordinary failure path.
                     if (received > max_bytes || total > max_bytes)
                       reply->abort();
                   });
}

// Aborts |reply| when it has not finished |deadline| after it was sent,
// however its bytes trickle in.
void LimitDuration(QNetworkReply* reply, std::chrono::milliseconds deadline) {
  // The reply is the timer's context, so a deleted reply cancels the call. One that has finished
  // but still waits for deleteLater is caught by isRunning().
  QTimer::singleShot(deadline, reply, [reply] {
    if (reply->isRunning())
      reply->abort();
  });
}

// Without a status line the attribute is an invalid QVariant, which converts to 0.
int HttpStatus(const QNetworkReply& reply) {
  return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Whether |body| is all that |reply| announced (without a length, all that
// came before the server closed), within |max_bytes|. A reply that ends in
// the read that passes the limit is not aborted, so the limit is checked here
// too.
bool WholeBody(const QNetworkReply& reply, const QByteArray& body, qint64 max_bytes) {
  if (reply.error() != QNetworkReply::NoError || body.size() > max_bytes)
    return false;
  const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
  // An announced length of 1000 with 900 bytes received fails here, even though no network error
  // was reported.
  return !length.isValid() || body.size() == length.toLongLong();
}

// Keeps a value that cannot be had (nullopt) apart from one that is an empty string.
std::optional<QString> ConfigValue(int id) {
  std::string value;
  if (!p2sp::get_config_value(id, &value))
    return std::nullopt;
  return QString::fromStdString(value);
}

}  // namespace

UpdateChecker::UpdateChecker(QObject* parent, std::chrono::milliseconds deadline)
    : QObject(parent), manager_(MakeManager(this)), deadline_(deadline) {
  connect(manager_, &QNetworkAccessManager::finished, this,
          &UpdateChecker::replyFinished);
  if (const std::optional<QString> url = ConfigValue(p2sp::k_config_updater_xml_url))
    description_url_ = QUrl(*url);
  // The URL has to be set before the request, and the local MD5 has to be ready before the reply
  // is compared with it. The reply arrives through the event loop, so the creator can still
  // connect to SingalNeedForUpdate after construction.
  CalcLocalMD5();
  RequestUpdateXML();
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::CalcLocalMD5() {
  local_md5_.clear();
  const std::optional<UpdaterPaths> paths = ConfiguredUpdaterPaths();
  // The MD5 stays empty without an installed updater, so an element with a non-empty "md5" differs
  // from it and a first installation is reported as needed.
  if (!paths || !QFileInfo::exists(paths->installed))
    return;
  // A file that cannot be read counts as one of no bytes.
  QCryptographicHash hash(QCryptographicHash::Md5);
  QFile file(paths->installed);
  if (file.open(QIODevice::ReadOnly))
    hash.addData(&file);
  local_md5_ = QString::fromLatin1(hash.result().toHex());
}

void UpdateChecker::RequestUpdateXML() {
  if (!manager_ || !description_url_.isValid())
    return;
  // A non-null reply_ is what isChecking() reports, and replyFinished uses it to recognise the
  // current request.
  reply_ = manager_->get(MakeRequest(description_url_, kUpdateTransferTimeout));
  connect(reply_, &QNetworkReply::readyRead, this, &UpdateChecker::slotReadyRead);
  connect(reply_, &QNetworkReply::downloadProgress, this, &UpdateChecker::replyProgress);
  connect(reply_, &QNetworkReply::errorOccurred, this, &UpdateChecker::slotError);
  LimitBody(reply_, kMaxUpdateDescriptionBytes);
  LimitDuration(reply_, deadline_);
}

// The first call uses up the single report, whatever its result: text that is not XML, including
// the empty text held before a reply has come, is reported as false. Later calls still return
// their result but emit nothing.
bool UpdateChecker::ParseUpdateXML() {
  const UpdateDescriptionCheck check = CheckUpdateDescription(description_, local_md5_);
  if (check.result == UpdateDescriptionResult::kNotXml)
    qDebug() << "UpdateChecker ParseUpdateXML setcontent error...";
  if (check.result == UpdateDescriptionResult::kNotFiles)
    qDebug() << "UpdateChecker ParseUpdateXML can't find the tags:'' error...";
  if (!reported_) {
    // Both fields are set before the signal because a directly connected slot may read neededMd5()
    // or call back into this method, which must not report twice.
    reported_ = true;
    needed_md5_ = check.md5;
    emit SingalNeedForUpdate(check.need_update());
  }
  return check.need_update();
}

// A failed, incomplete or non-200 reply ends here without a signal, so listeners hear nothing at
// all rather than "no update needed".
void UpdateChecker::replyFinished(QNetworkReply* _reply) {
  _reply->deleteLater();
  // After a second RequestUpdateXML, a late reply to the first is dropped here.
  if (_reply != reply_)
    return;
  // Cleared before parsing, so isChecking() is already false when the result is emitted.
  reply_ = nullptr;
  if (_reply->error() != QNetworkReply::NoError)
    return;
  const QByteArray body = _reply->readAll();
  const int status = HttpStatus(*_reply);
  if (status != kHttpOk || !WholeBody(*_reply, body, kMaxUpdateDescriptionBytes)) {
    qDebug() << "UpdateChecker HTTP status:" << status;
    return;
  }
  if (_reply->request().url() != description_url_)
    return;
  description_ = body;
  ParseUpdateXML();
}

void UpdateChecker::replyProgress(qint64, qint64) {}

void UpdateChecker::slotError(QNetworkReply::NetworkError errorCode) {
  qDebug() << "UpdateChecker HTTP error:" << errorCode;
}

// Bytes are left in the reply until replyFinished reads them at once; reading some here would make
// the length check fail.
void UpdateChecker::slotReadyRead() {}

HttpDownloader::HttpDownloader(QObject* parent)
    : QObject(parent), manager_(MakeManager(this)) {
  connect(manager_, &QNetworkAccessManager::finished, this,
          &HttpDownloader::replyFinished);
}

HttpDownloader::~HttpDownloader() = default;

void HttpDownloader::setLimits(std::chrono::milliseconds transfer_timeout,
                               qint64 max_body_bytes,
                               std::chrono::milliseconds deadline) {
  transfer_timeout_ = transfer_timeout;
  max_body_bytes_ = max_body_bytes;
  deadline_ = deadline;
}

std::optional<HttpDownloader::ReplyOutcome> HttpDownloader::lastOutcome(
    const QUrl& url) const {
  const auto it = outcomes_.find(url);
  if (it == outcomes_.end())
    return std::nullopt;
  return it.value();
}

// False means that a fetch of this URL is already registered, and the new save path is ignored.
// True does not promise a later signal, since an invalid URL also gives true.
bool HttpDownloader::startDownload(QUrl url, QString savePath) {
  if (pending_.contains(url))
    return false;
  if (!url.isValid())
    return true;
  pending_.insert(url, savePath);
  // Drops the result of an earlier fetch, so lastOutcome() has no answer while the new one is out.
  outcomes_.remove(url);
  QNetworkReply* reply = manager_->get(MakeRequest(url, transfer_timeout_));
  connect(reply, &QNetworkReply::readyRead, this, &HttpDownloader::slotReadyRead);
  connect(reply, &QNetworkReply::downloadProgress, this, &HttpDownloader::replyProgress);
  connect(reply, &QNetworkReply::errorOccurred, this, &HttpDownloader::slotError);
  LimitBody(reply, max_body_bytes_);
  LimitDuration(reply, deadline_);
  return true;
}

std::optional<QString> HttpDownloader::TargetFile(const QUrl& url,
                                                  const QString& save_path) const {
  // A save path that does not exist is taken as a file name: for "dl/x/a.bin" the folder "dl/x" is
  // created.
  const QFileInfo info(save_path);
  if (!info.exists())
    QDir().mkpath(info.path());
  QString file = save_path;
  if (info.isDir()) {
    // The URL's last segment, as one plain name, inside the folder.
    const QString text = url.toString();
    // The tail is cut from the whole URL text, so a query belongs to it: "/a.bin?v=1" gives
    // "a.bin?v=1". With the folder "dl" or "dl/", the tail "a.bin" gives "dl/a.bin".
    const int slash = text.lastIndexOf('/');
    const QString tail = text.mid(slash + 1);
    if (slash < 0 || !base::IsPlainFileName(tail.toStdString())) {
      qDebug() << "非法的URL请求和保存路径：" << save_path;
      return std::nullopt;
    }
    file = save_path + (save_path.endsWith('/') ? "" : "/") + tail;
  }
  if (!QFileInfo::exists(file))
    QDir().mkpath(QFileInfo(file).path());
  return file;
}

void HttpDownloader::replyFinished(QNetworkReply* _reply) {
  _reply->deleteLater();
  const QUrl url = _reply->request().url();
  const auto pending = pending_.find(url);
  if (pending == pending_.end())
    return;
  const QByteArray body =
      _reply->error() == QNetworkReply::NoError ? _reply->readAll() : QByteArray();
  ReplyOutcome outcome;
  outcome.http_status = HttpStatus(*_reply);
  outcome.complete = WholeBody(*_reply, body, max_body_bytes_);
  // Recorded before the early returns, so lastOutcome() covers failed replies too. It describes
  // the reply alone: a failure to write the file does not show in it.
  outcomes_[url] = outcome;
  if (_reply->error() != QNetworkReply::NoError)
    return;  // slotError reported it
  if (!outcome.ok()) {
    qDebug() << "error:"
             << "HTTP status" << outcome.http_status << "whole body" << outcome.complete;
    emit SignalNetworkError(QNetworkReply::UnknownContentError);
    return;
  }
  const std::optional<QString> file = TargetFile(url, pending.value());
  if (!file)
    return;
  // A failure here or in TargetFile emits no signal; it leaves the debug line, and the URL stays
  // pending.
  if (platform::ReplaceFileContents(file->toStdString(), body.toStdString(),
                                    kDownloadedFileMode) != platform::kErrorSuccess) {
    qDebug() << "Http下载出错：无法打开/创建目标文件：" << *file;
    return;
  }
  // Erased before the signal, so a slot may start the same URL again.
  pending_.erase(pending);
  emit SignalDownloadFinished(url, *file);
}

// The signal carries no URL, so with several downloads running a receiver cannot tell whose
// progress it gets.
void HttpDownloader::replyProgress(qint64 _curDown, qint64 totalSize) {
  emit SignalReplyCurrentProgress(_curDown, totalSize);
}

void HttpDownloader::slotError(QNetworkReply::NetworkError errorCode) {
  qDebug() << "error:" << errorCode;
  emit SignalNetworkError(errorCode);
}

void HttpDownloader::slotReadyRead() {}

void HttpDownloader::handleTimeOut() {}
