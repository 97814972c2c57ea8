// Turns a tree of base::Value nodes into JSON text, and escapes strings as
// JSON string literals.
//
// Dictionary entries are written in key order. Doubles are written with six
// digits after the point ("1.500000"), so a double keeps only that precision.
// Binary values cannot be written: they are left out of the text. The output
// is independent of the process locale.
#ifndef BASE_ALGORITHM_JSON_JSON_WRITER_H_
#define BASE_ALGORITHM_JSON_JSON_WRITER_H_

#include <string>

#include "base/basictypes.h"
#include "base/string16.h"

namespace base {

class Value;

class JsonWriter {
 public:
  // Replaces |*json| with the text of |node|, with every non-ASCII character
  // escaped. With |pretty_print| dictionaries put one entry per line, indented
  // by three spaces per level, lists stay on one line, and the text ends with
  // "\r\n".
  static void Write(const Value* node, bool pretty_print, std::string* json);

  // As Write. With |escape| off the UTF-8 bytes of string values are escaped
  // one by one (so a byte above 0x7E becomes its own \u00XX); keys are always
  // escaped as UTF-16.
  static void WriteWithOptionalEscape(const Value* node,
                                      bool pretty_print,
                                      bool escape,
                                      std::string* json);

 private:
  JsonWriter(bool pretty_print, std::string* json);

  void BuildJsonString(const Value* node, int depth, bool escape);
  void IndentLine(int depth);

  std::string* json_string_;
  bool pretty_print_;

  DISALLOW_COPY_AND_ASSIGN(JsonWriter);
};

// Appends |text| to |*dst| escaped for a JSON string literal (between double
// quotes when |put_in_quotes|): \b \t \n \f \r \" and \\ for those characters,
// \uXXXX (upper-case hexadecimal) for every other unit below 0x20 or above 0x7E
// and for < and >. The narrow form escapes byte by byte, the wide form unit by
// unit.
void JsonEscape(const std::string& text, bool put_in_quotes, std::string* dst);
void JsonEscape(const string16& text, bool put_in_quotes, std::string* dst);

// |text| escaped as above, between double quotes.
std::string JsonQuoted(const std::string& text);
std::string JsonQuoted(const string16& text);

}  // namespace base

#endif  // BASE_ALGORITHM_JSON_JSON_WRITER_H_
