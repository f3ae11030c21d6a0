// The message catalog of the service's log texts: the gettext domain
// "Peerlist", bound to the folder "locale" beside libPeerlist.so
// (<language>/LC_MESSAGES/Peerlist.mo) in UTF-8. A text the catalog lacks,
// and every text when there is no catalog, stays as it is. The language is
// the host's LC_MESSAGES (and LANGUAGE) setting.
#pragma once

namespace peerlist {

// Once at start, before the first log line.
void BindCatalog();
// The text of the catalog for `text`: the format of a log line.
const char* LogText(const char* text);

}  // namespace peerlist
