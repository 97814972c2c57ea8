/*
 * Pins down how typed values are stored and read back, first on a stand-alone Dictionary and then
 * through the pair-value functions, which share one settings dictionary per process. A plain entry
 * lives under "category/key" and keeps a text together with the type its first setter gave it;
 * reading it as a different type fails and leaves the output alone. boost::any entries are copies
 * kept under the key alone. The shared dictionary appears on first use and goes with the last
 * release, which the threaded tests at the end put under contention.
 */
#include "engineDictionary.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/string_number_conversions.h"
#include "gtest/gtest.h"

namespace Engine {
namespace {

// Counts its live instances, to see which boost::any copies are deleted.
struct Tracked {
  // Both constructors count up and the destructor counts down. Declaring a copy constructor
  // suppresses the implicit move, so a move is counted as a copy as well. The counter is back at 0
  // once no boost::any holds an instance.
  static std::atomic<int> live;
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  ~Tracked() { --live; }
  int value;
};
std::atomic<int> Tracked::live{0};

// Lets a group of threads start their work at the same moment.
class Barrier {
 public:
  // The count must equal the number of threads that call Wait. A barrier serves once, because the
  // counter is not set back.
  explicit Barrier(int count) : remaining_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last thread to arrive wakes the others and goes straight on; the mutex protects the
    // counter.
    if (--remaining_ == 0) {
      released_.notify_all();
      return;
    }
    // The predicate guards against spurious wake-ups, which would let a thread start too early.
    released_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int remaining_;
};

// Dictionary -------------------------------------------------------------------

TEST(DictionaryTest, IntegerRoundTrips) {
  Dictionary dictionary(true);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
  // negating that literal would give a wider type.
  const int kInts[] = {0, 1, -1, 2147483647, -2147483647 - 1};
  for (int value : kInts) {
    dictionary.setValue("c", "int", value);
    int read = 12345;
    ASSERT_TRUE(dictionary.getValue("c", "int", &read));
    EXPECT_EQ(value, read);
  }

  // Values beyond 32 bits reveal any narrowing: 2^40 + 7 cut to 32 bits would come back as 7.
  const int64 kInt64s[] = {
      0, int64(1) << 32, (int64(1) << 40) + 7, -(int64(1) << 40), kint64max, kint64min};
  for (int64 value : kInt64s) {
    dictionary.setValue("c", "int64", value);
    int64 read = 0;
    ASSERT_TRUE(dictionary.getValue("c", "int64", &read));
    EXPECT_EQ(value, read);

    // long is 64 bits wide here and keeps every bit.
    dictionary.setValue("c", "long", static_cast<long>(value));
    long long_read = 0;
    ASSERT_TRUE(dictionary.getValue("c", "long", &long_read));
    EXPECT_EQ(static_cast<long>(value), long_read);
  }
}

TEST(DictionaryTest, NarrowAndUnsignedIntegers) {
  Dictionary dictionary(true);
  dictionary.setValue("settings", "u", 4294967295u);
  int as_int = 0;
  ASSERT_TRUE(dictionary.getValue("settings", "u", &as_int));
  EXPECT_EQ(-1, as_int);  // kept as the signed decimal of the same bits
  unsigned int as_unsigned = 0;
  ASSERT_TRUE(dictionary.getValue("settings", "u", &as_unsigned));
  EXPECT_EQ(4294967295u, as_unsigned);

  dictionary.setValue("settings", "s", static_cast<short>(-2));
  ASSERT_TRUE(dictionary.getValue("settings", "s", &as_int));
  EXPECT_EQ(-2, as_int);  // sign-extended

  dictionary.setValue("settings", "wide", 0x12345);
  short as_short = 0;
  ASSERT_TRUE(dictionary.getValue("settings", "wide", &as_short));
  EXPECT_EQ(0x2345, as_short);  // the low 16 bits
  unsigned short port = 0;
  dictionary.setValue("settings", "port", static_cast<unsigned short>(65535));
  ASSERT_TRUE(dictionary.getValue("settings", "port", &port));
  EXPECT_EQ(65535, port);
}

TEST(DictionaryTest, PointersKeepAllSixtyFourBits) {
  Dictionary dictionary(true);
  std::unique_ptr<int> heap(new int(7));
  int on_stack = 0;
  // The last two addresses are made up and are only compared, never dereferenced. ~0 - 15 is
  // 0xfffffffffffffff0, which would lose its upper half in a 32-bit conversion.
  void* const kPointers[] = {heap.get(), &on_stack, nullptr,
                             reinterpret_cast<void*>(uintptr_t(0x7fff12345678)),
                             reinterpret_cast<void*>(~uintptr_t(0) - 15)};
  for (void* pointer : kPointers) {
    dictionary.setValue("c", "ptr", pointer);
    void* read = &on_stack;
    ASSERT_TRUE(dictionary.getValue("c", "ptr", &read));
    EXPECT_EQ(pointer, read);
  }
  // The loop left a made-up address in the entry, so a real one is stored again before it is
  // dereferenced. It is read back through the full key that the category overload forms.
  dictionary.setValue("c", "ptr", static_cast<void*>(heap.get()));
  void* read = nullptr;
  ASSERT_TRUE(dictionary.getPtr("c/ptr", &read));
  EXPECT_EQ(7, *static_cast<int*>(read));
}

TEST(DictionaryTest, CharacterValuesKeepEveryByte) {
  Dictionary dictionary(true);
  // The explicit length of 5 keeps the text from ending at its first zero byte.
  const std::string kValue("a\0b\0\xff", 5);
  dictionary.setChar("c/bytes", kValue.data(), static_cast<int>(kValue.size()));

  unsigned length = 0;
  ASSERT_TRUE(dictionary.getChar("c/bytes", nullptr, &length));  // size query
  EXPECT_EQ(5u, length);

  char small[4] = {'x', 'x', 'x', 'x'};
  length = sizeof(small);
  // Five bytes do not fit into four. The call fails as a whole, with no partial copy and with the
  // length left at 4, unlike getPairValueChar, which reports the size it needs.
  EXPECT_FALSE(dictionary.getChar("c/bytes", small, &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(0, memcmp(small, "xxxx", 4));

  char buffer[8] = {};
  length = sizeof(buffer);
  ASSERT_TRUE(dictionary.getChar("c/bytes", buffer, &length));
  EXPECT_EQ(8u, length);  // left as it was
  EXPECT_EQ(0, memcmp(buffer, kValue.data(), 5));

  EXPECT_FALSE(dictionary.getChar("c/bytes", buffer, nullptr));

  std::string text;
  ASSERT_TRUE(dictionary.getValue("c", "bytes", &text));
  EXPECT_EQ(kValue, text);

  dictionary.setValue("c", "empty", std::string());
  // The starting text shows that an empty value is really written and not mistaken for a missing
  // one.
  text = "unchanged";
  ASSERT_TRUE(dictionary.getValue("c", "empty", &text));
  EXPECT_EQ("", text);
}

TEST(DictionaryTest, BadCharacterInputStoresNothing) {
  Dictionary dictionary(true);
  // A negative length, or null data with a positive length, creates no entry at all. Null with
  // length 0 is a valid empty text, as the second half shows.
  dictionary.setChar("c/k", "abc", -1);
  dictionary.setChar("c/k", nullptr, 3);
  std::string text;
  EXPECT_FALSE(dictionary.getValue("c", "k", &text));
  dictionary.setChar("c/k", nullptr, 0);
  EXPECT_TRUE(dictionary.getValue("c", "k", &text));
  EXPECT_EQ("", text);
}

TEST(DictionaryTest, MissingKeysAndWrongTypesLeaveOutputsAlone) {
  Dictionary dictionary(true);
  // The text "5" would parse as a number, yet reading it as one has to fail: the stored type
  // decides, not the content.
  dictionary.setValue("c", "text", std::string("5"));
  dictionary.setValue("c", "number", 5);
  dictionary.setValue("c", "big", int64(5));
  int dummy = 0;
  dictionary.setValue("c", "pointer", static_cast<void*>(&dummy));

  // This list and those below name a missing key and the entries of the other types. The preset
  // output shows that a failed read writes nothing.
  for (const char* key : {"missing", "text", "big", "pointer"}) {
    SCOPED_TRACE(key);
    int i = 99;
    EXPECT_FALSE(dictionary.getValue("c", key, &i));
    EXPECT_EQ(99, i);
  }
  for (const char* key : {"missing", "text", "number", "pointer"}) {
    SCOPED_TRACE(key);
    int64 i = 99;
    EXPECT_FALSE(dictionary.getValue("c", key, &i));
    EXPECT_EQ(99, i);
  }
  for (const char* key : {"missing", "text", "number", "big"}) {
    SCOPED_TRACE(key);
    void* p = &dummy;
    EXPECT_FALSE(dictionary.getValue("c", key, &p));
    EXPECT_EQ(&dummy, p);
  }
  for (const char* key : {"missing", "number", "big", "pointer"}) {
    SCOPED_TRACE(key);
    std::string s = "keep";
    EXPECT_FALSE(dictionary.getValue("c", key, &s));
    EXPECT_EQ("keep", s);
    unsigned length = 3;
    EXPECT_FALSE(dictionary.getChar(Dictionary::fullKey("c", key), nullptr, &length));
    EXPECT_EQ(3u, length);
  }
  // These entries exist with the right type, so the missing output pointer alone makes the calls
  // fail.
  EXPECT_FALSE(dictionary.getInt("c/number", nullptr));
  EXPECT_FALSE(dictionary.getInt64("c/big", nullptr));
  EXPECT_FALSE(dictionary.getPtr("c/pointer", nullptr));
}

TEST(DictionaryTest, CategoriesAreSeparate) {
  Dictionary dictionary(true);
  dictionary.setValue("settings", "k", 1);
  dictionary.setValue("other", "k", 2);
  // An empty category still adds the separator, so the full key is "/CACHE_DIRECTORY" with a
  // leading slash, as the getChar call below uses it.
  dictionary.setValue("", "CACHE_DIRECTORY", std::string("/g/cache"));

  int value = 0;
  ASSERT_TRUE(dictionary.getValue("settings", "k", &value));
  EXPECT_EQ(1, value);
  ASSERT_TRUE(dictionary.getValue("other", "k", &value));
  EXPECT_EQ(2, value);
  EXPECT_FALSE(dictionary.getValue("settingsx", "k", &value));

  // The category overloads work on "category/key".
  ASSERT_TRUE(dictionary.getInt("settings/k", &value));
  EXPECT_EQ(1, value);
  std::string path;
  ASSERT_TRUE(dictionary.getValue("", "CACHE_DIRECTORY", &path));
  EXPECT_EQ("/g/cache", path);
  unsigned length = 0;
  EXPECT_TRUE(dictionary.getChar("/CACHE_DIRECTORY", nullptr, &length));
  EXPECT_EQ(8u, length);
  EXPECT_EQ("a/b", Dictionary::fullKey("a", "b"));
}

TEST(DictionaryTest, LaterSettersKeepTheEntryType) {
  Dictionary dictionary(true);
  dictionary.setValue("c", "k", 5);
  dictionary.setChar("c/k", "77", 2);  // the text changes, the type stays

  std::string text;
  EXPECT_FALSE(dictionary.getValue("c", "k", &text));
  int value = 0;
  ASSERT_TRUE(dictionary.getValue("c", "k", &value));
  EXPECT_EQ(77, value);
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit. Text without digits gives 0, and a number out of range is clamped to the nearest limit.
// Thus "2147483648" reads as 2147483647 from an int entry but keeps its value in an int64 one.
TEST(DictionaryTest, IntegerTextsReadLikeStreamInput) {
  struct Case {
    const char* text;
    int expected_int;
    int64 expected_int64;
  } const kCases[] = {
      {"42", 42, 42},
      {"  -12xyz", -12, -12},
      {"+7", 7, 7},
      {"abc", 0, 0},
      {"", 0, 0},
      {"2147483648", 2147483647, 2147483648LL},
      {"-2147483649", -2147483647 - 1, -2147483649LL},
      {"99999999999999999999", 2147483647, kint64max},
      {"-99999999999999999999", -2147483647 - 1, kint64min},
  };
  Dictionary dictionary(true);
  // The first setters fix the entry types, so the setChar calls in the loop replace only the text
  // that is then parsed.
  dictionary.setInt("c/int", 0);
  dictionary.setInt64("c/int64", 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    dictionary.setChar("c/int", c.text, static_cast<int>(strlen(c.text)));
    dictionary.setChar("c/int64", c.text, static_cast<int>(strlen(c.text)));
    // No case expects -5, so the comparison also proves that the getter wrote its result.
    int i = -5;
    ASSERT_TRUE(dictionary.getInt("c/int", &i));
    EXPECT_EQ(c.expected_int, i);
    int64 j = -5;
    ASSERT_TRUE(dictionary.getInt64("c/int64", &j));
    EXPECT_EQ(c.expected_int64, j);
  }
}

TEST(DictionaryTest, BoostAnyValuesAreCopiesUnderTheKeyAlone) {
  ASSERT_EQ(0, Tracked::live);
  {
    Dictionary dictionary(true);
    boost::any original = std::vector<int>{1, 2, 3};
    dictionary.setBoostAnyPtr("settings", "Engine::Preferences::cis_list", &original);
    boost::any_cast<std::vector<int>&>(original).push_back(4);  // the caller's own

    boost::any read;
    // The category differs from the one used for storing and the entry is still found. The three
    // elements show that the later push_back did not reach the stored copy.
    ASSERT_TRUE(
        dictionary.getBoostAnyPtr("anything", "Engine::Preferences::cis_list", &read));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), boost::any_cast<std::vector<int>>(read));
    EXPECT_FALSE(dictionary.getBoostAnyPtr("settings", "missing", &read));

    // Not an integer or pointer entry, and not under "category/key".
    void* p = nullptr;
    EXPECT_FALSE(dictionary.getPtr("Engine::Preferences::cis_list", &p));
    EXPECT_FALSE(
        dictionary.getBoostAnyPtr("", "settings/Engine::Preferences::cis_list", &read));

    // A null pointer stores an empty boost::any and does not remove the entry. The 5 put into read
    // first must be overwritten by it.
    dictionary.setBoostAnyPtr("", "empty", nullptr);
    read = 5;
    ASSERT_TRUE(dictionary.getBoostAnyPtr("", "empty", &read));
    EXPECT_TRUE(read.empty());

    Tracked first(1), second(2);
    boost::any holder = first;
    dictionary.setBoostAnyPtr("", "tracked", &holder);
    EXPECT_EQ(4, Tracked::live);  // first, second, holder, the stored copy
    holder = second;
    dictionary.setBoostAnyPtr("", "tracked", &holder);  // replaces the old copy
    // Holder now has a copy of second and the dictionary has another, so with first and second
    // there are again four. A leaked old copy would make five.
    EXPECT_EQ(4, Tracked::live);
    ASSERT_TRUE(dictionary.getBoostAnyPtr("", "tracked", &read));
    // The cast by value makes a temporary copy that ends with the statement, so it does not
    // disturb the count.
    EXPECT_EQ(2, boost::any_cast<Tracked>(read).value);
    read = boost::any();
  }
  EXPECT_EQ(0, Tracked::live);  // the dictionary deleted its copies
}

TEST(DictionaryTest, ReplacingTheTextOfABoostAnyEntryIsHarmless) {
  {
    Dictionary dictionary(true);
    boost::any value = Tracked(3);
    dictionary.setBoostAnyPtr("", "x", &value);
    // The text and the object of such an entry are separate. If the text were ever taken for the
    // object's address, 12345 would be used as a pointer on reading or on destruction.
    dictionary.setChar("x", "12345", 5);  // a text that is no pointer
    dictionary.setInt("x", 99);

    boost::any read;
    ASSERT_TRUE(dictionary.getBoostAnyPtr("", "x", &read));
    EXPECT_EQ(3, boost::any_cast<Tracked>(read).value);
  }
  // The object is still found and deleted although the entry's text was replaced twice.
  EXPECT_EQ(0, Tracked::live);
}

// Pair values --------------------------------------------------------------------

class PairValueTest : public testing::Test {
 protected:
  // Starts every test without a settings dictionary.
  void SetUp() override { DropSettings(); }
  void TearDown() override { DropSettings(); }

  static void DropSettings() {
    // Pair-value calls can leave a dictionary behind without anyone holding it. Acquiring and
    // releasing once makes the count fall to zero and deletes it, provided that no test still
    // holds a reference.
    SettingsDictionary::release(SettingsDictionary::acquire());
  }
};

TEST_F(PairValueTest, TypedRoundTrips) {
  setPairValueInt("setting/gameid", 5);
  int game_id = 0;
  ASSERT_TRUE(getPairValueInt("setting/gameid", &game_id));
  EXPECT_EQ(5, game_id);

  // Only the address matters here: it is stored and compared, and the array stays with its
  // unique_ptr.
  std::unique_ptr<char[]> heap(new char[16]);
  setPairValuePtr("__EXTERNAL_SEH_EXCEPTION_FUNC", heap.get());
  void* pointer = nullptr;
  ASSERT_TRUE(getPairValuePtr("__EXTERNAL_SEH_EXCEPTION_FUNC", &pointer));
  EXPECT_EQ(heap.get(), pointer);

  setPairValueChar("setting/seed_save_dir", "/g/seeds", 8);
  std::string text;
  ASSERT_TRUE(getPairValueString("setting/seed_save_dir", &text));
  EXPECT_EQ("/g/seeds", text);
  text.clear();
  ASSERT_TRUE(_engineGetPairValueString("setting/seed_save_dir", &text));
  EXPECT_EQ("/g/seeds", text);

  boost::any list = std::string("servers");
  setPairValueBoostAnyPtr("list", &list);
  boost::any read;
  ASSERT_TRUE(getPairValueBoostAnyPtr("list", &read));
  EXPECT_EQ("servers", boost::any_cast<std::string>(read));
}

TEST_F(PairValueTest, MissingAndMistypedValues) {
  int value = 7;
  EXPECT_FALSE(getPairValueInt("missing", &value));
  EXPECT_EQ(7, value);
  std::string text = "keep";
  EXPECT_FALSE(getPairValueString("missing", &text));
  EXPECT_EQ("keep", text);

  setPairValueChar("text", "abc", 3);
  EXPECT_FALSE(getPairValueInt("text", &value));
  EXPECT_EQ(7, value);
  void* pointer = &value;
  EXPECT_FALSE(getPairValuePtr("text", &pointer));
  EXPECT_EQ(&value, pointer);

  // A character setter on an integer entry changes the text only.
  setPairValueInt("number", 1);
  setPairValueChar("number", "1234", 4);
  unsigned length = 16;
  char buffer[16];
  // A wrong type leaves the length at 16, whereas a buffer that is too small would have it set to
  // the size needed.
  EXPECT_FALSE(getPairValueChar("number", buffer, &length));
  EXPECT_EQ(16u, length);
  ASSERT_TRUE(getPairValueInt("number", &value));
  EXPECT_EQ(1234, value);

  // Null keys are refused.
  setPairValueInt(nullptr, 1);
  EXPECT_FALSE(getPairValueInt(nullptr, &value));
  EXPECT_FALSE(getPairValueChar(nullptr, buffer, &length));
  EXPECT_FALSE(getPairValueString(nullptr, &text));
}

TEST_F(PairValueTest, CharacterBuffers) {
  setPairValueChar("ten", "0123456789", 10);
  char buffer[10];
  unsigned length = 4;
  // The failed call replaces 4 with the 10 bytes it needs, so the same variable can go straight
  // into the second attempt.
  EXPECT_FALSE(getPairValueChar("ten", buffer, &length));
  EXPECT_EQ(10u, length);  // the size it needs
  ASSERT_TRUE(getPairValueChar("ten", buffer, &length));
  EXPECT_EQ(10u, length);
  EXPECT_EQ(0, memcmp(buffer, "0123456789", 10));

  length = 0;
  // The size query returns false here although it delivers the size, unlike Dictionary::getChar,
  // which returns true for it.
  EXPECT_FALSE(getPairValueChar("ten", nullptr, &length));  // size query
  EXPECT_EQ(10u, length);
  EXPECT_FALSE(getPairValueChar("ten", buffer, nullptr));

  setPairValueChar("empty", "", 0);
  length = 0;
  // Zero bytes fit even into a null buffer, so this call succeeds where the size query above did
  // not.
  EXPECT_TRUE(getPairValueChar("empty", nullptr, &length));
  EXPECT_EQ(0u, length);
  std::string text = "x";
  ASSERT_TRUE(getPairValueString("empty", &text));
  EXPECT_EQ("", text);

  // The array has no terminator, so its length of 4 must be passed on explicitly to keep both
  // inner zeros and the last letter.
  const char kZeros[] = {'a', '\0', '\0', 'b'};
  setPairValueChar("zeros", kZeros, 4);
  ASSERT_TRUE(getPairValueString("zeros", &text));
  EXPECT_EQ(std::string(kZeros, 4), text);
}

TEST_F(PairValueTest, PairValuesLiveInTheirCategoryOfTheSettingsDictionary) {
  setPairValueInt("setting/gameid", 9);

  // The settings object takes over what the host stored before the start.
  Dictionary* settings = SettingsDictionary::acquire();
  int value = 0;
  ASSERT_TRUE(settings->getValue(kPairValueCategory, "setting/gameid", &value));
  EXPECT_EQ(9, value);
  // The slash inside the key is ordinary text: the full key is the category, a separator and then
  // the whole of "setting/gameid".
  ASSERT_TRUE(
      settings->getInt("__EXPORT_EXPANSION_VALUE_CATEGORY/setting/gameid", &value));
  EXPECT_FALSE(settings->getValue("settings", "setting/gameid", &value));

  // boost::any entries ignore the category, so a pair value reaches them.
  boost::any list = std::vector<int>{7};
  settings->setBoostAnyPtr("settings", "Engine::Preferences::cis_list", &list);
  boost::any read;
  ASSERT_TRUE(getPairValueBoostAnyPtr("Engine::Preferences::cis_list", &read));
  EXPECT_EQ(7, boost::any_cast<std::vector<int>>(read).at(0));

  // A value set while the dictionary is held lands in the same one, not just values from before it
  // was acquired.
  setPairValueInt("later", 1);
  ASSERT_TRUE(settings->getValue(kPairValueCategory, "later", &value));

  // Deleting the settings object ends these values; the next call starts anew.
  SettingsDictionary::release(settings);
  EXPECT_FALSE(getPairValueInt("setting/gameid", &value));
  EXPECT_FALSE(getPairValueBoostAnyPtr("Engine::Preferences::cis_list", &read));
}

TEST_F(PairValueTest, TheLastReleaseDeletesTheDictionary) {
  Dictionary* first = SettingsDictionary::acquire();
  Dictionary* second = SettingsDictionary::acquire();
  EXPECT_EQ(first, second);
  setPairValueInt("k", 1);
  // Both pointers are the same object with two holders, so the first release must leave it and its
  // values in place.
  SettingsDictionary::release(first);
  int value = 0;
  EXPECT_TRUE(getPairValueInt("k", &value));
  SettingsDictionary::release(second);
  EXPECT_FALSE(getPairValueInt("k", &value));
}

TEST_F(PairValueTest, RacingFirstCallsMakeOneDictionary) {
  const int kThreads = 8;
  // A race shows up only by chance, hence the repetition. Each round drops the dictionary first,
  // so that the threads' calls have to create it.
  for (int round = 0; round < 20; ++round) {
    DropSettings();
    Barrier barrier(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads are already
      // running.
      threads.emplace_back([&barrier, i] {
        barrier.Wait();
        // Each thread writes a key of its own. If two threads each made a dictionary, some key
        // would be missing from the one acquired below.
        setPairValueInt(("key" + base::IntToString(i)).c_str(), i);
      });
    }
    for (std::thread& thread : threads)
      thread.join();

    Dictionary* settings = SettingsDictionary::acquire();
    for (int i = 0; i < kThreads; ++i) {
      int value = -1;
      EXPECT_TRUE(
          settings->getValue(kPairValueCategory, "key" + base::IntToString(i), &value))
          << "round " << round << ", value " << i << " was stored elsewhere";
      EXPECT_EQ(i, value);
    }
    SettingsDictionary::release(settings);
  }
}

TEST_F(PairValueTest, CallsDuringReleaseNeverUseADeletedDictionary) {
  const int kWorkers = 4;
  std::atomic<bool> stop{false};
  // The extra place is for the main thread, so that the release cycles start together with the
  // workers.
  Barrier barrier(kWorkers + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      barrier.Wait();
      const std::string key = "worker" + base::IntToString(i);
      int n = 0;
      while (!stop.load()) {
        setPairValueInt(key.c_str(), ++n);
        int value = 0;
        // The dictionary may be deleted between the two calls, so a missing value is no error. A
        // value that is found must be positive, because this worker alone writes the key and
        // counts from 1.
        if (getPairValueInt(key.c_str(), &value)) {
          EXPECT_GT(value, 0);
        }
        setPairValueChar((key + "/text").c_str(), "text", 4);
      }
    });
  }
  barrier.Wait();
  // The workers make no acquire of their own, so a release here can delete the dictionary while
  // they are setting and reading values, and their next call has to create it again.
  for (int cycle = 0; cycle < 500; ++cycle) {
    Dictionary* settings = SettingsDictionary::acquire();
    settings->setValue("settings", "Engine::Preferences::max_piece_retrys", 10);
    SettingsDictionary::release(settings);
  }
  // The flag must be set before joining, as the workers loop until they see it.
  stop.store(true);
  for (std::thread& worker : workers)
    worker.join();
}

}  // namespace
}  // namespace Engine
