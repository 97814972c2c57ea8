/*
 * Checks the text that JsonWriter and the JsonEscape helpers produce, character for character. The
 * tests build Value trees, turn them into strings through the two small helpers below, and compare
 * the result with literal JSON in compact or pretty layout. Two tests also feed the output back
 * through JsonReader to show that types and contents survive. Containers take over the raw
 * pointers handed to them, so values made with new or a Create function are not deleted here.
 */
#include "base/algorithm/json/json_writer.h"

#include <limits>
#include <memory>
#include <string>

#include "base/algorithm/json/json_reader.h"
#include "base/values.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The string starts empty, so a value that yields no text comes back as "".
std::string Write(const Value* value, bool pretty_print) {
  std::string json;
  JsonWriter::Write(value, pretty_print, &json);
  return json;
}

// The second argument of WriteWithOptionalEscape selects pretty printing and the third selects
// escaping by UTF-16 unit. With both false the layout is compact and string values are escaped
// byte by byte.
std::string WriteUnescaped(const Value* value) {
  std::string json;
  JsonWriter::WriteWithOptionalEscape(value, false, false, &json);
  return json;
}

TEST(JsonWriterTest, Scalars) {
  std::unique_ptr<Value> null(Value::CreateNullValue());
  std::unique_ptr<Value> yes(Value::CreateBooleanValue(true));
  std::unique_ptr<Value> no(Value::CreateBooleanValue(false));
  std::unique_ptr<Value> integer(Value::CreateIntegerValue(-42));
  // The smallest int has no positive counterpart, so code that negates a number before printing
  // its digits would overflow here.
  std::unique_ptr<Value> smallest(
      Value::CreateIntegerValue(std::numeric_limits<int>::min()));
  std::unique_ptr<Value> text(Value::CreateStringValue(std::string("x")));
  EXPECT_EQ("null", Write(null.get(), false));
  EXPECT_EQ("true", Write(yes.get(), false));
  EXPECT_EQ("false", Write(no.get(), false));
  EXPECT_EQ("-42", Write(integer.get(), false));
  EXPECT_EQ("-2147483648", Write(smallest.get(), false));
  EXPECT_EQ("\"x\"", Write(text.get(), false));
  // Pretty printing ends the text with a line break even for a lone scalar.
  EXPECT_EQ("null\r\n", Write(null.get(), true));
}

TEST(JsonWriterTest, Doubles) {
  // Doubles are printed with six decimals and no exponent. 0.1234567 rounds to 0.123457, 1e-7
  // vanishes to zero while -1e-7 keeps its sign, and 1e20 is written out in full.
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1.5, "1.500000"},
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {-2.25, "-2.250000"},
      {100.0, "100.000000"},
      {0.1234567, "0.123457"},
      {1e-7, "0.000000"},
      {-1e-7, "-0.000000"},
      {1e20, "100000000000000000000.000000"},
      {2147483648.0, "2147483648.000000"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Value> value(Value::CreateDoubleValue(c.value));
    EXPECT_EQ(c.expected, Write(value.get(), false)) << c.value;
  }

  // A double always reads back as a double.
  std::unique_ptr<Value> whole(Value::CreateDoubleValue(3.0));
  ListValue list;
  // The list owns what it is given, so it gets a copy and the original remains available for the
  // comparison at the end.
  list.Append(whole->DeepCopy());
  std::unique_ptr<Value> read(JsonReader::Read(Write(&list, false), false));
  ASSERT_TRUE(read);
  ListValue* read_list = nullptr;
  ASSERT_TRUE(read->GetAsList(&read_list));
  // Borrowed from the list that was read, so it must not be deleted or outlive that list.
  Value* element = nullptr;
  ASSERT_TRUE(read_list->Get(0, &element));
  EXPECT_TRUE(element->IsType(Value::TYPE_DOUBLE));
  EXPECT_TRUE(element->Equals(whole.get()));
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    const char* utf8;
    const char* escaped;    // escaping on (UTF-16 units)
    const char* unescaped;  // escaping off (bytes)
  } cases[] = {
      {"plain / text", "\"plain / text\"", "\"plain / text\""},
      {"\"\t\xC3\xA9", "\"\\\"\\t\\u00E9\"", "\"\\\"\\t\\u00C3\\u00A9\""},
      {"<a>", "\"\\u003Ca\\u003E\"", "\"\\u003Ca\\u003E\""},
      {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\"", "\"\\b\\f\\n\\r\\\\\""},
      {"\x01\x1F\x7F", "\"\\u0001\\u001F\\u007F\"", "\"\\u0001\\u001F\\u007F\""},
      {"\v", "\"\\u000B\"", "\"\\u000B\""},
      {"~ ", "\"~ \"", "\"~ \""},
      {"\xE4\xB8\xAD", "\"\\u4E2D\"", "\"\\u00E4\\u00B8\\u00AD\""},
      {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\"", "\"\\u00F0\\u009F\\u0098\\u0080\""},
      {"", "\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::unique_ptr<Value> value(Value::CreateStringValue(std::string(c.utf8)));
    EXPECT_EQ(c.escaped, Write(value.get(), false));
    EXPECT_EQ(c.unescaped, WriteUnescaped(value.get()));
  }

  // The explicit length keeps the zero byte and the b after it; without it the string would end
  // after the a.
  std::unique_ptr<Value> zero(Value::CreateStringValue(std::string("a\0b", 3)));
  EXPECT_EQ("\"a\\u0000b\"", Write(zero.get(), false));
}

TEST(JsonWriterTest, KeysAreAlwaysEscapedAsUTF16) {
  DictionaryValue dict;
  // The same two bytes appear in key and value, so the expectations below show that the flag
  // changes how the value is escaped but not the key.
  dict.SetWithoutPathExpansion("\xC3\xA9<\"",
                               Value::CreateStringValue(std::string("\xC3\xA9")));
  EXPECT_EQ("{\"\\u00E9\\u003C\\\"\":\"\\u00E9\"}", Write(&dict, false));
  EXPECT_EQ("{\"\\u00E9\\u003C\\\"\":\"\\u00C3\\u00A9\"}", WriteUnescaped(&dict));
}

TEST(JsonWriterTest, CompactContainers) {
  // Keys come out in byte order whatever the order of insertion: b, a, B is written as B, a, b,
  // since capitals sort before small letters.
  DictionaryValue dict;
  dict.SetInteger("b", 2);
  dict.SetInteger("a", 1);
  dict.SetInteger("B", 0);
  dict.Set("list", new ListValue);
  dict.Set("dict", new DictionaryValue);
  ListValue* list = new ListValue;
  list->Append(Value::CreateNullValue());
  list->Append(Value::CreateBooleanValue(true));
  list->Append(Value::CreateDoubleValue(0.5));
  list->Append(Value::CreateStringValue(std::string("s")));
  dict.Set("values", list);
  // The dot is a path separator, so this creates a dictionary x that holds the key y.
  dict.SetString("x.y", "z");

  EXPECT_EQ(
      "{\"B\":0,\"a\":1,\"b\":2,\"dict\":{},\"list\":[],"
      "\"values\":[null,true,0.500000,\"s\"],\"x\":{\"y\":\"z\"}}",
      Write(&dict, false));
}

TEST(JsonWriterTest, PrettyContainers) {
  // The example layout: a holding 1, b holding a list of 1 and 2.
  DictionaryValue dict;
  dict.SetInteger("a", 1);
  ListValue* list = new ListValue;
  list->Append(Value::CreateIntegerValue(1));
  list->Append(Value::CreateIntegerValue(2));
  dict.Set("b", list);
  EXPECT_EQ(
      "{\r\n"
      "   \"a\": 1,\r\n"
      "   \"b\": [ 1, 2 ]\r\n"
      "}\r\n",
      Write(&dict, true));

  // The opening and closing brackets each bring their own space in pretty layout, so an empty list
  // shows two. An empty dictionary likewise keeps both of its line breaks.
  ListValue empty_list;
  EXPECT_EQ("[  ]\r\n", Write(&empty_list, true));
  EXPECT_EQ("[]", Write(&empty_list, false));
  DictionaryValue empty_dict;
  EXPECT_EQ("{\r\n\r\n}\r\n", Write(&empty_dict, true));
  EXPECT_EQ("{}", Write(&empty_dict, false));

  // Nested dictionaries indent by three spaces per level; lists stay on one line
  // and do not add a level.
  DictionaryValue nested;
  nested.SetInteger("a.b.c", 1);
  nested.Set("a.empty", new DictionaryValue);
  ListValue* servers = new ListValue;
  DictionaryValue* server = new DictionaryValue;
  server->SetInteger("id", 7);
  server->SetString("name", "n");
  servers->Append(server);
  servers->Append(new ListValue);
  nested.Set("servers", servers);
  // The dictionary inside the list sits one level deep, because the list adds none: its keys are
  // indented by six spaces and its closing brace by three.
  EXPECT_EQ(
      "{\r\n"
      "   \"a\": {\r\n"
      "      \"b\": {\r\n"
      "         \"c\": 1\r\n"
      "      },\r\n"
      "      \"empty\": {\r\n"
      "\r\n"
      "      }\r\n"
      "   },\r\n"
      "   \"servers\": [ {\r\n"
      "      \"id\": 7,\r\n"
      "      \"name\": \"n\"\r\n"
      "   }, [  ] ]\r\n"
      "}\r\n",
      Write(&nested, true));

  ListValue top;
  DictionaryValue* element = new DictionaryValue;
  element->SetInteger("a", 1);
  top.Append(element);
  EXPECT_EQ("[ {\r\n   \"a\": 1\r\n} ]\r\n", Write(&top, true));
}

TEST(JsonWriterTest, OutputIsReplaced) {
  ListValue list;
  std::string json = "old text";
  JsonWriter::Write(&list, false, &json);
  EXPECT_EQ("[]", json);
  // The earlier "[]" must be gone, so this call replaces the string as well.
  JsonWriter::WriteWithOptionalEscape(&list, true, false, &json);
  EXPECT_EQ("[  ]\r\n", json);
}

TEST(JsonWriterTest, BinaryValuesAreLeftOut) {
  ListValue list;
  list.Append(Value::CreateIntegerValue(1));
  list.Append(BinaryValue::CreateWithCopiedBuffer("ab", 2));
  // The binary element adds no text of its own, but the comma between the two elements is still
  // written.
  EXPECT_EQ("[1,]", Write(&list, false));
  std::unique_ptr<Value> binary(BinaryValue::CreateWithCopiedBuffer("ab", 2));
  EXPECT_EQ("", Write(binary.get(), false));
}

TEST(JsonWriterTest, RoundTrip) {
  DictionaryValue dict;
  dict.SetInteger("int", -5);
  // 0.25 fits exactly in six decimals. A value such as 0.1234567 would be read back as 0.123457
  // and the comparison would fail.
  dict.SetDouble("double", 0.25);
  dict.SetBoolean("bool", false);
  dict.Set("null", Value::CreateNullValue());
  dict.SetString("text",
                 "line\nbreak \"quoted\" \xE4\xB8\xAD \xF0\x9F\x98\x80 </script>");
  dict.SetString("nested.key", "value");
  ListValue* list = new ListValue;
  list->Append(Value::CreateIntegerValue(1));
  list->Append(new DictionaryValue);
  dict.Set("list", list);

  for (bool pretty : {false, true}) {
    std::string json = Write(&dict, pretty);
    std::unique_ptr<Value> read(JsonReader::Read(json, false));
    ASSERT_TRUE(read) << json;
    EXPECT_TRUE(read->Equals(&dict)) << json;
  }
}

TEST(JsonEscapeTest, FreeFunctions) {
  std::string out = "prefix:";
  // JsonEscape appends to its output, which is why the prefix survives and why the string is
  // cleared before the next call. The flag decides whether surrounding quotes are added.
  JsonEscape(std::string("a\"\xC3\xA9"), false, &out);
  EXPECT_EQ("prefix:a\\\"\\u00C3\\u00A9", out);
  out.clear();
  JsonEscape(string16(u"a\"\u00E9"), true, &out);
  EXPECT_EQ("\"a\\\"\\u00E9\"", out);

  EXPECT_EQ("\"\\u003C/tag\\u003E\"", JsonQuoted(std::string("</tag>")));
  // The string16 overload works on UTF-16 units, and this single character is two of them.
  EXPECT_EQ("\"\\uD83D\\uDE00\"", JsonQuoted(string16(u"\U0001F600")));
  EXPECT_EQ("\"\"", JsonQuoted(string16()));
}

}  // namespace
}  // namespace base
