/*
 * Tests a tree of values in which dictionaries and lists own their children and the leaves hold
 * numbers, text or bytes. The tests build trees through setters, read them back through typed
 * getters, and compare, copy and merge them. Ownership is the common thread: a container takes
 * over a node it stores, deletes it on replacement, Clear or destruction, and gives it back when
 * Remove is passed an output. A counting dictionary makes deletions visible, and a fixture with
 * debug checks switched on captures what misuse logs.
 */
#include "base/values.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A dictionary that counts its own deletion, to follow ownership.
class TrackedValue : public DictionaryValue {
 public:
  explicit TrackedValue(int* deletions) : deletions_(deletions) {}
  // The ownership tests delete removed nodes through a Value pointer, so the count depends on the
  // destructor being virtual.
  ~TrackedValue() override { ++*deletions_; }

 private:
  // Points to a counter in the test, which has to outlive the node. The tests therefore declare
  // the counter before the container.
  int* deletions_;
};

// Copies the keys in iteration order, so one comparison checks both which keys exist and how they
// are sorted.
std::vector<std::string> Keys(const DictionaryValue& dict) {
  return std::vector<std::string>(dict.begin_keys(), dict.end_keys());
}

TEST(ValuesTest, TypeTags) {
  // The numbers themselves are pinned, so reordering the enum or inserting a tag in the middle
  // fails here.
  EXPECT_EQ(0, Value::TYPE_NULL);
  EXPECT_EQ(1, Value::TYPE_BOOLEAN);
  EXPECT_EQ(2, Value::TYPE_INTEGER);
  EXPECT_EQ(3, Value::TYPE_DOUBLE);
  EXPECT_EQ(4, Value::TYPE_STRING);
  EXPECT_EQ(5, Value::TYPE_BINARY);
  EXPECT_EQ(6, Value::TYPE_DICTIONARY);
  EXPECT_EQ(7, Value::TYPE_LIST);

  struct Case {
    Value* value;
    Value::ValueType type;
  } cases[] = {
      {Value::CreateNullValue(), Value::TYPE_NULL},
      {Value::CreateBooleanValue(true), Value::TYPE_BOOLEAN},
      {Value::CreateIntegerValue(3), Value::TYPE_INTEGER},
      {Value::CreateDoubleValue(2.5), Value::TYPE_DOUBLE},
      {Value::CreateStringValue(std::string("a")), Value::TYPE_STRING},
      {Value::CreateStringValue(string16(u"a")), Value::TYPE_STRING},
      {BinaryValue::CreateWithCopiedBuffer("ab", 2), Value::TYPE_BINARY},
      {new DictionaryValue, Value::TYPE_DICTIONARY},
      {new ListValue, Value::TYPE_LIST},
  };
  for (const Case& c : cases) {
    // The factories return a new node that the caller owns. Wrapping it here frees it at the end
    // of the round.
    std::unique_ptr<Value> value(c.value);
    EXPECT_EQ(c.type, value->GetType());
    EXPECT_TRUE(value->IsType(c.type));
    // Asks for a type that is sure to differ: null for the other rows, and list for the null row
    // itself.
    EXPECT_FALSE(
        value->IsType(c.type == Value::TYPE_NULL ? Value::TYPE_LIST : Value::TYPE_NULL));
  }
}

TEST(ValuesTest, FundamentalGetters) {
  std::unique_ptr<Value> boolean(Value::CreateBooleanValue(true));
  std::unique_ptr<Value> integer(Value::CreateIntegerValue(-7));
  std::unique_ptr<Value> real(Value::CreateDoubleValue(2.25));

  bool b = false;
  int i = 0;
  double d = 0;
  EXPECT_TRUE(boolean->GetAsBoolean(&b));
  EXPECT_TRUE(b);
  // A boolean is not read as 0 or 1, and further down an integer is not read as a boolean either.
  EXPECT_FALSE(boolean->GetAsInteger(&i));
  EXPECT_FALSE(boolean->GetAsDouble(&d));

  EXPECT_TRUE(integer->GetAsInteger(&i));
  EXPECT_EQ(-7, i);
  // An integer reads as a double; a double never reads as an integer.
  EXPECT_TRUE(integer->GetAsDouble(&d));
  EXPECT_EQ(-7.0, d);
  EXPECT_FALSE(integer->GetAsBoolean(&b));

  EXPECT_TRUE(real->GetAsDouble(&d));
  EXPECT_EQ(2.25, d);
  // The fresh 42 shows that a refused read leaves the output alone: 2.25 is not cut down to 2.
  i = 42;
  EXPECT_FALSE(real->GetAsInteger(&i));
  EXPECT_EQ(42, i);

  // A null output only answers the question.
  EXPECT_TRUE(boolean->GetAsBoolean(nullptr));
  EXPECT_TRUE(integer->GetAsInteger(nullptr));
  EXPECT_TRUE(integer->GetAsDouble(nullptr));
  EXPECT_TRUE(real->GetAsDouble(nullptr));

  // Getters for other types may be called without checking the type first; they answer false.
  std::string text;
  ListValue* list = nullptr;
  EXPECT_FALSE(integer->GetAsString(&text));
  EXPECT_FALSE(integer->GetAsList(&list));
}

TEST(ValuesTest, NonFiniteDoublesAreStoredAsZero) {
  const double kNonFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  // Three ways in are covered: the factory, the constructor and a dictionary setter. Setting d
  // back to 1 before each read proves that the 0 comes from the value and not from the read
  // before.
  for (double value : kNonFinite) {
    double d = 1;
    std::unique_ptr<Value> created(Value::CreateDoubleValue(value));
    EXPECT_TRUE(created->IsType(Value::TYPE_DOUBLE));
    EXPECT_TRUE(created->GetAsDouble(&d));
    EXPECT_EQ(0.0, d);

    FundamentalValue constructed(value);
    d = 1;
    EXPECT_TRUE(constructed.GetAsDouble(&d));
    EXPECT_EQ(0.0, d);

    DictionaryValue dict;
    dict.SetDouble("x", value);
    d = 1;
    EXPECT_TRUE(dict.GetDouble("x", &d));
    EXPECT_EQ(0.0, d);
  }
}

// CaptureLine is a plain function with no context argument, so it finds the running test's list
// through this pointer. It is set between SetUp and TearDown and null otherwise.
std::vector<std::string>* g_messages = nullptr;

// Drops the prefix that ends at message_start and stores the rest, so the tests can search the
// message itself. Returning true marks the line as handled.
bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  g_messages->push_back(text.substr(message_start));
  return true;
}

// With debug checks on, misuse is reported and the operation still behaves.
class ValuesDebugCheckTest : public testing::Test {
 protected:
  // The order matters: the list is reachable before the handler is installed, and the handler is
  // installed before the checks are enabled, so no report can arrive without a place to go.
  void SetUp() override {
    g_messages = &messages_;
    saved_handler_ = logging::GetLogLineHandler();
    logging::SetLogLineHandler(&CaptureLine);
    logging::g_dcheck_state = logging::ENABLE_DCHECK;
  }
  // Undoes SetUp in reverse. The pointer is cleared last because the handler writes through it for
  // as long as it is installed. Checks are set to disabled rather than to a saved state, so tests
  // that run later find them off.
  void TearDown() override {
    logging::g_dcheck_state = logging::DISABLE_DCHECK;
    logging::SetLogLineHandler(saved_handler_);
    g_messages = nullptr;
  }

  // gtest creates a new fixture object for each test, so the list starts empty and a count of 1
  // means one report from this test.
  std::vector<std::string> messages_;
  logging::LogLineHandlerFunction saved_handler_ = nullptr;
};

TEST_F(ValuesDebugCheckTest, NonFiniteDoubleIsReported) {
  std::unique_ptr<Value> value(
      Value::CreateDoubleValue(std::numeric_limits<double>::quiet_NaN()));
  // ASSERT ends the test when nothing was captured; otherwise messages_[0] would index an empty
  // vector.
  ASSERT_EQ(1u, messages_.size());
  EXPECT_NE(
      std::string::npos,
      messages_[0].find("Check failed: false. Non-finite (i.e. NaN or positive/negative "
                        "infinity) values cannot be represented in JSON"));
  double d = 1;
  EXPECT_TRUE(value->GetAsDouble(&d));
  EXPECT_EQ(0.0, d);
}

TEST_F(ValuesDebugCheckTest, TextThatIsNotUTF8IsReportedAndKept) {
  // The byte FF occurs nowhere in UTF-8, so this text is sure to trip the check. The stored text
  // still has to match byte for byte.
  std::unique_ptr<Value> value(Value::CreateStringValue(std::string("a\xFF")));
  ASSERT_EQ(1u, messages_.size());
  EXPECT_NE(std::string::npos,
            messages_[0].find("Check failed: IsStringUTF8(in_value). "));
  std::string text;
  EXPECT_TRUE(value->GetAsString(&text));
  EXPECT_EQ("a\xFF", text);
}

TEST(ValuesTest, Strings) {
  // The same text goes in once as UTF-8 and once as UTF-16. Both read back as the same UTF-8 and
  // compare equal, so the encoding a text came from is not part of the value.
  std::unique_ptr<Value> narrow(Value::CreateStringValue(std::string("h\xC3\xA9llo")));
  std::unique_ptr<Value> wide(Value::CreateStringValue(string16(u"h\u00E9llo")));

  std::string utf8;
  string16 utf16;
  EXPECT_TRUE(narrow->GetAsString(&utf8));
  EXPECT_EQ("h\xC3\xA9llo", utf8);
  EXPECT_TRUE(narrow->GetAsString(&utf16));
  EXPECT_EQ(u"h\u00E9llo", utf16);
  EXPECT_TRUE(wide->GetAsString(&utf8));
  EXPECT_EQ("h\xC3\xA9llo", utf8);
  EXPECT_TRUE(narrow->Equals(wide.get()));
  // The cast selects the std::string overload; a bare nullptr would be ambiguous between that and
  // string16.
  EXPECT_TRUE(narrow->GetAsString(static_cast<std::string*>(nullptr)));

  // An unpaired surrogate is kept as U+FFFD.
  std::unique_ptr<Value> surrogate(Value::CreateStringValue(string16(1, 0xD800)));
  EXPECT_TRUE(surrogate->GetAsString(&utf8));
  EXPECT_EQ("\xEF\xBF\xBD", utf8);

  // Embedded zero bytes are part of the text.
  std::unique_ptr<Value> zero(Value::CreateStringValue(std::string("a\0b", 3)));
  EXPECT_TRUE(zero->GetAsString(&utf8));
  EXPECT_EQ(std::string("a\0b", 3), utf8);

  bool b = false;
  EXPECT_FALSE(narrow->GetAsBoolean(&b));
}

TEST(ValuesTest, BinaryValues) {
  // Without a buffer no value is created, even though the stated size is 4.
  EXPECT_EQ(nullptr, BinaryValue::Create(nullptr, 4));
  EXPECT_EQ(nullptr, BinaryValue::CreateWithCopiedBuffer(nullptr, 4));

  // Create takes over this very array, so the value returns the same pointer and the test must not
  // delete it.
  char* buffer = new char[3]{'x', 'y', 'z'};
  std::unique_ptr<BinaryValue> owned(BinaryValue::Create(buffer, 3));
  ASSERT_TRUE(owned);
  EXPECT_EQ(buffer, owned->GetBuffer());
  EXPECT_EQ(3u, owned->GetSize());

  const char source[] = {'x', 'y', 'z'};
  // Here the caller keeps its buffer. That is essential for source, a local array that must not be
  // deleted.
  std::unique_ptr<BinaryValue> copied(BinaryValue::CreateWithCopiedBuffer(source, 3));
  ASSERT_TRUE(copied);
  EXPECT_NE(source, copied->GetBuffer());
  // Equality goes by size and content: these two values hold the same bytes in different buffers.
  EXPECT_TRUE(owned->Equals(copied.get()));

  std::unique_ptr<Value> copy(owned->DeepCopy());
  ASSERT_TRUE(copy->IsType(Value::TYPE_BINARY));
  EXPECT_NE(owned->GetBuffer(), static_cast<BinaryValue*>(copy.get())->GetBuffer());
  EXPECT_TRUE(copy->Equals(owned.get()));

  std::unique_ptr<BinaryValue> shorter(BinaryValue::CreateWithCopiedBuffer(source, 2));
  // Size 0 with a real pointer makes an empty value, unlike the null pointer above, which makes
  // none.
  std::unique_ptr<BinaryValue> empty(BinaryValue::CreateWithCopiedBuffer(source, 0));
  EXPECT_FALSE(owned->Equals(shorter.get()));
  EXPECT_TRUE(empty->Equals(std::unique_ptr<Value>(empty->DeepCopy()).get()));
  // The same three characters stored as text are not equal to the bytes, as the type counts too.
  std::unique_ptr<Value> text(Value::CreateStringValue(std::string("xyz")));
  EXPECT_FALSE(owned->Equals(text.get()));
}

TEST(ValuesTest, DictionarySetByPathCreatesDictionaries) {
  DictionaryValue dict;
  // The path is split at the dots and missing levels are created: a dictionary a holds a
  // dictionary b, which holds the integer c.
  dict.SetInteger("a.b.c", 5);

  DictionaryValue* a = nullptr;
  DictionaryValue* b = nullptr;
  ASSERT_TRUE(dict.GetDictionary("a", &a));
  ASSERT_TRUE(a->GetDictionary("b", &b));
  int value = 0;
  EXPECT_TRUE(b->GetInteger("c", &value));
  EXPECT_EQ(5, value);
  EXPECT_TRUE(dict.GetInteger("a.b.c", &value));
  // HasKey does not expand paths. It looks for a key spelled a.b.c, and the top level has just a.
  EXPECT_FALSE(dict.HasKey("a.b.c"));

  // A value of another type on the way is replaced by a dictionary.
  DictionaryValue replaced;
  replaced.SetInteger("a", 1);
  replaced.SetString("a.b", "x");
  std::string text;
  EXPECT_TRUE(replaced.GetString("a.b", &text));
  EXPECT_EQ("x", text);
  EXPECT_FALSE(replaced.GetInteger("a", &value));

  // A dictionary on the way is kept.
  replaced.SetString("a.c", string16(u"y"));
  EXPECT_TRUE(replaced.GetString("a.b", &text));
  EXPECT_TRUE(replaced.GetString("a.c", &text));
  EXPECT_EQ("y", text);
}

TEST(ValuesTest, DictionaryGetByPath) {
  DictionaryValue dict;
  dict.Set("list", new ListValue);
  dict.SetString("text", "t");
  // Puts a key spelled a.b next to the path from a to b that the following line creates. The two
  // entries hold 3 and 4 and do not disturb each other.
  dict.SetWithoutPathExpansion("a.b", Value::CreateIntegerValue(3));
  dict.SetInteger("a.b", 4);

  int value = 0;
  // Only dictionaries can be descended into.
  EXPECT_FALSE(dict.Get("list.x", nullptr));
  EXPECT_FALSE(dict.Get("text.x", nullptr));
  EXPECT_FALSE(dict.Get("missing.x", nullptr));
  // A key with a dot is found only without path expansion.
  EXPECT_TRUE(dict.GetIntegerWithoutPathExpansion("a.b", &value));
  EXPECT_EQ(3, value);
  EXPECT_TRUE(dict.GetInteger("a.b", &value));
  EXPECT_EQ(4, value);

  // Empty keys are ordinary keys.
  DictionaryValue empty_keys;
  // Splitting at the dots gives a, the empty key and b; then the empty key and x; then y and the
  // empty key. The checks below walk these levels one key at a time to prove that no empty part is
  // skipped.
  empty_keys.SetInteger("a..b", 1);
  empty_keys.SetInteger(".x", 2);
  empty_keys.SetInteger("y.", 3);
  DictionaryValue* inner = nullptr;
  ASSERT_TRUE(empty_keys.GetDictionaryWithoutPathExpansion("a", &inner));
  EXPECT_TRUE(inner->GetDictionaryWithoutPathExpansion("", nullptr));
  EXPECT_TRUE(empty_keys.GetInteger("a..b", &value));
  EXPECT_EQ(1, value);
  ASSERT_TRUE(empty_keys.GetDictionaryWithoutPathExpansion("", &inner));
  EXPECT_TRUE(inner->GetIntegerWithoutPathExpansion("x", &value));
  EXPECT_EQ(2, value);
  ASSERT_TRUE(empty_keys.GetDictionaryWithoutPathExpansion("y", &inner));
  EXPECT_TRUE(inner->GetIntegerWithoutPathExpansion("", &value));
  EXPECT_EQ(3, value);
}

TEST(ValuesTest, DictionaryTypedGetters) {
  DictionaryValue dict;
  dict.SetBoolean("b", true);
  dict.SetInteger("i", 7);
  dict.SetDouble("d", 1.5);
  dict.SetString("s", "text");
  dict.SetString("w", string16(u"\u4E2D"));
  // The dictionary takes over nodes passed to Set, so the new objects in these lines need no owner
  // of their own.
  dict.Set("bin", BinaryValue::CreateWithCopiedBuffer("1", 1));
  dict.Set("dict", new DictionaryValue);
  dict.Set("list", new ListValue);

  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  string16 w;
  EXPECT_TRUE(dict.GetBoolean("b", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(dict.GetInteger("i", &i));
  EXPECT_EQ(7, i);
  // The dictionary getter follows the same rule as GetAsDouble: the integer 7 reads as 7.0. The
  // reverse, GetInteger on the double d, is refused below.
  EXPECT_TRUE(dict.GetDouble("i", &d));
  EXPECT_EQ(7.0, d);
  EXPECT_TRUE(dict.GetDouble("d", &d));
  EXPECT_EQ(1.5, d);
  EXPECT_TRUE(dict.GetDoubleWithoutPathExpansion("d", &d));
  EXPECT_TRUE(dict.GetString("s", &s));
  EXPECT_EQ("text", s);
  EXPECT_TRUE(dict.GetString("w", &w));
  EXPECT_EQ(u"\u4E2D", w);
  // Text set as UTF-16 can be read as UTF-8: U+4E2D comes back as E4 B8 AD.
  EXPECT_TRUE(dict.GetString("w", &s));
  EXPECT_EQ("\xE4\xB8\xAD", s);
  EXPECT_TRUE(dict.GetStringWithoutPathExpansion("s", &s));
  EXPECT_TRUE(dict.GetStringWithoutPathExpansion("w", &w));
  // With a null output a getter just tells whether an entry of that type exists.
  EXPECT_TRUE(dict.GetBinary("bin", nullptr));
  EXPECT_TRUE(dict.GetDictionary("dict", nullptr));
  EXPECT_TRUE(dict.GetList("list", nullptr));
  EXPECT_TRUE(dict.GetListWithoutPathExpansion("list", nullptr));

  // Missing entries and entries of another type leave the output untouched.
  i = 99;
  s = "untouched";
  EXPECT_FALSE(dict.GetInteger("d", &i));
  EXPECT_FALSE(dict.GetInteger("missing", &i));
  // The path ends early, since s is text and cannot contain x.
  EXPECT_FALSE(dict.GetInteger("s.x", &i));
  EXPECT_EQ(99, i);
  EXPECT_FALSE(dict.GetString("i", &s));
  EXPECT_FALSE(dict.GetString("missing", &s));
  EXPECT_EQ("untouched", s);
  EXPECT_FALSE(dict.GetBinary("s", nullptr));
  EXPECT_FALSE(dict.GetDictionary("list", nullptr));
  EXPECT_FALSE(dict.GetList("dict", nullptr));
  EXPECT_FALSE(dict.GetBoolean("i", &b));
}

TEST(ValuesTest, GetStringASCII) {
  DictionaryValue dict;
  dict.SetString("ascii", "plain text");
  dict.SetString("utf8", "caf\xC3\xA9");
  dict.SetInteger("number", 1);

  std::string out = "untouched";
  EXPECT_TRUE(dict.GetStringASCII("ascii", &out));
  EXPECT_EQ("plain text", out);
  out = "untouched";
  // The text is valid UTF-8, but C3 and A9 lie beyond ASCII, so this getter refuses what GetString
  // would return. The three failures share one check that out is unchanged.
  EXPECT_FALSE(dict.GetStringASCII("utf8", &out));
  EXPECT_FALSE(dict.GetStringASCII("number", &out));
  EXPECT_FALSE(dict.GetStringASCII("missing", &out));
  EXPECT_EQ("untouched", out);
}

TEST(ValuesTest, DictionaryKeysAreInByteOrder) {
  DictionaryValue dict;
  // Keys go in unsorted and come out by unsigned byte value: B (42) before a (61), a.b before ab
  // because the dot (2E) is below b (62), and C3 last. A signed comparison would put C3 A9 ahead
  // of B.
  const char* const kKeys[] = {"b", "\xC3\xA9", "a", "ab", "B", "", "a.b"};
  for (const char* key : kKeys)
    dict.SetWithoutPathExpansion(key, Value::CreateNullValue());
  const std::vector<std::string> expected = {"", "B", "a", "a.b", "ab", "b", "\xC3\xA9"};
  EXPECT_EQ(expected, Keys(dict));
  EXPECT_EQ(7u, dict.size());
  EXPECT_TRUE(dict.HasKey("a.b"));
  EXPECT_FALSE(dict.HasKey("c"));
}

TEST(ValuesTest, DictionaryOwnership) {
  // The running total is the evidence in this test: five tracked nodes are created, and the count
  // has to reach 5 with each deleted once, either by the dictionary or by the test that took it
  // back.
  int deletions = 0;
  {
    DictionaryValue dict;
    TrackedValue* first = new TrackedValue(&deletions);
    dict.Set("x", first);
    // Replacing deletes the earlier value.
    dict.Set("x", new TrackedValue(&deletions));
    EXPECT_EQ(1, deletions);

    // Storing a node again in its own place keeps it alive.
    Value* stored = nullptr;
    ASSERT_TRUE(dict.Get("x", &stored));
    // Old and new node are the same here. Deleting the old one as in an ordinary replacement would
    // leave the dictionary holding a freed pointer.
    dict.SetWithoutPathExpansion("x", stored);
    dict.Set("x", stored);
    EXPECT_EQ(1, deletions);
    Value* again = nullptr;
    ASSERT_TRUE(dict.Get("x", &again));
    EXPECT_EQ(stored, again);

    // Removal with an output hands the node back.
    Value* removed = nullptr;
    EXPECT_TRUE(dict.Remove("x", &removed));
    EXPECT_EQ(stored, removed);
    EXPECT_EQ(1, deletions);
    EXPECT_FALSE(dict.HasKey("x"));
    // Remove passed ownership to the test, so the test has to delete the node; the count goes up
    // here and not at the removal.
    delete removed;
    EXPECT_EQ(2, deletions);

    // Removal without an output deletes it.
    dict.Set("p.q", new TrackedValue(&deletions));
    EXPECT_FALSE(dict.Remove("p.missing", nullptr));
    EXPECT_FALSE(dict.Remove("missing.q", nullptr));
    EXPECT_TRUE(dict.Remove("p.q", nullptr));
    EXPECT_EQ(3, deletions);
    // Removing p.q leaves its parent p in place, although p is now empty.
    EXPECT_TRUE(dict.HasKey("p"));
    EXPECT_FALSE(dict.RemoveWithoutPathExpansion("p.q", nullptr));

    // Clear and destruction delete what is left.
    dict.Set("c", new TrackedValue(&deletions));
    dict.Clear();
    EXPECT_EQ(4, deletions);
    EXPECT_TRUE(dict.empty());
    // Stays in the tree until the block ends: destroying dict deletes d, which in turn deletes e.
    dict.Set("d.e", new TrackedValue(&deletions));
  }
  EXPECT_EQ(5, deletions);

  // A null node is never stored.
  DictionaryValue dict;
  dict.Set("n", nullptr);
  dict.SetWithoutPathExpansion("m", nullptr);
  EXPECT_TRUE(dict.empty());
}

TEST(ValuesTest, ListSetPadsWithNulls) {
  ListValue list;
  // Setting beyond the end grows the list to index + 1 = 4 elements and fills 0 to 2 with null
  // values.
  EXPECT_TRUE(list.Set(3, Value::CreateIntegerValue(9)));
  ASSERT_EQ(4u, list.GetSize());
  for (size_t i = 0; i < 3; ++i) {
    Value* element = nullptr;
    ASSERT_TRUE(list.Get(i, &element));
    EXPECT_TRUE(element->IsType(Value::TYPE_NULL));
  }
  int value = 0;
  EXPECT_TRUE(list.GetInteger(3, &value));
  EXPECT_EQ(9, value);

  EXPECT_FALSE(list.Set(0, nullptr));
  // A refused node must not cause padding either: index 10 would need 11 elements, but the size
  // stays 4.
  EXPECT_FALSE(list.Set(10, nullptr));
  EXPECT_EQ(4u, list.GetSize());

  // An index within the list replaces the element and keeps the size. Further down, index 4 equals
  // the size and adds one element with no padding.
  EXPECT_TRUE(list.Set(1, Value::CreateStringValue(std::string("s"))));
  EXPECT_EQ(4u, list.GetSize());
  std::string text;
  EXPECT_TRUE(list.GetString(1, &text));
  EXPECT_EQ("s", text);
  EXPECT_TRUE(list.Set(4, Value::CreateBooleanValue(false)));
  EXPECT_EQ(5u, list.GetSize());
}

TEST(ValuesTest, ListOwnership) {
  int deletions = 0;
  {
    ListValue list;
    TrackedValue* first = new TrackedValue(&deletions);
    list.Append(first);
    list.Set(0, first);  // the same node again: kept
    EXPECT_EQ(0, deletions);
    list.Set(0, new TrackedValue(&deletions));
    EXPECT_EQ(1, deletions);

    // The list now holds the second node at 0 and the third at 1. Removing index 1 with an output
    // hands the third back alive, so the count stays at 1 until the test deletes it.
    list.Append(new TrackedValue(&deletions));
    Value* removed = nullptr;
    EXPECT_TRUE(list.Remove(1, &removed));
    EXPECT_EQ(1, deletions);
    delete removed;
    EXPECT_EQ(2, deletions);
    // One element is left, so index 1 is out of range and the call is refused.
    EXPECT_FALSE(list.Remove(1, nullptr));
    EXPECT_TRUE(list.Remove(0, nullptr));
    EXPECT_EQ(3, deletions);
    EXPECT_TRUE(list.empty());

    // These are the fourth and fifth nodes. Clear deletes both, taking the count from 3 to 5, and
    // the list can be used again afterwards.
    list.Append(new TrackedValue(&deletions));
    list.Append(new TrackedValue(&deletions));
    list.Clear();
    EXPECT_EQ(5, deletions);
    list.Append(new TrackedValue(&deletions));
  }
  EXPECT_EQ(6, deletions);

  ListValue list;
  // Append has no result checked here; the empty list at the end is the evidence that it ignored
  // the null.
  list.Append(nullptr);
  EXPECT_FALSE(list.Insert(0, nullptr));
  EXPECT_FALSE(list.AppendIfNotPresent(nullptr));
  EXPECT_TRUE(list.empty());
}

TEST(ValuesTest, ListInsertAndRemoveByValue) {
  ListValue list;
  // Inserting 2 at 0, 0 at 0, 1 at 1 and 3 at 3 gives 0, 1, 2, 3, so the loop below can expect
  // each element to equal its index.
  EXPECT_TRUE(list.Insert(0, Value::CreateIntegerValue(2)));
  EXPECT_TRUE(list.Insert(0, Value::CreateIntegerValue(0)));
  EXPECT_TRUE(list.Insert(1, Value::CreateIntegerValue(1)));
  EXPECT_TRUE(list.Insert(3, Value::CreateIntegerValue(3)));  // at the size: appends
  // A failed Insert leaves the node with the caller, so the unique_ptr keeps it and frees it. The
  // size is 4 at this point, which makes 5 the first index refused.
  std::unique_ptr<Value> refused(Value::CreateIntegerValue(5));
  EXPECT_FALSE(list.Insert(5, refused.get()));  // past the size: not taken
  ASSERT_EQ(4u, list.GetSize());
  for (int i = 0; i < 4; ++i) {
    int value = -1;
    EXPECT_TRUE(list.GetInteger(i, &value));
    EXPECT_EQ(i, value);
  }

  // The list is now 0, 1, 2, 3, 1. Removal by value takes out the first match, at index 1, and
  // leaves 0, 2, 3, 1.
  list.Append(Value::CreateIntegerValue(1));
  FundamentalValue one(1);
  size_t index = 99;
  EXPECT_TRUE(list.Remove(one, &index));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(4u, list.GetSize());
  EXPECT_TRUE(list.Remove(one, nullptr));  // the second 1, now at 3
  EXPECT_EQ(3u, list.GetSize());
  // Both ones are gone. Without a match the index output is not written, so it keeps its 99.
  index = 99;
  EXPECT_FALSE(list.Remove(one, &index));
  EXPECT_EQ(99u, index);
  // An equal double is not an integer.
  FundamentalValue two_double(2.0);
  // The integer 2 is still in the list, so the difference in type is what prevents a match.
  EXPECT_FALSE(list.Remove(two_double, nullptr));
}

TEST(ValuesTest, ListAppendIfNotPresent) {
  ListValue list;
  EXPECT_TRUE(list.AppendIfNotPresent(Value::CreateStringValue(std::string("a"))));
  // Presence is judged by value, so a different node with the same text counts as a duplicate. The
  // list refuses it and the test remains its owner.
  std::unique_ptr<Value> duplicate(Value::CreateStringValue(std::string("a")));
  EXPECT_FALSE(list.AppendIfNotPresent(duplicate.get()));
  EXPECT_EQ(1u, list.GetSize());
  // The double 1 and the integer 1 differ in type, so neither is a duplicate of the other and both
  // go in.
  EXPECT_TRUE(list.AppendIfNotPresent(Value::CreateDoubleValue(1)));
  EXPECT_TRUE(list.AppendIfNotPresent(Value::CreateIntegerValue(1)));
  EXPECT_EQ(3u, list.GetSize());
}

TEST(ValuesTest, ListGettersAndIteration) {
  ListValue list;
  list.Append(Value::CreateBooleanValue(true));
  list.Append(Value::CreateIntegerValue(2));
  list.Append(Value::CreateDoubleValue(3.5));
  list.Append(Value::CreateStringValue(string16(u"s")));
  list.Append(BinaryValue::CreateWithCopiedBuffer("b", 1));
  list.Append(new DictionaryValue);
  list.Append(new ListValue);

  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  string16 w;
  EXPECT_TRUE(list.GetBoolean(0, &b));
  EXPECT_TRUE(list.GetInteger(1, &i));
  EXPECT_TRUE(list.GetDouble(1, &d));
  EXPECT_EQ(2.0, d);
  EXPECT_TRUE(list.GetDouble(2, &d));
  EXPECT_EQ(3.5, d);
  EXPECT_TRUE(list.GetString(3, &s));
  EXPECT_TRUE(list.GetString(3, &w));
  EXPECT_EQ(u"s", w);
  EXPECT_TRUE(list.GetBinary(4, nullptr));
  EXPECT_TRUE(list.GetDictionary(5, nullptr));
  ListValue* inner = nullptr;
  EXPECT_TRUE(list.GetList(6, &inner));
  EXPECT_TRUE(inner->empty());
  EXPECT_FALSE(list.GetList(5, nullptr));
  // Seven elements occupy indexes 0 to 6, so 7 is the first one out of range.
  EXPECT_FALSE(list.GetInteger(7, &i));
  EXPECT_FALSE(list.Get(7, nullptr));

  std::vector<Value::ValueType> types;
  // Iterating yields pointers to the elements, which the list still owns; the loop reads their
  // types and must not delete them.
  for (ListValue::const_iterator it = list.begin(); it != list.end(); ++it)
    types.push_back((*it)->GetType());
  const std::vector<Value::ValueType> expected = {
      Value::TYPE_BOOLEAN, Value::TYPE_INTEGER,    Value::TYPE_DOUBLE, Value::TYPE_STRING,
      Value::TYPE_BINARY,  Value::TYPE_DICTIONARY, Value::TYPE_LIST};
  EXPECT_EQ(expected, types);
  EXPECT_EQ(7, list.end() - list.begin());

  ListValue* self = nullptr;
  const ListValue* const_self = nullptr;
  // GetAsList returns the list itself and not a copy, so changes made through the pointer would
  // affect this object.
  EXPECT_TRUE(list.GetAsList(&self));
  EXPECT_EQ(&list, self);
  // The cast to a const reference selects the const overload, which yields a const pointer.
  EXPECT_TRUE(static_cast<const Value&>(list).GetAsList(&const_self));
  EXPECT_EQ(&list, const_self);
}

TEST(ValuesTest, Equality) {
  std::unique_ptr<Value> null1(Value::CreateNullValue());
  std::unique_ptr<Value> null2(Value::CreateNullValue());
  EXPECT_TRUE(null1->Equals(null2.get()));
  // The static form accepts null pointers. Two of them are equal, but a null pointer does not
  // equal a null value, which is a real object.
  EXPECT_TRUE(Value::Equals(nullptr, nullptr));
  EXPECT_FALSE(Value::Equals(null1.get(), nullptr));
  EXPECT_FALSE(Value::Equals(nullptr, null1.get()));
  EXPECT_TRUE(Value::Equals(null1.get(), null2.get()));

  FundamentalValue t(true), f(false), one(1), one_double(1.0), two(2);
  EXPECT_FALSE(t.Equals(&f));
  // The integer 1 and the double 1.0 differ, although GetAsDouble would return the same number for
  // both.
  EXPECT_FALSE(one.Equals(&one_double));
  EXPECT_FALSE(one.Equals(&two));
  EXPECT_FALSE(one.Equals(null1.get()));
  EXPECT_FALSE(null1->Equals(&one));
  FundamentalValue another_one(1);
  EXPECT_TRUE(one.Equals(&another_one));

  // The same entries inserted in different orders are equal.
  DictionaryValue d1;
  d1.SetInteger("a", 1);
  d1.SetString("b.c", "x");
  d1.Set("l", new ListValue);
  DictionaryValue d2;
  d2.Set("l", new ListValue);
  d2.SetString("b.c", "x");
  d2.SetInteger("a", 1);
  EXPECT_TRUE(d1.Equals(&d2));
  EXPECT_TRUE(d2.Equals(&d1));
  // The extra key has to be noticed from both sides. A comparison that walked just the keys of d1
  // would find them all in d2 and miss z.
  d2.SetInteger("z", 0);
  EXPECT_FALSE(d1.Equals(&d2));
  EXPECT_FALSE(d2.Equals(&d1));
  // Taking z out restores equal key sets, so the inequality checked next comes from the nested
  // text at b.c alone.
  d2.Remove("z", nullptr);
  d2.SetString("b.c", "y");
  EXPECT_FALSE(d1.Equals(&d2));

  // A list holding 1 differs from a list holding 1.0.
  ListValue int_list;
  int_list.Append(Value::CreateIntegerValue(1));
  ListValue double_list;
  double_list.Append(Value::CreateDoubleValue(1.0));
  EXPECT_FALSE(int_list.Equals(&double_list));
  // The first list is a prefix of this one, so comparing elements pairwise is not enough; the
  // lengths count too.
  ListValue longer;
  longer.Append(Value::CreateIntegerValue(1));
  longer.Append(Value::CreateIntegerValue(1));
  EXPECT_FALSE(int_list.Equals(&longer));
  EXPECT_FALSE(int_list.Equals(&d1));
  EXPECT_FALSE(d1.Equals(&int_list));
}

TEST(ValuesTest, DeepCopy) {
  // Holds an entry of each type plus nested dictionaries, so the copy has to deal with every kind
  // of value.
  DictionaryValue original;
  original.Set("null", Value::CreateNullValue());
  original.SetBoolean("bool", true);
  original.SetInteger("int", 42);
  original.SetDouble("double", 3.14);
  original.SetString("string", "hello");
  original.Set("binary", BinaryValue::CreateWithCopiedBuffer("abc", 3));
  // The dictionary owns this list once it is set. The pointer is kept to compare addresses and to
  // check the list's size after the copy is changed.
  ListValue* list = new ListValue;
  list->Append(Value::CreateIntegerValue(0));
  list->Append(Value::CreateStringValue(std::string("in list")));
  original.Set("list", list);
  original.SetInteger("nested.deeper.value", 7);

  std::unique_ptr<Value> copy(original.DeepCopy());
  ASSERT_TRUE(copy->IsType(Value::TYPE_DICTIONARY));
  EXPECT_NE(&original, copy.get());
  EXPECT_TRUE(original.Equals(copy.get()));

  // The cast relies on the type assertion above, which ends the test if the copy is not a
  // dictionary.
  DictionaryValue* copy_dict = static_cast<DictionaryValue*>(copy.get());
  ListValue* copied_list = nullptr;
  ASSERT_TRUE(copy_dict->GetList("list", &copied_list));
  EXPECT_NE(list, copied_list);
  DictionaryValue* nested = nullptr;
  DictionaryValue* copied_nested = nullptr;
  ASSERT_TRUE(original.GetDictionary("nested.deeper", &nested));
  ASSERT_TRUE(copy_dict->GetDictionary("nested.deeper", &copied_nested));
  // Equality would also hold if the copy shared its children. Different addresses at the inner
  // levels show that they were copied too.
  EXPECT_NE(nested, copied_nested);

  // Changing the copy leaves the original alone.
  copied_list->Append(Value::CreateNullValue());
  EXPECT_EQ(2u, list->GetSize());
  EXPECT_FALSE(original.Equals(copy.get()));
}

TEST(ValuesTest, MergeDictionary) {
  DictionaryValue base;
  base.SetString("keep", "base");
  base.SetString("replace", "base");
  base.SetString("sub.keep", "base");
  base.SetString("sub.replace", "base");
  // An integer here but a dictionary in the source. Merging inside needs a dictionary on both
  // sides, so this entry is replaced as a whole.
  base.SetInteger("becomes_dict", 1);

  DictionaryValue other;
  other.SetString("replace", "other");
  other.SetString("add", "other");
  other.SetString("sub.replace", "other");
  other.SetString("sub.add", "other");
  other.SetString("becomes_dict.x", "other");
  // A snapshot from before the merge, to show afterwards that the source was left as it was.
  std::unique_ptr<Value> other_before(other.DeepCopy());

  // On a conflict the source wins. Where both sides hold a dictionary, as at sub, the merge goes
  // inside it, and that is why sub.keep survives.
  base.MergeDictionary(&other);
  EXPECT_TRUE(other.Equals(other_before.get()));

  std::string text;
  EXPECT_TRUE(base.GetString("keep", &text));
  EXPECT_EQ("base", text);
  EXPECT_TRUE(base.GetString("replace", &text));
  EXPECT_EQ("other", text);
  EXPECT_TRUE(base.GetString("add", &text));
  EXPECT_EQ("other", text);
  EXPECT_TRUE(base.GetString("sub.keep", &text));
  EXPECT_EQ("base", text);
  EXPECT_TRUE(base.GetString("sub.replace", &text));
  EXPECT_EQ("other", text);
  EXPECT_TRUE(base.GetString("sub.add", &text));
  EXPECT_EQ("other", text);
  EXPECT_TRUE(base.GetString("becomes_dict.x", &text));

  // The merged values are copies.
  DictionaryValue* base_sub = nullptr;
  DictionaryValue* other_sub = nullptr;
  ASSERT_TRUE(base.GetDictionary("becomes_dict", &base_sub));
  ASSERT_TRUE(other.GetDictionary("becomes_dict", &other_sub));
  // A shared node would be deleted by both dictionaries, so the merge has to store a copy.
  EXPECT_NE(base_sub, other_sub);
}

// The source may be the dictionary itself or one of its own children, which
// the merge replaces as it goes.
TEST(ValuesTest, MergeDictionaryFromItselfOrItsOwnChild) {
  // The child's entry "child" replaces the child while its entries are read.
  DictionaryValue dict;
  dict.SetString("child.child", "replaced");
  dict.SetString("child.name", "child");
  dict.SetString("name", "top");
  DictionaryValue* child = nullptr;
  ASSERT_TRUE(dict.GetDictionary("child", &child));
  // In key order child comes before name, so the source leaves the tree with name still to be
  // merged, yet name must change from top to child. The pointer is not used again until it is
  // given a new node.
  dict.MergeDictionary(child);
  std::string text;
  EXPECT_TRUE(dict.GetString("child", &text));
  EXPECT_EQ("replaced", text);
  EXPECT_TRUE(dict.GetString("name", &text));
  EXPECT_EQ("child", text);

  // A nested child merged into the dictionary that holds it.
  DictionaryValue nested;
  nested.SetString("a.a.leaf", "deep");
  nested.SetString("a.name", "a");
  ASSERT_TRUE(nested.GetDictionary("a", &child));
  // Both sides have a dictionary under a, so the merge goes down a level and writes leaf into the
  // dictionary it is reading from. That is why the text can then be read at a.leaf.
  nested.MergeDictionary(child);
  EXPECT_TRUE(nested.GetString("a.leaf", &text));
  EXPECT_EQ("deep", text);
  EXPECT_TRUE(nested.GetString("name", &text));
  EXPECT_EQ("a", text);

  std::unique_ptr<Value> before(nested.DeepCopy());
  // Merged with itself, a dictionary finds its keys present with the same values, so the result
  // must equal the snapshot.
  nested.MergeDictionary(&nested);
  EXPECT_TRUE(nested.Equals(before.get()));
}

TEST(ValuesTest, DeepCopyWithoutEmptyChildren) {
  DictionaryValue dict;
  dict.Set("a", new DictionaryValue);
  dict.Set("b", new ListValue);
  // An empty text is a leaf and not an empty container, so c is the one key that stays.
  dict.SetString("c", "");
  // This list is not empty at first, as it holds an empty list. Once that child is dropped nothing
  // remains, so d goes as well: emptiness is judged after the children are pruned.
  ListValue* d = new ListValue;
  d->Append(new ListValue);
  dict.Set("d", d);

  std::unique_ptr<DictionaryValue> copy(dict.DeepCopyWithoutEmptyChildren());
  EXPECT_EQ(std::vector<std::string>{"c"}, Keys(*copy));
  std::string text = "x";
  EXPECT_TRUE(copy->GetString("c", &text));
  EXPECT_EQ("", text);

  DictionaryValue only_empty;
  only_empty.Set("a", new DictionaryValue);
  // The top level is treated differently from the children: when nothing is left it comes back as
  // an empty dictionary and not as null.
  std::unique_ptr<DictionaryValue> empty_copy(only_empty.DeepCopyWithoutEmptyChildren());
  ASSERT_TRUE(empty_copy);
  EXPECT_TRUE(empty_copy->empty());

  // Non-empty containers keep their non-empty children, in order.
  DictionaryValue mixed;
  ListValue* list = new ListValue;
  // Empty containers stand before and between the elements to keep, so the copy has to close the
  // gaps: four elements become two, the integer 1 and the null value. A null value is a leaf and
  // stays.
  list->Append(new DictionaryValue);
  list->Append(Value::CreateIntegerValue(1));
  list->Append(new ListValue);
  list->Append(Value::CreateNullValue());
  mixed.Set("list", list);
  mixed.SetInteger("x.y", 2);
  // The dictionary x loses its empty child z but keeps y, so x itself remains in the copy.
  mixed.Set("x.z", new DictionaryValue);
  std::unique_ptr<DictionaryValue> mixed_copy(mixed.DeepCopyWithoutEmptyChildren());
  DictionaryValue expected;
  ListValue* expected_list = new ListValue;
  expected_list->Append(Value::CreateIntegerValue(1));
  expected_list->Append(Value::CreateNullValue());
  expected.Set("list", expected_list);
  expected.SetInteger("x.y", 2);
  EXPECT_TRUE(mixed_copy->Equals(&expected));
}

}  // namespace
}  // namespace base
