/*
 * Checks how JsonReader turns text into a tree of Values, and which error and position it reports
 * when it refuses. Two tables carry most cases: one pairs documents with the compact text that
 * JsonWriter makes of their trees, the other pairs rejected documents with an error code, line and
 * column. Separate tests cover nesting depth, numbers, strings, reuse of one reader and a process
 * locale with a decimal comma. The caller owns a returned tree, and lists or dictionaries fetched
 * from it last only as long as it does.
 */
#include "base/algorithm/json/json_reader.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/algorithm/json/json_writer.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "tests/support/comma_locale.h"
#include "tests/support/test_support.h"


namespace base {
namespace {

// The compact, escaped text of |value|, to compare trees in one line.
std::string Compact(const Value* value) {
  std::string json;
  JsonWriter::Write(value, false, &json);
  return json;
}

// Takes over the raw pointer from Read, which is null on failure. |json| is a std::string, so a
// test can pass text with a zero byte in it by giving the length.
std::unique_ptr<Value> Parse(const std::string& json, bool allow_trailing_comma = false) {
  return std::unique_ptr<Value>(JsonReader::Read(json, allow_trailing_comma));
}

TEST(JsonReaderTest, ErrorTexts) {
  EXPECT_EQ("", JsonReader::ErrorCodeToString(JsonReader::JSON_NO_ERROR));
  EXPECT_EQ("Root value must be an array or object.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE));
  EXPECT_EQ("Invalid escape sequence.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_INVALID_ESCAPE));
  EXPECT_EQ("Syntax error.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_SYNTAX_ERROR));
  EXPECT_EQ("Trailing comma not allowed.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_TRAILING_COMMA));
  EXPECT_EQ("Too much nesting.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_TOO_MUCH_NESTING));
  EXPECT_EQ("Unexpected data after root element.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_UNEXPECTED_DATA_AFTER_ROOT));
  EXPECT_EQ("Unsupported encoding. JSON must be UTF-8.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_UNSUPPORTED_ENCODING));
  EXPECT_EQ("Dictionary keys must be quoted.",
            JsonReader::ErrorCodeToString(JsonReader::JSON_UNQUOTED_DICTIONARY_KEY));
}

// Documents that parse, and the compact text of their trees.
TEST(JsonReaderTest, ValidDocuments) {
  struct Case {
    // A C string cannot carry a zero byte into the reader, so those cases follow the loop.
    const char* json;
    bool allow_trailing_comma;
    const char* expected;
  } cases[] = {
      {"{}", false, "{}"},
      {"[]", false, "[]"},
      {" \t\r\n[ ] \r\n", false, "[]"},
      {"[null,true,false]", false, "[null,true,false]"},
      {"[1,-2,0,-0]", false, "[1,-2,0,0]"},
      {"[2147483647,-2147483648]", false, "[2147483647,-2147483648]"},
      {"{\"b\":1,\"a\":[2,{\"c\":\"d\"}]}", false, "{\"a\":[2,{\"c\":\"d\"}],\"b\":1}"},
      // A repeated key keeps the later value; dots in keys have no meaning.
      {"{\"k\":1,\"k\":2}", false, "{\"k\":2}"},
      {"{\"a.b\":1}", false, "{\"a.b\":1}"},
      {"{\"\":1}", false, "{\"\":1}"},
      // Trailing commas on request.
      {"[1,]", true, "[1]"},
      {"{\"a\":1,}", true, "{\"a\":1}"},
      {"[[],{},]", true, "[[],{}]"},
      // Comments.
      {"[1] // the end", false, "[1]"},
      {"[1] /* never closed", false, "[1]"},
      {"// first\n[1,/* two */2 // line\r,3]", false, "[1,2,3]"},
      {"/**/[/*/ still comment */]", false, "[]"},
      // A byte-order mark is skipped; a zero byte ends the text.
      {"\xEF\xBB\xBF[1]", false, "[1]"},
      // Strings.
      {"[\"\\u00e9\"]", false, "[\"\\u00E9\"]"},
      {"[\"\\x41\\x7a\"]", false, "[\"Az\"]"},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\v\"]", false,
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u000B\"]"},
      {"[\"a\nb\"]", false, "[\"a\\nb\"]"},
      {"[\"\\ud83d\\ude00\"]", false, "[\"\\uD83D\\uDE00\"]"},
      {"[\"\\ud83d\"]", false, "[\"\\uFFFD\"]"},
      {"[\"\\u0000\"]", false, "[\"\\u0000\"]"},
      {"[\"\xE4\xB8\xAD\"]", false, "[\"\\u4E2D\"]"},
      {"{\"\\u00e9\":\"k\"}", false, "{\"\\u00E9\":\"k\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Start values that a successful read must leave alone: the outputs are written only on
    // failure.
    int error_code = -1;
    std::string error_message = "untouched";
    std::unique_ptr<Value> root(JsonReader::ReadAndReturnError(
        c.json, c.allow_trailing_comma, &error_code, &error_message));
    ASSERT_TRUE(root);
    EXPECT_EQ(c.expected, Compact(root.get()));
    EXPECT_EQ(-1, error_code);
    EXPECT_EQ("untouched", error_message);
  }

  // The explicit length keeps the zero byte: 3 bytes for "[1]", 1 for the zero and 7 for
  // "garbage".
  std::unique_ptr<Value> root = Parse(std::string("[1]\0garbage", 11));
  ASSERT_TRUE(root);
  EXPECT_EQ("[1]", Compact(root.get()));
  // Here the zero falls inside a string. The text ends there with the quote still open, so the
  // read fails.
  root = Parse(std::string("[\"a\0b\"]", 7));
  EXPECT_FALSE(root);
}

// Documents that fail, with the error and its position.
TEST(JsonReaderTest, Errors) {
  // Each row gives a rejected document and the place that the message must name. A broken number
  // or an unclosed string is reported where it begins, so both [1e400] and ["open give column 2.
  // In [truex] the word true is accepted and the x after it, column 6, is the error.
  struct Case {
    const char* json;
    bool allow_trailing_comma;
    // An int, as the reader's output is. It is cast back to the enum below to look up the text.
    int error;
    int line;
    // Counts from 1 in UTF-16 units, not bytes. In the row with the emoji, the bracket, the quote,
    // two units, the quote and the comma put the closing bracket in column 7. A byte-order mark
    // does not count.
    int column;
  } cases[] = {
      // The root must be a container.
      {"1", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      {"\"text\"", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      {"true", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      {"null", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      {"\n  -5", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 2, 3},
      {"", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      {"\xEF\xBB\xBF", false, JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, 1, 1},
      // Escapes: the position is the character after the backslash.
      {"[\"\\q\"]", false, JsonReader::JSON_INVALID_ESCAPE, 1, 4},
      {"[\"ab\\u12\"]", false, JsonReader::JSON_INVALID_ESCAPE, 1, 6},
      {"[\"\\x4\"]", false, JsonReader::JSON_INVALID_ESCAPE, 1, 4},
      {"[\"\\", false, JsonReader::JSON_INVALID_ESCAPE, 1, 4},
      {"[\"\\U0041\"]", false, JsonReader::JSON_INVALID_ESCAPE, 1, 4},
      // Syntax errors.
      {"[01]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1.]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[.5]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[-]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1e]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[+1]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1e400]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[-1e400]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1e-400]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1 2]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 4},
      {"[1,,2]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 4},
      {"[truex]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 6},
      {"[tru]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[\"open", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1", false, JsonReader::JSON_SYNTAX_ERROR, 1, 3},
      {"[", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[/ 1]", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"{\"a\" 1}", false, JsonReader::JSON_SYNTAX_ERROR, 1, 6},
      {"{\"a\":}", false, JsonReader::JSON_SYNTAX_ERROR, 1, 6},
      {"{\"a\":1 \"b\":2}", false, JsonReader::JSON_SYNTAX_ERROR, 1, 8},
      {"[}", false, JsonReader::JSON_SYNTAX_ERROR, 1, 2},
      {"[1,]]", true, JsonReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 5},
      // Trailing commas; line feeds start lines, carriage returns do not.
      {"[1,]", false, JsonReader::JSON_TRAILING_COMMA, 1, 4},
      {"{\"a\":1,}", false, JsonReader::JSON_TRAILING_COMMA, 1, 8},
      {"[\n1,\n]", false, JsonReader::JSON_TRAILING_COMMA, 3, 1},
      {"[1,\r]", false, JsonReader::JSON_TRAILING_COMMA, 1, 5},
      {"\xEF\xBB\xBF[1,]", false, JsonReader::JSON_TRAILING_COMMA, 1, 4},
      // Columns count UTF-16 units.
      {"[\"\xC3\xA9\",]", false, JsonReader::JSON_TRAILING_COMMA, 1, 6},
      {"[\"\xF0\x9F\x98\x80\",]", false, JsonReader::JSON_TRAILING_COMMA, 1, 7},
      // Data after the root.
      {"[1]x", false, JsonReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 4},
      {"[1] []", false, JsonReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 5},
      {"{}\n/", false, JsonReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 2, 1},
      // The first error recorded is the one reported.
      {"[1] \"\\q\"", false, JsonReader::JSON_INVALID_ESCAPE, 1, 7},
      {"{\"\\q\":1}", false, JsonReader::JSON_INVALID_ESCAPE, 1, 4},
      // Keys must be strings.
      {"{a:1}", false, JsonReader::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
      {"{\"a\":1, 2:3}", false, JsonReader::JSON_UNQUOTED_DICTIONARY_KEY, 1, 9},
      {"{", false, JsonReader::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
      {"{\"open", false, JsonReader::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    int error_code = -1;
    std::string error_message;
    std::unique_ptr<Value> root(JsonReader::ReadAndReturnError(
        c.json, c.allow_trailing_comma, &error_code, &error_message));
    EXPECT_FALSE(root);
    EXPECT_EQ(c.error, error_code);
    // Builds the full message from the row, so a row checks the position and the wording together
    // with the code.
    EXPECT_EQ(
        "Line: " + std::to_string(c.line) + ", column: " + std::to_string(c.column) +
            ", " +
            JsonReader::ErrorCodeToString(static_cast<JsonReader::ErrorCode>(c.error)),
        error_message);
  }
}

TEST(JsonReaderTest, TrailingCommaMessage) {
  int error_code = 0;
  std::string error_message;
  EXPECT_EQ(nullptr,
            JsonReader::ReadAndReturnError("[1,]", false, &error_code, &error_message));
  // Written as a number, while the other tests use the names, so this line fails if the enum is
  // renumbered.
  EXPECT_EQ(4, error_code);
  EXPECT_EQ("Line: 1, column: 4, Trailing comma not allowed.", error_message);

  // Null outputs are allowed.
  EXPECT_EQ(nullptr, JsonReader::ReadAndReturnError("[1,]", false, nullptr, nullptr));
  EXPECT_EQ(nullptr, JsonReader::Read("[1,]", false));
}

TEST(JsonReaderTest, InvalidUTF8HasNoPosition) {
  // Four ways to break UTF-8: a byte that never occurs in it, a lead byte without its
  // continuation, an encoded surrogate (U+D800), and the byte-order mark of big-endian UTF-16.
  const char* const kInvalid[] = {"[\"\xFF\"]", "[\"\xC3\"]", "[\"\xED\xA0\x80\"]",
                                  "\xFE\xFF[]"};
  for (const char* json : kInvalid) {
    SCOPED_TRACE(json);
    int error_code = 0;
    std::string error_message;
    EXPECT_EQ(nullptr,
              JsonReader::ReadAndReturnError(json, true, &error_code, &error_message));
    EXPECT_EQ(JsonReader::JSON_UNSUPPORTED_ENCODING, error_code);
    // The bare text, without the "Line: ..., column: ..." prefix that the other errors carry.
    EXPECT_EQ("Unsupported encoding. JSON must be UTF-8.", error_message);
  }
  // Bytes after a zero byte are not read.
  EXPECT_TRUE(Parse(std::string("[]\0\xFF", 4)));
}

TEST(JsonReaderTest, NestingLimit) {
  // Wraps |inner| in |depth| arrays: nested(2, "1") gives [[1]].
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };

  // 100 levels are the most that parse. One more fails at column 101, the bracket that opens the
  // level over the limit.
  std::unique_ptr<Value> root = Parse(nested(100, ""));
  ASSERT_TRUE(root);
  const ListValue* list = nullptr;
  ASSERT_TRUE(root->GetAsList(&list));
  EXPECT_EQ(1u, list->GetSize());

  int error_code = 0;
  std::string error_message;
  EXPECT_EQ(nullptr, JsonReader::ReadAndReturnError(nested(101, ""), false, &error_code,
                                                    &error_message));
  EXPECT_EQ(JsonReader::JSON_TOO_MUCH_NESTING, error_code);
  EXPECT_EQ("Line: 1, column: 101, Too much nesting.", error_message);

  // Every value counts a level, the innermost scalar too.
  EXPECT_TRUE(Parse(nested(99, "1")));
  // Cleared because the previous call left the same code behind, which would otherwise pass for
  // the result of the next one.
  error_code = 0;
  // The 100 arrays and the 1 inside them make 101 levels, one too many.
  EXPECT_EQ(nullptr, JsonReader::ReadAndReturnError(nested(100, "1"), false, &error_code,
                                                    nullptr));
  EXPECT_EQ(JsonReader::JSON_TOO_MUCH_NESTING, error_code);

  // Objects count as arrays do; the position is where the value was expected.
  std::string objects;
  // Each turn adds 6 characters, so the hundredth object ends at column 600 and the 1 stands at
  // column 601. The error names column 600, the space right after the last colon, where the value
  // could have begun.
  for (int i = 0; i < 100; ++i)
    objects += "{\"k\": ";
  objects += "1";
  objects += std::string(100, '}');
  EXPECT_EQ(nullptr,
            JsonReader::ReadAndReturnError(objects, false, &error_code, &error_message));
  EXPECT_EQ(JsonReader::JSON_TOO_MUCH_NESTING, error_code);
  EXPECT_EQ("Line: 1, column: 600, Too much nesting.", error_message);

  // Far deeper nesting is refused just the same, without exhausting the stack.
  EXPECT_EQ(nullptr, JsonReader::ReadAndReturnError(std::string(1000000, '['), false,
                                                    &error_code, nullptr));
  EXPECT_EQ(JsonReader::JSON_TOO_MUCH_NESTING, error_code);

  // Siblings do not add up.
  std::string wide = "[";
  // Each sibling is 99 deep inside the outer array, which makes exactly 100. The depth has to drop
  // again after each one, or the second would already be refused.
  for (int i = 0; i < 1000; ++i)
    wide += nested(99, "") + ",";
  // The last element takes up the comma left by the loop, since Parse does not allow a trailing
  // one by default.
  wide += "0]";
  EXPECT_TRUE(Parse(wide));
}

TEST(JsonReaderTest, Numbers) {
  // 2147483648 and -2147483649 are the first whole numbers outside the 32-bit int range and must
  // become doubles instead of failing or wrapping.
  std::unique_ptr<Value> root = Parse(
      "[-0, 2147483648, -2147483649, 1.5, -1.25e2, 1E+2, 0.5e-3, 1e308, "
      "12345678901234567890]");
  ASSERT_TRUE(root);
  const ListValue* list = nullptr;
  ASSERT_TRUE(root->GetAsList(&list));

  // Element 0 is the -0, which is read as the integer 0 and not as a negative zero double.
  int integer = -1;
  EXPECT_TRUE(list->GetInteger(0, &integer));
  EXPECT_EQ(0, integer);

  const double kDoubles[] = {2147483648.0, -2147483649.0, 1.5,   -125.0,
                             100.0,        0.0005,        1e308, 12345678901234567890.0};
  // kDoubles leaves out the -0, so its entry i belongs to list element i + 1.
  for (size_t i = 0; i < sizeof(kDoubles) / sizeof(kDoubles[0]); ++i) {
    Value* element = nullptr;
    ASSERT_TRUE(list->Get(i + 1, &element));
    EXPECT_TRUE(element->IsType(Value::TYPE_DOUBLE)) << i;
    double real = 0;
    EXPECT_TRUE(element->GetAsDouble(&real));
    // An exact comparison on purpose: the reader must arrive at the same double as the compiler
    // does for the literal, for example 0.5e-3 against 0.0005.
    EXPECT_EQ(kDoubles[i], real);
  }
}

TEST(JsonReaderTest, Strings) {
  std::unique_ptr<Value> root = Parse("[\"\\u00e9\", \"\\x41\", \"a\nb\", \"\\u4e2D\"]");
  ASSERT_TRUE(root);
  const ListValue* list = nullptr;
  ASSERT_TRUE(root->GetAsList(&list));
  std::string text;
  EXPECT_TRUE(list->GetString(0, &text));
  EXPECT_EQ("\xC3\xA9", text);
  EXPECT_TRUE(list->GetString(1, &text));
  EXPECT_EQ("A", text);
  EXPECT_TRUE(list->GetString(2, &text));
  EXPECT_EQ("a\nb", text);
  EXPECT_TRUE(list->GetString(3, &text));
  EXPECT_EQ("\xE4\xB8\xAD", text);

  // \xFF is the character U+00FF, not a byte.
  root = Parse("[\"\\xff\"]");
  ASSERT_TRUE(root);
  // The assignment to |root| destroyed the first tree, and |list| pointed into it, so it has to be
  // fetched again.
  ASSERT_TRUE(root->GetAsList(&list));
  EXPECT_TRUE(list->GetString(0, &text));
  EXPECT_EQ("\xC3\xBF", text);
}

TEST(JsonReaderTest, DelegateLayerDocument) {
  // Laid out exactly as the pretty writer does it, with CRLF line ends, three spaces a level and
  // sorted keys. The comparison at the end of the test is byte for byte, so a change in spacing or
  // key order here breaks it.
  const char kJson[] =
      "{\r\n"
      "   \"list\": [ {\r\n"
      "      \"id\": 1,\r\n"
      "      \"ip\": 16777343,\r\n"
      "      \"isp\": 2,\r\n"
      "      \"port\": 8080\r\n"
      "   } ],\r\n"
      "   \"map\": {\r\n"
      "      \"a.b\": \"x\"\r\n"
      "   }\r\n"
      "}\r\n";
  std::unique_ptr<Value> root = Parse(kJson);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->IsType(Value::TYPE_DICTIONARY));
  // The cast is unchecked and relies on the type assertion just above.
  DictionaryValue* dict = static_cast<DictionaryValue*>(root.get());
  ListValue* servers = nullptr;
  ASSERT_TRUE(dict->GetList("list", &servers));
  DictionaryValue* server = nullptr;
  ASSERT_TRUE(servers->GetDictionary(0, &server));
  int value = 0;
  EXPECT_TRUE(server->GetInteger("port", &value));
  EXPECT_EQ(8080, value);
  DictionaryValue* map = nullptr;
  ASSERT_TRUE(dict->GetDictionary("map", &map));
  std::string text;
  // The key itself contains a dot, so it must be looked up whole and not as a path from "a" to
  // "b".
  EXPECT_TRUE(map->GetStringWithoutPathExpansion("a.b", &text));
  EXPECT_EQ("x", text);

  // Writing it back gives the same text.
  std::string json;
  JsonWriter::Write(root.get(), true, &json);
  // Compares the complete text, including the line end after the last brace.
  EXPECT_EQ(kJson, json);
}

TEST(JsonReaderTest, ReaderWithoutRootCheck) {
  JsonReader reader;
  // The second argument asks for the check that the root is a container, and the third allows
  // trailing commas. With the check off, a bare number is a valid document.
  std::unique_ptr<Value> value(reader.JsonToValue(" 12 ", false, false));
  ASSERT_TRUE(value);
  int integer = 0;
  EXPECT_TRUE(value->GetAsInteger(&integer));
  EXPECT_EQ(12, integer);
  EXPECT_EQ(JsonReader::JSON_NO_ERROR, reader.error_code());
  EXPECT_EQ("", reader.GetErrorMessage());

  value.reset(reader.JsonToValue("\"s\" // c", false, false));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->IsType(Value::TYPE_STRING));

  value.reset(reader.JsonToValue("", false, false));
  EXPECT_FALSE(value);
  EXPECT_EQ(JsonReader::JSON_SYNTAX_ERROR, reader.error_code());
  // GetErrorMessage builds the same form of message as ReadAndReturnError, position included.
  EXPECT_EQ("Line: 1, column: 1, Syntax error.", reader.GetErrorMessage());

  // A bare number again, but now with the root check on, so it is refused.
  value.reset(reader.JsonToValue("1", true, false));
  EXPECT_FALSE(value);
  EXPECT_EQ(JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE, reader.error_code());

  // A reader can be used again; each read starts without an error.
  value.reset(reader.JsonToValue("[1,]", true, true));
  EXPECT_TRUE(value);
  // The failed read just before left an error in this reader, so this also shows that a new read
  // clears it.
  EXPECT_EQ(JsonReader::JSON_NO_ERROR, reader.error_code());
}

// Runs with the process locale set to one whose decimal point is a comma.
class JsonCommaLocaleTest : public testing::Test {
 protected:
  void SetUp() override {
    locale_.reset(new test::ScopedCommaDecimalLocale);
    // Which locales are installed depends on the system. A skip in SetUp keeps the test body from
    // running, so the test is not reported as failed where there is none.
    if (!locale_->active())
      GTEST_SKIP() << "no locale with a comma decimal point is available";
  }
  void TearDown() override { locale_.reset(); }

 private:
  // Held by pointer so that the comma locale starts in SetUp and ends in TearDown, not with the
  // fixture object.
  std::unique_ptr<test::ScopedCommaDecimalLocale> locale_;
};

// C functions such as strtod and printf take the decimal point from the process locale. Under a
// comma locale, strtod would stop at the point in "1.5" and give 1, and printf would write 1,5.
// Reading and writing must both keep the point, because in JSON a comma separates elements.
TEST_F(JsonCommaLocaleTest, NumbersKeepThePoint) {
  std::unique_ptr<Value> root = Parse("[1.5, -0.25e1, 3]");
  ASSERT_TRUE(root);
  const ListValue* list = nullptr;
  ASSERT_TRUE(root->GetAsList(&list));
  double real = 0;
  EXPECT_TRUE(list->GetDouble(0, &real));
  EXPECT_EQ(1.5, real);
  EXPECT_TRUE(list->GetDouble(1, &real));
  EXPECT_EQ(-2.5, real);

  // Doubles are written with six decimals, while 3 was read as an integer and stays bare.
  EXPECT_EQ("[1.500000,-2.500000,3]", Compact(root.get()));
  std::string pretty;
  JsonWriter::Write(root.get(), true, &pretty);
  // The pretty form keeps a list of plain numbers on one line, with spaces inside the brackets and
  // a CRLF at the end.
  EXPECT_EQ("[ 1.500000, -2.500000, 3 ]\r\n", pretty);

  // A comma is never a decimal point.
  EXPECT_FALSE(Parse("[1,5.]"));
}

}  // namespace
}  // namespace base
