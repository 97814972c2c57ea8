// The update description: the document at configuration value 56 that names
// the MD5 of the current resident updater, and the check of it against the
// MD5 of the updater beside the program. Pure functions: any thread.
//
// Format (UTF-8 XML): the root element is "files"; each element child of the
// root, whatever its tag, may carry "md5", the updater's MD5 as hexadecimal
// text. Other attributes, text and other nodes are ignored.
//
//   <files><f md5="0cc175b9c0f1b6a831c399e269772661"/></files>
#ifndef CVGAME30_UPDATE_DESCRIPTION_H_
#define CVGAME30_UPDATE_DESCRIPTION_H_

#include <QByteArray>
#include <QString>

enum class UpdateDescriptionResult {
  kNotXml,    // not well-formed
  kNotFiles,  // the root element is no "files"
  kSame,      // every element's "md5" equals the local MD5
  kDiffers,   // an element's "md5" differs: a new updater is needed
};

struct UpdateDescriptionCheck {
  UpdateDescriptionResult result = UpdateDescriptionResult::kNotXml;
  // With kDiffers, the "md5" of the first element that differs (empty when
  // that element has none); empty otherwise.
  QString md5;

  bool need_update() const { return result == UpdateDescriptionResult::kDiffers; }
};

// Checks the description |body| (UTF-8) against |local_md5|, the local
// updater's MD5 in lower-case hexadecimal (empty when there is none). The
// comparison is exact, so the server writes lower-case hexadecimal; an
// element without "md5" counts as an empty one.
UpdateDescriptionCheck CheckUpdateDescription(const QByteArray& body,
                                              const QString& local_md5);

#endif  // CVGAME30_UPDATE_DESCRIPTION_H_
