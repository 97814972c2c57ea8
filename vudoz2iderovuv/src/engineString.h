// The engine's helpers for narrow (8-bit) texts: number conversions, case,
// trimming, splitting and joining, searching and replacing, prefix, suffix and
// wildcard tests, hexadecimal and URL escaping, and path-text shaping.
//
// None of the functions keeps state or throws. Conversions follow the "C"
// rules whatever locale the process runs under; case changes touch only the
// ASCII letters.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINESTRING_H_
#define VUDOZ2IDEROVUV_SRC_ENGINESTRING_H_

#include <string>
#include <vector>

#include "base/basictypes.h"

namespace Engine {

// Text to number, without error reporting: leading white space is skipped, a
// sign is accepted, the digits up to the first other character are converted
// and a text without digits gives 0. A value out of range gives the nearest
// value of the result type (an unsigned conversion of a negative number gives
// its two's complement, as strtoul does).
float stringToFloat(const std::string& text);
int stringToInt(const std::string& text);
unsigned int stringToUInt(const std::string& text);
long stringToLong(const std::string& text);
unsigned long stringToULong(const std::string& text);
uint64 stringToUInt64(const std::string& text);

// Number to text through an output string stream. |width| and |fill| are the
// stream's; the low 16 bits of a non-zero |flags| are added with setf.
std::string numberToText(float value,
                         unsigned short precision = 6,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);
std::string numberToText(int value,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);
std::string numberToText(unsigned int value,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);
std::string numberToText(long value,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);
// Also the overload of uint64.
std::string numberToText(unsigned long value,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);
std::string numberToText(unsigned long long value,
                         unsigned short width = 0,
                         char fill = ' ',
                         int flags = 0);

// "yes" or "no" when |yesNo|, else "true" or "false".
std::string boolToText(bool value, bool yesNo = false);
// True when the text begins with "true" or "yes", in any case.
bool textToBool(const std::string& text);
// True when the whole text reads as one float.
bool isFloatText(const std::string& text);

void toLowerInPlace(std::string& text);
void toUpperInPlace(std::string& text);

// Removes the runs of space, tab and carriage return (not line feed) at the
// chosen ends.
void trimSpaces(std::string& text, bool left = true, bool right = true);

// The pieces of |text| between runs of |delimiters|; leading, trailing and
// repeated delimiters give no empty pieces, but the empty text gives one empty
// piece. After |maxParts| splits (0: no limit) the rest of the text is the
// last piece.
std::vector<std::string> splitString(const std::string& text,
                                     const std::string& delimiters = "\t\n ",
                                     unsigned maxParts = 0);
// splitString at tab, line feed and space.
std::vector<std::string> splitWords(const std::string& text);
std::string joinWithSpaces(const std::vector<std::string>& items);

// The editing functions return false and leave |text| alone when the search
// text is empty; else true.
//
// Replaces every occurrence of |what|, going on after each replacement.
bool replaceAllText(std::string& text, const std::string& what, const std::string& with);
// Replaces every character that is one of |characters| by |with|.
bool replaceAnyChar(std::string& text,
                    const std::string& characters,
                    const std::string& with);
// Erases, from the first |beginMarker| through the end of the first
// |endMarker| at or after it, at most |maxCount| times (0: no limit). False
// when either marker is empty.
bool eraseBetween(std::string& text,
                  const std::string& beginMarker,
                  const std::string& endMarker,
                  unsigned maxCount = 0);

// The part from the first |beginMarker| through the end of the first
// |endMarker| after it; empty when either is missing.
std::string extractWithMarkers(const std::string& text,
                               const std::string& beginMarker,
                               const std::string& endMarker);
// The same without the markers.
std::string extractBetweenMarkers(const std::string& text,
                                  const std::string& beginMarker,
                                  const std::string& endMarker);

// False for an empty or longer prefix (suffix); with |lowerCase| the text's
// part is lower-cased before the comparison, the prefix (suffix) is not.
bool startsWithText(const std::string& text,
                    const std::string& prefix,
                    bool lowerCase = true);
bool endsWithText(const std::string& text,
                  const std::string& suffix,
                  bool lowerCase = true);

// Whether |pattern|, in which "*" stands for any run of characters, matches
// the whole text. A "*" left over when the text has ended fails the match
// ("ab*" does not match "ab").
bool wildcardMatch(const std::string& text,
                   const std::string& pattern,
                   bool caseSensitive = true);

// Two lower-case hexadecimal digits per byte.
std::string bytesToHex(const std::string& bytes);
// Every space and every byte of 0x80 or above as "%xx" (lower case).
std::string urlEscapeText(const std::string& text);

// The path with every '\' turned into '/', ending in one '/'; "" gives "/".
std::string toSlashFolder(const std::string& path);
// After turning '\' into '/': |name| is what follows the last '/' and
// |folder| everything up to and including it; without a '/' the name is the
// whole text and the folder is empty. Either output may be null.
void splitFolderAndName(const std::string& path, std::string* name, std::string* folder);

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINESTRING_H_
