/*
 * Wraps a path in an icon engine that opens the file only when Qt asks the icon for pixels or
 * sizes. Those requests go through icon(), which builds the real QIcon and keeps it once it
 * reports a size.
 */
#include "cvgame30/deferred_file_icon.h"

#include <QIconEngine>

namespace {

class DeferredFileIconEngine : public QIconEngine {
 public:
  explicit DeferredFileIconEngine(const QString& path) : path_(path) {}

  void paint(QPainter* painter,
             const QRect& rect,
             QIcon::Mode mode,
             QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) const override {
    return icon().availableSizes(mode, state);
  }
  // The copy takes only the path and reads the file for itself on its first use.
  QIconEngine* clone() const override { return new DeferredFileIconEngine(path_); }
  QString key() const override { return QStringLiteral("DeferredFileIconEngine"); }

 private:
  // The file's icon, read on the first use that finds the file readable.
  const QIcon& icon() const {
    // An icon without sizes counts as not read yet.
    if (icon_.availableSizes().isEmpty())
      icon_ = QIcon(path_);
    return icon_;
  }

  const QString path_;
  mutable QIcon icon_;
};

}  // namespace

QIcon DeferredFileIcon(const QString& path) {
  return QIcon(new DeferredFileIconEngine(path));
}
