/*
 * Walks a Value tree depth first and appends its JSON text to a single string that the caller
 * owns. Write and WriteWithOptionalEscape empty that string, then hand it to a short-lived
 * JsonWriter, whose BuildJsonString calls itself for the children of lists and dictionaries.
 * Strings and keys go through JsonEscape, which feeds AppendEscapedUnit one byte or UTF-16 unit at
 * a time. Text is only added at the end, so the order of the calls is the order of the output.
 */
#include "base/algorithm/json/json_writer.h"

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"

namespace base {

namespace {

const char kPrettyPrintLineEnding[] = "\r\n";
const int kIndentWidth = 3;

// Appends one code unit (a byte of the narrow form, a UTF-16 unit of the wide
// form) in its escaped form.
void AppendEscapedUnit(unsigned int unit, std::string* dst) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  switch (unit) {
    case '\b':
      dst->append("\\b");
      return;
    case '\t':
      dst->append("\\t");
      return;
    case '\n':
      dst->append("\\n");
      return;
    case '\f':
      dst->append("\\f");
      return;
    case '\r':
      dst->append("\\r");
      return;
    case '"':
      dst->append("\\\"");
      return;
    case '\\':
      dst->append("\\\\");
      return;
    default:
      break;
  }
  if (unit < 32 || unit > 126 || unit == '<' || unit == '>') {
    const char escaped[] = {'\\',
                            'u',
                            kHexDigits[(unit >> 12) & 0xF],
                            kHexDigits[(unit >> 8) & 0xF],
                            kHexDigits[(unit >> 4) & 0xF],
                            kHexDigits[unit & 0xF]};
    dst->append(escaped, sizeof(escaped));
    return;
  }
  dst->push_back(static_cast<char>(unit));
}

}  // namespace

// static
void JsonWriter::Write(const Value* node, bool pretty_print, std::string* json) {
  WriteWithOptionalEscape(node, pretty_print, true, json);
}

// static
void JsonWriter::WriteWithOptionalEscape(const Value* node,
                                         bool pretty_print,
                                         bool escape,
                                         std::string* json) {
  json->clear();
  // 1 KB is enough for most documents without growing.
  json->reserve(1024);
  JsonWriter writer(pretty_print, json);
  writer.BuildJsonString(node, 0, escape);
  if (pretty_print)
    json->append(kPrettyPrintLineEnding);
}

JsonWriter::JsonWriter(bool pretty_print, std::string* json)
    : json_string_(json), pretty_print_(pretty_print) {
  DCHECK(json);
}

// |depth| counts the enclosing dictionaries, not the lists, and matters only for indentation.
// |escape| is handed down unchanged to every string value.
void JsonWriter::BuildJsonString(const Value* node, int depth, bool escape) {
  switch (node->GetType()) {
    case Value::TYPE_NULL:
      json_string_->append("null");
      break;

    case Value::TYPE_BOOLEAN: {
      bool value = false;
      bool result = node->GetAsBoolean(&value);
      DCHECK(result);
      json_string_->append(value ? "true" : "false");
      break;
    }

    case Value::TYPE_INTEGER: {
      int value = 0;
      bool result = node->GetAsInteger(&value);
      DCHECK(result);
      json_string_->append(IntToString(value));
      break;
    }

    case Value::TYPE_DOUBLE: {
      double value = 0;
      bool result = node->GetAsDouble(&value);
      DCHECK(result);
      // The steps below would turn "5" into "5.0", ".5" into "0.5" and "-.5" into "-0.5";
      // "1.500000" passes unchanged.
      std::string real = DoubleToString(value);
      // Keep the text a double when read back, and give it a leading digit.
      if (real.find_first_of(".eE") == std::string::npos)
        real.append(".0");
      if (real[0] == '.')
        real.insert(0, "0");
      else if (real.length() > 1 && real[0] == '-' && real[1] == '.')
        real.insert(1, "0");
      json_string_->append(real);
      break;
    }

    case Value::TYPE_STRING: {
      std::string value;
      bool result = node->GetAsString(&value);
      DCHECK(result);
      if (escape)
        JsonEscape(UTF8ToUTF16(value), true, json_string_);
      else
        JsonEscape(value, true, json_string_);
      break;
    }

    // Pretty printing puts a space inside each bracket, as in "[ 1, 2 ]"; an empty list therefore
    // becomes "[  ]" with two spaces.
    case Value::TYPE_LIST: {
      json_string_->push_back('[');
      if (pretty_print_)
        json_string_->push_back(' ');

      const ListValue* list = static_cast<const ListValue*>(node);
      for (size_t i = 0; i < list->GetSize(); ++i) {
        if (i != 0) {
          json_string_->push_back(',');
          if (pretty_print_)
            json_string_->push_back(' ');
        }

        Value* value = nullptr;
        bool result = list->Get(i, &value);
        DCHECK(result);
        // The list adds no level: a dictionary in a top-level list still indents its entries by
        // three spaces and its closing brace by none.
        BuildJsonString(value, depth, escape);
      }

      if (pretty_print_)
        json_string_->push_back(' ');
      json_string_->push_back(']');
      break;
    }

    case Value::TYPE_DICTIONARY: {
      json_string_->push_back('{');
      if (pretty_print_)
        json_string_->append(kPrettyPrintLineEnding);

      const DictionaryValue* dict = static_cast<const DictionaryValue*>(node);
      for (DictionaryValue::key_iterator key_itr = dict->begin_keys();
           key_itr != dict->end_keys(); ++key_itr) {
        if (key_itr != dict->begin_keys()) {
          json_string_->push_back(',');
          if (pretty_print_)
            json_string_->append(kPrettyPrintLineEnding);
        }

        Value* value = nullptr;
        // The key is looked up whole, so that one with a dot in it, such as "a.b", is not taken
        // for a path through nested dictionaries.
        bool result = dict->GetWithoutPathExpansion(*key_itr, &value);
        DCHECK(result);

        if (pretty_print_)
          IndentLine(depth + 1);
        JsonEscape(UTF8ToUTF16(*key_itr), true, json_string_);
        json_string_->append(pretty_print_ ? ": " : ":");
        BuildJsonString(value, depth + 1, escape);
      }

      // The last entry has no line ending of its own, so one is added before the brace, which then
      // lines up with the line that opened the dictionary.
      if (pretty_print_) {
        json_string_->append(kPrettyPrintLineEnding);
        IndentLine(depth);
      }
      json_string_->push_back('}');
      break;
    }

    default:
      // Binary values have no JSON form.
      NOTREACHED() << "unknown json type";
  }
}

void JsonWriter::IndentLine(int depth) {
  json_string_->append(static_cast<size_t>(depth) * kIndentWidth, ' ');
}

void JsonEscape(const std::string& text, bool put_in_quotes, std::string* dst) {
  if (put_in_quotes)
    dst->push_back('"');
  for (unsigned char byte : text)
    AppendEscapedUnit(byte, dst);
  if (put_in_quotes)
    dst->push_back('"');
}

void JsonEscape(const string16& text, bool put_in_quotes, std::string* dst) {
  if (put_in_quotes)
    dst->push_back('"');
  for (char16 unit : text)
    AppendEscapedUnit(unit, dst);
  if (put_in_quotes)
    dst->push_back('"');
}

std::string JsonQuoted(const std::string& text) {
  std::string quoted;
  JsonEscape(text, true, &quoted);
  return quoted;
}

std::string JsonQuoted(const string16& text) {
  std::string quoted;
  JsonEscape(text, true, &quoted);
  return quoted;
}

}  // namespace base
