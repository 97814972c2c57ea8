/*
 * Parses JSON text into a tree of Value objects by recursive descent. ReadAndReturnError makes a
 * reader for one text; JsonToValue checks the encoding, widens the text and sets json_pos_, the
 * cursor the methods share. BuildValue peeks at a token through ParseToken, which skips blanks and
 * comments, then decodes it and moves past it, calling itself for elements and entry values.
 * Strings and numbers are scanned first and decoded later, so the decoders rely on what the
 * scanners accepted. A failure travels up as a null pointer, while SetErrorCode keeps the first
 * error and its position.
 */
#include "base/algorithm/json/json_reader.h"

#include <cmath>
#include <memory>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"

namespace base {

namespace {

const char16 kByteOrderMark = 0xFEFF;

// ParseToken gives the lengths of these literals as plain numbers, 4, 4 and 5, so a change here
// needs one there.
const char kNullString[] = "null";
const char kTrueString[] = "true";
const char kFalseString[] = "false";

const char kErrorMessageFormat[] = "Line: %i, column: %i, %s";

bool IsHexDigit(char16 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitToInt(char16 c) {
  DCHECK(IsHexDigit(c));
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 0;
}

bool IsDecimalDigit(char16 c) {
  return c >= '0' && c <= '9';
}

// Keeps the nesting count of one value being built.
class ScopedDepth {
 public:
  explicit ScopedDepth(int* depth) : depth_(depth) { ++*depth_; }
  ~ScopedDepth() { --*depth_; }

 private:
  int* depth_;
};

}  // namespace

const char JsonReader::kBadRootElementType[] = "Root value must be an array or object.";
const char JsonReader::kInvalidEscape[] = "Invalid escape sequence.";
const char JsonReader::kSyntaxError[] = "Syntax error.";
const char JsonReader::kTrailingComma[] = "Trailing comma not allowed.";
const char JsonReader::kTooMuchNesting[] = "Too much nesting.";
const char JsonReader::kUnexpectedDataAfterRoot[] = "Unexpected data after root element.";
const char JsonReader::kUnsupportedEncoding[] =
    "Unsupported encoding. JSON must be UTF-8.";
const char JsonReader::kUnquotedDictionaryKey[] = "Dictionary keys must be quoted.";

JsonReader::JsonReader()
    : start_pos_(nullptr),
      json_pos_(nullptr),
      stack_depth_(0),
      allow_trailing_comma_(false),
      error_code_(JSON_NO_ERROR),
      error_line_(0),
      error_col_(0) {}

// static
Value* JsonReader::Read(const std::string& json, bool allow_trailing_comma) {
  return ReadAndReturnError(json, allow_trailing_comma, nullptr, nullptr);
}

// static
Value* JsonReader::ReadAndReturnError(const std::string& json,
                                      bool allow_trailing_comma,
                                      int* error_code,
                                      std::string* error_message) {
  // The outputs are written on failure alone, and either pointer may be null. On success the
  // caller owns the returned tree.
  JsonReader reader;
  Value* root = reader.JsonToValue(json, true, allow_trailing_comma);
  if (root)
    return root;

  if (error_code)
    *error_code = reader.error_code();
  if (error_message)
    *error_message = reader.GetErrorMessage();
  return nullptr;
}

// static
std::string JsonReader::ErrorCodeToString(ErrorCode error_code) {
  switch (error_code) {
    case JSON_NO_ERROR:
      return std::string();
    case JSON_BAD_ROOT_ELEMENT_TYPE:
      return kBadRootElementType;
    case JSON_INVALID_ESCAPE:
      return kInvalidEscape;
    case JSON_SYNTAX_ERROR:
      return kSyntaxError;
    case JSON_TRAILING_COMMA:
      return kTrailingComma;
    case JSON_TOO_MUCH_NESTING:
      return kTooMuchNesting;
    case JSON_UNEXPECTED_DATA_AFTER_ROOT:
      return kUnexpectedDataAfterRoot;
    case JSON_UNSUPPORTED_ENCODING:
      return kUnsupportedEncoding;
    case JSON_UNQUOTED_DICTIONARY_KEY:
      return kUnquotedDictionaryKey;
  }
  NOTREACHED();
  return std::string();
}

std::string JsonReader::GetErrorMessage() const {
  if (error_line_ || error_col_) {
    return StringPrintf(kErrorMessageFormat, error_line_, error_col_,
                        ErrorCodeToString(error_code_).c_str());
  }
  return ErrorCodeToString(error_code_);
}

Value* JsonReader::JsonToValue(const std::string& json,
                               bool check_root,
                               bool allow_trailing_comma) {
  error_code_ = JSON_NO_ERROR;
  error_line_ = 0;
  error_col_ = 0;
  stack_depth_ = 0;
  allow_trailing_comma_ = allow_trailing_comma;

  // The text ends at its first zero byte.
  const std::string text(json.c_str());
  // Checked before widening, and recorded directly because SetErrorCode needs start_pos_ to count
  // a position.
  if (!IsStringUTF8(text)) {
    error_code_ = JSON_UNSUPPORTED_ENCODING;
    return nullptr;
  }

  // The wide copy ends with a zero unit, which the parser takes as the end of
  // input.
  const string16 json_wide = UTF8ToWide(text);
  // Both pointers point into json_wide, a local, so each return below sets them back to null
  // before it goes away.
  start_pos_ = json_wide.c_str();
  // The mark is skipped in start_pos_ too, so it does not count as a column in error positions.
  if (*start_pos_ == kByteOrderMark)
    ++start_pos_;
  json_pos_ = start_pos_;

  std::unique_ptr<Value> root(BuildValue(check_root));
  if (root) {
    if (ParseToken().type == Token::END_OF_INPUT) {
      start_pos_ = json_pos_ = nullptr;
      return root.release();
    }
    SetErrorCode(JSON_UNEXPECTED_DATA_AFTER_ROOT, json_pos_);
  }

  // Any failure without a more specific error is a syntax error.
  if (error_code_ == JSON_NO_ERROR)
    SetErrorCode(JSON_SYNTAX_ERROR, json_pos_);

  start_pos_ = json_pos_ = nullptr;
  return nullptr;
}

// Returns the value at the cursor, owned by the caller, and leaves the cursor just past it; null
// on failure. A null with no error recorded becomes a syntax error in JsonToValue.
Value* JsonReader::BuildValue(bool is_root) {
  // Each nested call adds a level, scalars included, and the destructor takes it off on every
  // return path. [[1]] reaches depth 3: two arrays and the number. The limit bounds the recursion
  // on deeply nested input.
  ScopedDepth depth(&stack_depth_);
  if (stack_depth_ > kStackLimit) {
    SetErrorCode(JSON_TOO_MUCH_NESTING, json_pos_);
    return nullptr;
  }

  Token token = ParseToken();
  if (is_root && token.type != Token::OBJECT_BEGIN && token.type != Token::ARRAY_BEGIN) {
    SetErrorCode(JSON_BAD_ROOT_ELEMENT_TYPE, json_pos_);
    return nullptr;
  }

  std::unique_ptr<Value> node;
  switch (token.type) {
    case Token::NULL_TOKEN:
      node.reset(Value::CreateNullValue());
      break;

    case Token::BOOL_TRUE:
      node.reset(Value::CreateBooleanValue(true));
      break;

    case Token::BOOL_FALSE:
      node.reset(Value::CreateBooleanValue(false));
      break;

    case Token::NUMBER:
      node.reset(DecodeNumber(token));
      if (!node)
        return nullptr;
      break;

    case Token::STRING: {
      string16 decoded;
      if (!DecodeString(token, &decoded))
        return nullptr;
      node.reset(Value::CreateStringValue(decoded));
      break;
    }

    case Token::ARRAY_BEGIN: {
      // For [1,2] the cursor goes from 0 to 1 past the bracket, 2 after the first element, 3 after
      // the comma and 4 after the second; token is then the closing bracket, and the shared step
      // after the switch makes it 5.
      json_pos_ += token.length;
      token = ParseToken();

      std::unique_ptr<ListValue> list(new ListValue);
      while (token.type != Token::ARRAY_END) {
        // The token read above was only a peek, so BuildValue parses it again from the same
        // cursor. A comma here, as in [,1], makes it return null and the whole list fails.
        Value* element = BuildValue(false);
        if (!element)
          return nullptr;
        list->Append(element);

        // After an element comes a comma or the end of the list.
        token = ParseToken();
        if (token.type == Token::LIST_SEPARATOR) {
          json_pos_ += token.length;
          token = ParseToken();
          // Tested here because the loop condition alone would end the list quietly and accept
          // [1,] whatever the flag says.
          if (token.type == Token::ARRAY_END) {
            if (!allow_trailing_comma_) {
              SetErrorCode(JSON_TRAILING_COMMA, json_pos_);
              return nullptr;
            }
            break;
          }
        } else if (token.type != Token::ARRAY_END) {
          return nullptr;
        }
      }
      node = std::move(list);
      break;
    }

    case Token::OBJECT_BEGIN: {
      json_pos_ += token.length;
      token = ParseToken();

      std::unique_ptr<DictionaryValue> dictionary(new DictionaryValue);
      while (token.type != Token::OBJECT_END) {
        if (token.type != Token::STRING) {
          SetErrorCode(JSON_UNQUOTED_DICTIONARY_KEY, json_pos_);
          return nullptr;
        }
        string16 key;
        bool success = DecodeString(token, &key);
        DCHECK(success);
        if (!success)
          return nullptr;
        json_pos_ += token.length;

        token = ParseToken();
        // A missing colon sets no error here; JsonToValue then reports a syntax error at the token
        // found in its place, unless that token recorded one itself.
        if (token.type != Token::OBJECT_PAIR_SEPARATOR)
          return nullptr;
        json_pos_ += token.length;

        Value* value = BuildValue(false);
        if (!value)
          return nullptr;
        // A repeated key replaces the earlier value.
        dictionary->SetWithoutPathExpansion(WideToUTF8(key), value);

        // After an entry comes a comma or the end of the object.
        token = ParseToken();
        if (token.type == Token::LIST_SEPARATOR) {
          json_pos_ += token.length;
          token = ParseToken();
          if (token.type == Token::OBJECT_END) {
            if (!allow_trailing_comma_) {
              SetErrorCode(JSON_TRAILING_COMMA, json_pos_);
              return nullptr;
            }
            break;
          }
        } else if (token.type != Token::OBJECT_END) {
          return nullptr;
        }
      }
      node = std::move(dictionary);
      break;
    }

    default:
      // End of input, a separator, a closing bracket or an invalid token.
      return nullptr;
  }

  // Move past the value's last token.
  json_pos_ += token.length;
  return node.release();
}

// Classifies the token at the cursor without moving past it; the caller adds token.length when it
// takes the token. An invalid token has a null begin and zero length, so its text must not be
// read.
JsonReader::Token JsonReader::ParseToken() {
  EatWhitespaceAndComments();

  switch (*json_pos_) {
    case '\0':
      return Token(Token::END_OF_INPUT, json_pos_, 1);
    case 'n':
      if (NextStringMatch(kNullString))
        return Token(Token::NULL_TOKEN, json_pos_, 4);
      break;
    case 't':
      if (NextStringMatch(kTrueString))
        return Token(Token::BOOL_TRUE, json_pos_, 4);
      break;
    case 'f':
      if (NextStringMatch(kFalseString))
        return Token(Token::BOOL_FALSE, json_pos_, 5);
      break;
    case '[':
      return Token(Token::ARRAY_BEGIN, json_pos_, 1);
    case ']':
      return Token(Token::ARRAY_END, json_pos_, 1);
    case ',':
      return Token(Token::LIST_SEPARATOR, json_pos_, 1);
    case '{':
      return Token(Token::OBJECT_BEGIN, json_pos_, 1);
    case '}':
      return Token(Token::OBJECT_END, json_pos_, 1);
    case ':':
      return Token(Token::OBJECT_PAIR_SEPARATOR, json_pos_, 1);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ParseNumberToken();
    case '"':
      return ParseStringToken();
    default:
      break;
  }
  return Token(Token::INVALID_TOKEN, nullptr, 0);
}

// Measures a number without converting it. For -1.5e+3 the length grows to 2 with the integer
// part, 4 with the fraction and 7 with the exponent. A part without digits, as in 1. or 2e, makes
// the token invalid.
JsonReader::Token JsonReader::ParseNumberToken() {
  // [minus] int [frac] [exp]
  Token token(Token::NUMBER, json_pos_, 0);
  if (*json_pos_ == '-')
    ++token.length;

  if (!ReadInt(&token, false))
    return Token(Token::INVALID_TOKEN, nullptr, 0);

  char16 c = token.NextChar();
  if (c == '.') {
    ++token.length;
    if (!ReadInt(&token, true))
      return Token(Token::INVALID_TOKEN, nullptr, 0);
    c = token.NextChar();
  }

  if (c == 'e' || c == 'E') {
    ++token.length;
    c = token.NextChar();
    if (c == '-' || c == '+')
      ++token.length;
    if (!ReadInt(&token, true))
      return Token(Token::INVALID_TOKEN, nullptr, 0);
  }

  return token;
}

// Adds a run of digits to the token. An empty run fails; a leading zero passes in fractions and
// exponents, or as the single digit 0, so 1.05 is accepted and 01 is not.
bool JsonReader::ReadInt(Token* token, bool can_have_leading_zeros) {
  const char16 first = token->NextChar();
  size_t length = 0;
  while (IsDecimalDigit(token->NextChar())) {
    ++token->length;
    ++length;
  }
  if (length == 0)
    return false;
  return can_have_leading_zeros || length == 1 || first != '0';
}

// Finds the closing quote and checks the escapes, leaving the text undecoded. An unterminated
// string gives an invalid token and records no error, which is left to the callers. Raw line
// breaks are let through.
JsonReader::Token JsonReader::ParseStringToken() {
  // Starts just after the opening quote.
  Token token(Token::STRING, json_pos_, 1);
  char16 c = token.NextChar();
  while (c != '\0') {
    if (c == '\\') {
      ++token.length;
      c = token.NextChar();
      switch (c) {
        case 'x':
          if (!ReadHexDigits(&token, 2)) {
            SetErrorCode(JSON_INVALID_ESCAPE, json_pos_ + token.length);
            return Token(Token::INVALID_TOKEN, nullptr, 0);
          }
          break;
        case 'u':
          if (!ReadHexDigits(&token, 4)) {
            SetErrorCode(JSON_INVALID_ESCAPE, json_pos_ + token.length);
            return Token(Token::INVALID_TOKEN, nullptr, 0);
          }
          break;
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case 'v':
        case '"':
          break;
        default:
          // token.length stands at the character after the backslash, so ["\q"] is reported at
          // column 4, the q. Text that ends right after a backslash also lands here.
          SetErrorCode(JSON_INVALID_ESCAPE, json_pos_ + token.length);
          return Token(Token::INVALID_TOKEN, nullptr, 0);
      }
    } else if (c == '"') {
      ++token.length;
      return token;
    }
    ++token.length;
    c = token.NextChar();
  }
  return Token(Token::INVALID_TOKEN, nullptr, 0);
}

bool JsonReader::ReadHexDigits(Token* token, int digits) {
  // The escape letter is at begin[length]; the digits follow it. A zero unit
  // is not a digit, so this never reads past the end of the text.
  for (int i = 1; i <= digits; ++i) {
    if (!IsHexDigit(token->begin[token->length + i]))
      return false;
  }
  // Moved on only when all the digits are present, so a failure is reported at the escape letter.
  token->length += digits;
  return true;
}

Value* JsonReader::DecodeNumber(const Token& token) {
  // Integers are tried first: 12 becomes an integer value, while 1.0 and, with a 32-bit int,
  // 3000000000 become doubles.
  const std::string number = WideToUTF8(string16(token.begin, token.length));

  int integer = 0;
  if (StringToInt(number, &integer))
    return Value::CreateIntegerValue(integer);

  // Fractions, exponents and integers beyond the range of an int. A number
  // out of the range of a double (overflow or underflow) is refused.
  double real = 0;
  if (StringToDouble(number, &real) && std::isfinite(real))
    return Value::CreateDoubleValue(real);

  return nullptr;
}

// Expects a token from ParseStringToken, with quotes at both ends and complete escapes; the reads
// past a backslash below depend on that and check no bounds.
bool JsonReader::DecodeString(const Token& token, string16* decoded) {
  DCHECK_GE(token.length, 2u);
  decoded->clear();
  decoded->reserve(token.length - 2);
  const char16* const end = token.begin + token.length - 1;
  for (const char16* pos = token.begin + 1; pos < end; ++pos) {
    char16 c = *pos;
    if (c != '\\') {
      decoded->push_back(c);
      continue;
    }

    c = *++pos;
    switch (c) {
      case '"':
      case '/':
      case '\\':
        decoded->push_back(c);
        break;
      case 'b':
        decoded->push_back('\b');
        break;
      case 'f':
        decoded->push_back('\f');
        break;
      case 'n':
        decoded->push_back('\n');
        break;
      case 'r':
        decoded->push_back('\r');
        break;
      case 't':
        decoded->push_back('\t');
        break;
      case 'v':
        decoded->push_back('\v');
        break;
      case 'x':
        // Two digits make one unit: \x41 gives 4 * 16 + 1 = 65, an A. Adding 2 leaves pos on the
        // last digit, and the loop steps past it.
        decoded->push_back(
            static_cast<char16>((HexDigitToInt(pos[1]) << 4) + HexDigitToInt(pos[2])));
        pos += 2;
        break;
      case 'u':
        // Each escape gives one unit, so a surrogate pair written as two escapes comes out as two
        // adjacent units.
        decoded->push_back(static_cast<char16>(
            (HexDigitToInt(pos[1]) << 12) + (HexDigitToInt(pos[2]) << 8) +
            (HexDigitToInt(pos[3]) << 4) + HexDigitToInt(pos[4])));
        pos += 4;
        break;
      default:
        // The tokenizer lets no other escape through.
        NOTREACHED();
        return false;
    }
  }
  return true;
}

bool JsonReader::NextStringMatch(const char* literal) const {
  // The zero at the end of the text never matches, so this stops there.
  for (size_t i = 0; literal[i]; ++i) {
    if (json_pos_[i] != static_cast<unsigned char>(literal[i]))
      return false;
  }
  return true;
}

void JsonReader::EatWhitespaceAndComments() {
  while (*json_pos_ != '\0') {
    switch (*json_pos_) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        ++json_pos_;
        break;
      case '/':
        // A slash that opens no comment stays under the cursor. Returning leaves it for ParseToken
        // to reject; going on would loop forever.
        if (!EatComment())
          return;
        break;
      default:
        return;
    }
  }
}

bool JsonReader::EatComment() {
  if (*json_pos_ != '/')
    return false;

  const char16 next_char = json_pos_[1];
  if (next_char == '/') {
    // To the end of the line, line break included, or of the text.
    json_pos_ += 2;
    while (*json_pos_ != '\0') {
      const char16 c = *json_pos_++;
      if (c == '\n' || c == '\r')
        return true;
    }
    return true;
  }

  if (next_char == '*') {
    // Through the next "*/", or to the end of the text.
    json_pos_ += 2;
    while (*json_pos_ != '\0') {
      if (json_pos_[0] == '*' && json_pos_[1] == '/') {
        json_pos_ += 2;
        return true;
      }
      ++json_pos_;
    }
    return true;
  }

  return false;
}

// Records the first error and ignores later ones, so a specific error from an inner call survives
// the general ones set on the way out.
void JsonReader::SetErrorCode(ErrorCode error, const char16* error_position) {
  if (error_code_ != JSON_NO_ERROR)
    return;

  int line_number = 1;
  int column_number = 1;
  for (const char16* pos = start_pos_; pos < error_position && *pos != '\0'; ++pos) {
    if (*pos == '\n') {
      ++line_number;
      column_number = 1;
    } else {
      ++column_number;
    }
  }

  error_code_ = error;
  error_line_ = line_number;
  error_col_ = column_number;
}

}  // namespace base
