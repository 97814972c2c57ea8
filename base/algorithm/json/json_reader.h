// Parses JSON text (UTF-8) into a new tree of base::Value nodes.
//
// Beyond the JSON grammar the reader accepts // and /* */ comments, the string
// escapes \v and \xXX, and, on request, a comma before a closing bracket or
// brace. A leading byte-order mark is skipped and a zero byte ends the text.
// Values may nest at most kStackLimit levels deep (the root is level 1; every
// value, a number or string included, is one level below its container).
// Integers that fit an int become integer values, other numbers doubles;
// numbers beyond the range of a double, or too small to be held without
// underflow, make the text invalid. Parsing is locale-independent.
//
// A failed read returns null and reports one error: its code and a message
// that names the line and column (counted in UTF-16 units, from 1) where it
// was found. Reading any input is safe: nothing is trusted.
#ifndef BASE_ALGORITHM_JSON_JSON_READER_H_
#define BASE_ALGORITHM_JSON_JSON_READER_H_

#include <stddef.h>

#include <string>

#include "base/basictypes.h"
#include "base/string16.h"

namespace base {

class Value;

class JsonReader {
 public:
  enum ErrorCode {
    JSON_NO_ERROR = 0,
    JSON_BAD_ROOT_ELEMENT_TYPE = 1,
    JSON_INVALID_ESCAPE = 2,
    JSON_SYNTAX_ERROR = 3,
    JSON_TRAILING_COMMA = 4,
    JSON_TOO_MUCH_NESTING = 5,
    JSON_UNEXPECTED_DATA_AFTER_ROOT = 6,
    JSON_UNSUPPORTED_ENCODING = 7,
    JSON_UNQUOTED_DICTIONARY_KEY = 8,
  };

  // The texts of the error codes.
  static const char kBadRootElementType[];
  static const char kInvalidEscape[];
  static const char kSyntaxError[];
  static const char kTrailingComma[];
  static const char kTooMuchNesting[];
  static const char kUnexpectedDataAfterRoot[];
  static const char kUnsupportedEncoding[];
  static const char kUnquotedDictionaryKey[];

  // The deepest nesting accepted.
  static const int kStackLimit = 100;

  JsonReader();

  // The tree of |json| (whose root must be an array or an object), owned by
  // the caller, or null when the text is not valid.
  static Value* Read(const std::string& json, bool allow_trailing_comma);

  // As Read. On failure also stores the error code in |*error_code| and the
  // message in |*error_message| (each when not null); on success leaves them
  // untouched.
  static Value* ReadAndReturnError(const std::string& json,
                                   bool allow_trailing_comma,
                                   int* error_code,
                                   std::string* error_message);

  // The text of |error_code|; empty for JSON_NO_ERROR.
  static std::string ErrorCodeToString(ErrorCode error_code);

  // Parses |json| with this reader. With |check_root| the root must be an
  // array or an object. The caller owns the result; null on failure.
  Value* JsonToValue(const std::string& json, bool check_root, bool allow_trailing_comma);

  // The error of the last JsonToValue.
  ErrorCode error_code() const { return error_code_; }

  // "Line: L, column: C, " and the error's text; the text alone when the
  // error has no position (encoding errors); empty when there is no error.
  std::string GetErrorMessage() const;

 private:
  // One token of the input; |begin| points into the wide copy of the text.
  struct Token {
    enum Type {
      OBJECT_BEGIN,           // {
      OBJECT_END,             // }
      ARRAY_BEGIN,            // [
      ARRAY_END,              // ]
      STRING,                 // from the opening to the closing quote
      NUMBER,                 //
      BOOL_TRUE,              // true
      BOOL_FALSE,             // false
      NULL_TOKEN,             // null
      LIST_SEPARATOR,         // ,
      OBJECT_PAIR_SEPARATOR,  // :
      END_OF_INPUT,           // the terminating zero
      INVALID_TOKEN,
    };

    Token(Type type, const char16* begin, size_t length)
        : type(type), begin(begin), length(length) {}

    // The character just after the token.
    char16 NextChar() const { return begin[length]; }

    Type type;
    const char16* begin;
    size_t length;
  };

  // Builds the value that starts at the current position and moves past it.
  // With |is_root| only an array or an object is accepted.
  Value* BuildValue(bool is_root);

  // Reads the token at the current position, after white space and comments
  // (which are passed). The token itself is not passed.
  Token ParseToken();
  Token ParseNumberToken();
  Token ParseStringToken();

  // Extends |token| by a run of decimal digits; false when there is none, or
  // when the run has a leading zero that is not allowed.
  bool ReadInt(Token* token, bool can_have_leading_zeros);
  // Whether |digits| hexadecimal digits follow |token|; extends it over them.
  bool ReadHexDigits(Token* token, int digits);

  Value* DecodeNumber(const Token& token);
  // The text of a string token with its escapes resolved.
  bool DecodeString(const Token& token, string16* decoded);

  // Whether the text at the current position starts with |literal|.
  bool NextStringMatch(const char* literal) const;

  void EatWhitespaceAndComments();
  // Passes one comment at the current position; false when there is none.
  bool EatComment();

  // Records |error| found at |error_position| unless an error was recorded
  // before.
  void SetErrorCode(ErrorCode error, const char16* error_position);

  // The first character of the text, after a byte-order mark.
  const char16* start_pos_;
  // The next character to read.
  const char16* json_pos_;
  // Nesting of the value being built.
  int stack_depth_;
  bool allow_trailing_comma_;
  ErrorCode error_code_;
  int error_line_;
  int error_col_;

  DISALLOW_COPY_AND_ASSIGN(JsonReader);
};

}  // namespace base

#endif  // BASE_ALGORITHM_JSON_JSON_READER_H_
