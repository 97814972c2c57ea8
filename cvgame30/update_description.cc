/*
 * Compares the "md5" of the root's child elements with the local MD5 and stops at the first that
 * differs.
 */
#include "cvgame30/update_description.h"

#include <QDomDocument>
#include <QDomElement>

namespace {

const char kRootTag[] = "files";
const char kMd5Attribute[] = "md5";

}  // namespace

UpdateDescriptionCheck CheckUpdateDescription(const QByteArray& body,
                                              const QString& local_md5) {
  UpdateDescriptionCheck check;
  QDomDocument document;
  // Namespace processing is off, so a prefixed root such as "x:files" keeps its prefix and is not
  // accepted.
  if (!document.setContent(QString::fromUtf8(body), false)) {
    check.result = UpdateDescriptionResult::kNotXml;
    return check;
  }
  const QDomElement root = document.documentElement();
  if (root.tagName() != kRootTag) {
    check.result = UpdateDescriptionResult::kNotFiles;
    return check;
  }
  for (QDomElement child = root.firstChildElement(); !child.isNull();
       child = child.nextSiblingElement()) {
    const QString md5 = child.attribute(kMd5Attribute);
    if (md5 != local_md5) {
      check.result = UpdateDescriptionResult::kDiffers;
      check.md5 = md5;
      return check;
    }
  }
  // Also reached when the root has no child elements: nothing differs, so no update is needed.
  check.result = UpdateDescriptionResult::kSame;
  return check;
}
