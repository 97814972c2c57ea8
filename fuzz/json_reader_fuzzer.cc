// Reads the input as JSON with every combination of the reader's options, and
// writes back every tree that parses in every form of the writer.
//
// Besides memory and undefined-behaviour errors it stops on:
//  - a failed read without an error code, or with a malformed message;
//  - options that should only widen what is accepted narrowing it, or changing
//    the tree of a text both accept;
//  - a deep copy that differs from its source;
//  - written text that does not read back, or (with escaping on) that is not
//    reproduced by writing what was read back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/algorithm/json/json_reader.h"
#include "base/algorithm/json/json_writer.h"
#include "base/values.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "json_reader_fuzzer: %s\n%s\n", what, detail.c_str());
  abort();
}

void Require(bool condition, const char* what, const std::string& detail = "") {
  if (!condition)
    Fail(what, detail);
}

std::unique_ptr<base::Value> ReadChecked(const std::string& input,
                                         bool check_root,
                                         bool allow_trailing_comma) {
  base::JsonReader reader;
  std::unique_ptr<base::Value> root(
      reader.JsonToValue(input, check_root, allow_trailing_comma));
  const std::string message = reader.GetErrorMessage();
  if (root) {
    Require(reader.error_code() == base::JsonReader::JSON_NO_ERROR,
            "success with an error code");
    Require(message.empty(), "success with an error message", message);
    if (check_root) {
      Require(root->IsType(base::Value::TYPE_DICTIONARY) ||
                  root->IsType(base::Value::TYPE_LIST),
              "root check let a scalar through");
    }
    return root;
  }

  const int code = reader.error_code();
  Require(code >= base::JsonReader::JSON_BAD_ROOT_ELEMENT_TYPE &&
              code <= base::JsonReader::JSON_UNQUOTED_DICTIONARY_KEY,
          "failure without an error code");
  const std::string text =
      base::JsonReader::ErrorCodeToString(static_cast<base::JsonReader::ErrorCode>(code));
  if (code == base::JsonReader::JSON_UNSUPPORTED_ENCODING) {
    Require(message == text, "encoding error with a position", message);
  } else {
    Require(message.compare(0, 6, "Line: ") == 0, "error without a position", message);
    Require(message.size() > text.size() &&
                message.compare(message.size() - text.size(), text.size(), text) == 0,
            "error message without its text", message);
  }
  return nullptr;
}

void CheckWriter(const base::Value* root) {
  std::unique_ptr<base::Value> copy(root->DeepCopy());
  Require(copy && copy->Equals(root), "deep copy differs");

  for (bool pretty_print : {false, true}) {
    for (bool escape : {false, true}) {
      std::string json;
      base::JsonWriter::WriteWithOptionalEscape(root, pretty_print, escape, &json);
      std::string copy_json;
      base::JsonWriter::WriteWithOptionalEscape(copy.get(), pretty_print, escape,
                                                &copy_json);
      Require(json == copy_json, "copy written differently", json + "\n" + copy_json);

      base::JsonReader reader;
      std::unique_ptr<base::Value> reread(reader.JsonToValue(json, false, false));
      Require(reread != nullptr, "written text does not read back",
              json + "\n" + reader.GetErrorMessage());
      if (!escape)
        continue;
      // Doubles lose digits and non-ASCII text is escaped, but one round
      // settles both: writing the reread tree gives the same text.
      std::string rewritten;
      base::JsonWriter::WriteWithOptionalEscape(reread.get(), pretty_print, escape,
                                                &rewritten);
      Require(json == rewritten, "text not reproduced", json + "\n" + rewritten);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<base::Value> strict = ReadChecked(input, true, false);
  std::unique_ptr<base::Value> lenient = ReadChecked(input, true, true);
  std::unique_ptr<base::Value> any_root = ReadChecked(input, false, false);
  std::unique_ptr<base::Value> any_lenient = ReadChecked(input, false, true);

  // Allowing trailing commas or any root only ever accepts more, and never
  // changes the tree of a text that was accepted already.
  if (strict) {
    Require(lenient && lenient->Equals(strict.get()), "trailing commas changed a tree");
    Require(any_root && any_root->Equals(strict.get()), "root check changed a tree");
  }
  if (lenient)
    Require(any_lenient && any_lenient->Equals(lenient.get()),
            "root check changed a tree");
  if (any_root) {
    Require(any_lenient && any_lenient->Equals(any_root.get()),
            "trailing commas changed a tree");
  }

  std::unique_ptr<base::Value> read(base::JsonReader::Read(input, false));
  Require(base::Value::Equals(read.get(), strict.get()), "Read differs from the reader");

  if (any_lenient)
    CheckWriter(any_lenient.get());
  return 0;
}
