// The engine's small blocking network routines: an HTTP GET, a
// multipart/form-data POST of one file, and the machine's local IPv4 address,
// hardware address and connection state.
//
// Every routine runs on the caller's thread, keeps no state between calls,
// reports only through its result and never throws. The HTTP routines block
// for the whole exchange: at most kConnectTimeoutMs to connect, then until
// the peer stays silent for the given time-out (kDefaultTimeoutMs when none
// is given). Redirects are followed (http and https only). Response headers
// and bodies are bounded (kMaxResponseHeaderBytes, kMaxResponseBodyBytes):
// a response beyond either fails. The address routines read the kernel's
// interface list and never open a connection.
#ifndef ENGINEWINSOCKHELPER_H_
#define ENGINEWINSOCKHELPER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/string16.h"

typedef uint32_t DWORD;
typedef uint16_t INTERNET_PORT;

namespace Engine {
namespace WinSockHelper {

// Text parts of a form, key to value, in ascending order of the key's UTF-16
// units. Valid when every key is non-empty and made of units 0x20 to 0x7F
// other than the double quote; values are sent as they are.
typedef std::map<base::string16, base::string16> FormFields;

// Connection flags written by isInternetConnected.
const DWORD kInternetConnectionLan = 0x02;

const DWORD kConnectTimeoutMs = 30000;
const DWORD kDefaultTimeoutMs = 60000;
const long kMaxRedirects = 10;
// Largest response body accepted (a larger announced Content-Length fails at
// once) and largest header block of one response.
const size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
const size_t kMaxResponseHeaderBytes = 256 * 1024;

// GET |url| (http or https) as HTTP/1.0. |fields| are only validated; none is
// sent. |timeoutMs| (null or 0: the default) limits each silence of the
// peer. |status| receives 0 at once and the final status once a status line
// was read. True only for status 200 with the whole body read, which then
// replaces |body|; otherwise |body| is left as it was.
bool httpGet(const base::string16& url,
             const FormFields& fields,
             const DWORD* timeoutMs,
             std::string* body,
             int* status);

// POSTs |fields| and the file at |filePath| as multipart/form-data, the file
// as the part |partName| with the whole path as its filename. Nothing is sent
// when the fields or the part name are invalid (see FormFields), or the file
// is missing, unreadable or empty. Result, status and |response| as httpGet.
bool httpPostFile(const base::string16& url,
                  const FormFields& fields,
                  const base::string16& filePath,
                  const base::string16& partName,
                  const DWORD* timeoutMs,
                  std::string* response,
                  int* status);

// Dotted text of the first IPv4 address of an up, non-loopback interface
// (preferring one with a carrier); never a 127.x.x.x address. Empty when
// there is none.
std::string getLocalIp();

// The hardware address, as the decimal text of its big-endian value, of the
// non-loopback interface whose first IPv4 address is |ip| (the last such
// interface when several match). Empty when none matches or it has none.
std::string getMacAddress(const std::string& ip);

// Decimal text of the big-endian value of the first 8 (at most) bytes of a
// hardware address: 00-1A-2B-3C-4D-5E gives "112394521950".
std::string hardwareAddressToText(const std::vector<uint8_t>& address);

// Connected when an up, non-loopback interface with a carrier has an IPv4
// address or an IPv6 address beyond link-local; no packet is sent to find out.
// |flags| receives kInternetConnectionLan when connected, 0 otherwise.
bool isInternetConnected(DWORD* flags);

// Splits |url| into scheme (as written), host, path with its query (escape
// sequences decoded) and port (the scheme's default when the URL names none,
// 0 for an unknown scheme). False, outputs untouched, when the URL cannot be
// parsed or a part is longer than 31 (scheme), 255 (host) or 2047 (path)
// units.
bool crackUrl(const base::string16& url,
              base::string16* scheme,
              base::string16* host,
              base::string16* path,
              INTERNET_PORT* port);

bool isValidFormFieldKey(const base::string16& key);
bool isValidFormFields(const FormFields& fields);

// 27 '-' and two values of rand() as 8 upper-case hexadecimal digits each.
base::string16 makeBoundary();
// "Content-Type: multipart/form-data; boundary=" + boundary (no line end).
base::string16 makeMultipartContentType(const base::string16& boundary);

// The whole regular file at |path|; empty when it cannot be read.
void readFileBytes(const base::string16& path, std::vector<char>* bytes);

// The request body: the fields in key order, then the file part, then the
// closing delimiter. False when the file yields no bytes, the boundary is
// empty, the part name is not a valid form-field key, or the path is empty or
// holds a double quote or a control character; |body| may then hold a part
// of the text and is to be discarded.
bool buildMultipartBody(const FormFields& fields,
                        const base::string16& filePath,
                        const base::string16& partName,
                        const base::string16& boundary,
                        std::string* body);

// The first IPv4 address of |name| in host byte order; 0 when it does not
// resolve. Resolving a name may ask the configured name servers.
unsigned resolveIPv4(const char* name);
// A host-byte-order IPv4 address as dotted text, most significant byte first.
std::string ipv4ToString(unsigned address);

}  // namespace WinSockHelper
}  // namespace Engine

#endif  // ENGINEWINSOCKHELPER_H_
