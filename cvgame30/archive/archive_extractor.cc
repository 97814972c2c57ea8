#include "cvgame30/archive/archive_extractor.h"

bool CArchiveExtractor::Extract(const base::char16* archive,
                                const base::char16* destination,
                                IExtractNotifer* notifier) {
  (void)archive;
  (void)destination;
  (void)notifier;
  return false;
}
