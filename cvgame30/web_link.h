// The one filter for addresses the program hands to the desktop's browser,
// whether a page's link or a page address of the deployment: only http and
// https addresses with a host go out. Any other scheme would make the desktop
// open a file or start a custom-scheme handler, which Qt does with a program
// start of its own that closes none of our descriptors. GUI thread.
#ifndef CVGAME30_WEB_LINK_H_
#define CVGAME30_WEB_LINK_H_

#include <QUrl>

// True for the addresses handed to the desktop: valid http and https
// addresses with a host.
bool IsExternalWebLink(const QUrl& url);

// Opens |url| in the desktop's browser when IsExternalWebLink holds; logs
// and returns false otherwise.
bool OpenExternalWebLink(const QUrl& url);

#endif  // CVGAME30_WEB_LINK_H_
