/*
 * Turns a seed text into a TaskSeedInfo in two steps. ParseTaskSeed builds the XML tree and hands
 * it to ReadTaskSeed, which fills the record field by field and gives up at the first required
 * thing it cannot read. VerifyTaskSeed then judges the finished record, so it belongs after a
 * successful parse, the order that ReadAndVerifyTaskSeed keeps. The SeedTextToNumber overloads
 * share one digit parser and differ in the range they accept.
 */
#include "engine/task_seed.h"

#include <tinyxml.h>

#include <limits>

#include "engine/block_bitmap.h"
#include "engineTixmlHelper.h"

const char kPartialFileExtension[] = ".ql";

namespace {

// The magnitude of an optionally signed decimal text; false for anything
// else or a magnitude above 2^64 - 1.
bool ParseMagnitude(const char* text, bool* negative, uint64* magnitude) {
  if (!text)
    return false;
  *negative = false;
  if (*text == '+' || *text == '-') {
    *negative = *text == '-';
    ++text;
  }
  if (*text == '\0')
    return false;
  uint64 value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9')
      return false;
    const uint64 digit = static_cast<uint64>(*text - '0');
    // Tested before the multiplication, so the sum cannot wrap: with |value| at
    // 1844674407370955161 a digit 5 still passes, while for a digit 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<uint64>::max() - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

template <typename Signed>
bool TextToSigned(const char* text, Signed* value) {
  bool negative = false;
  uint64 magnitude = 0;
  if (!ParseMagnitude(text, &negative, &magnitude))
    return false;
  const uint64 max = static_cast<uint64>(std::numeric_limits<Signed>::max());
  // A signed type has one more negative value than positive ones: for a 32-bit int "-2147483648"
  // passes and "2147483648" fails.
  if (magnitude > max + (negative ? 1 : 0))
    return false;
  // The minimum is assigned directly, because its magnitude does not fit |Signed| and so could not
  // be cast first and negated afterwards.
  if (negative) {
    *value = magnitude == max + 1 ? std::numeric_limits<Signed>::min()
                                  : -static_cast<Signed>(magnitude);
  } else {
    *value = static_cast<Signed>(magnitude);
  }
  return true;
}

// The first child node named |name| if it is an element, else null: a comment
// reading |name| ahead of the element hides it.
TiXmlElement* FirstChildElementNamed(TiXmlNode* parent, const char* name) {
  TiXmlNode* child = parent ? parent->FirstChild(name) : nullptr;
  return child ? child->ToElement() : nullptr;
}

}  // namespace

TaskSeedInfo::TaskSeedInfo() : task_id(0), game_id(0), version(0), file_size(0) {}

TaskSeedInfo::~TaskSeedInfo() {}

bool SeedTextToNumber(const char* text, uint64* value) {
  bool negative = false;
  uint64 magnitude = 0;
  if (!ParseMagnitude(text, &negative, &magnitude))
    return false;
  *value = negative ? 0 - magnitude : magnitude;
  return true;
}

bool SeedTextToNumber(const char* text, int64* value) {
  return TextToSigned(text, value);
}

bool SeedTextToNumber(const char* text, int* value) {
  return TextToSigned(text, value);
}

bool ReadTaskSeed(TiXmlNode* document, TaskSeedInfo& seed) {
  TiXmlElement* task = FirstChildElementNamed(document, "task");
  if (!task)
    return false;
  // A missing attribute comes back as null, which ParseMagnitude refuses, so absent and malformed
  // numbers fail alike.
  if (!SeedTextToNumber(task->Attribute("id"), &seed.task_id) ||
      !SeedTextToNumber(task->Attribute("gameid"), &seed.game_id) ||
      !SeedTextToNumber(task->Attribute("version"), &seed.version)) {
    return false;
  }

  if (TiXmlElement* httpurl = FirstChildElementNamed(task, "httpurl")) {
    for (TiXmlElement* url = httpurl->FirstChildElement("url"); url;
         url = url->NextSiblingElement("url")) {
      const char* text = url->GetText();
      // An empty url element ends the list: the URLs before it are kept and the ones after it are
      // not read.
      if (!text)
        break;
      seed.urls.push_back(text);
    }
  }

  // A seed without a file names nothing to download.
  TiXmlElement* file = FirstChildElementNamed(task, "file");
  if (!file)
    return false;
  const char* name = file->Attribute("name");
  if (!name)
    return false;
  seed.file_name = name;
  seed.partial_name = seed.file_name + kPartialFileExtension;
  if (!SeedTextToNumber(file->Attribute("size"), &seed.file_size))
    return false;
  TiXmlElement* digests = file->FirstChildElement("piecesmd5");
  if (!digests)
    return false;
  // An element without text holds no digests: right for an empty file only,
  // which the verification decides.
  const char* text = digests->GetText();
  seed.pieces_md5 = text ? text : "";

  // A missing httpurl element is no failure at its own place; it leaves the list empty and fails
  // here.
  return !seed.urls.empty();
}

bool ParseTaskSeed(const std::string& text, TaskSeedInfo& seed) {
  try {
    // ReadTaskSeed appends to the list, so a reused record would otherwise keep the URLs of its
    // previous seed.
    seed.urls.clear();
    TiXmlDocument document;
    // The text ends at its first zero byte, as for any C string.
    if (!Engine::xmlParseText(&document, text.c_str()))
      return false;
    return ReadTaskSeed(&document, seed);
  } catch (...) {
    return false;
  }
}

bool VerifyTaskSeed(const TaskSeedInfo& seed, int game_id) {
  if (seed.version != kTaskSeedVersion)
    return false;
  if (game_id != 0 && game_id != -1 && seed.game_id != game_id)
    return false;

  // The range is tested first, so that PieceCountOf is not asked about a size the bitmap cannot
  // index.
  if (seed.file_size < 0 || seed.file_size > BlockBitmap::kMaxFileSize)
    return false;
  const uint64 pieces = BlockBitmap::PieceCountOf(seed.file_size);
  // The remainder has to be tested as well, since the division drops it: 65 characters would
  // otherwise count as two digests.
  if (seed.pieces_md5.size() % 32 != 0 || seed.pieces_md5.size() / 32 != pieces)
    return false;

  return IsPlainFileName(seed.file_name);
}

TaskSeedResult ReadAndVerifyTaskSeed(const std::string& text,
                                     int game_id,
                                     TaskSeedInfo& seed) {
  if (!ParseTaskSeed(text, seed))
    return TASK_SEED_UNPARSABLE;
  if (!VerifyTaskSeed(seed, game_id))
    return TASK_SEED_INVALID;
  return TASK_SEED_OK;
}
