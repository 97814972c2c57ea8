/*
 * Computes MD5 texts and works out the number that identifies this installation. The number comes
 * from the environment variable if it parses, else from a locked file in the user's data folder,
 * else from a random draw shared by the whole process. Variable and file go through the same
 * parser, and the client identifier is the fixed prefix with the result appended as text.
 */
#include "engineHelper.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <stdlib.h>

#include <random>

#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/md5.h"
#include "base/path_service.h"
#include "base/platform_file.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "engineMemoryMapFile.h"
#include "platform/file_lock.h"
#include "platform/folders.h"

const char kEngineClientIdPrefix[] = "5591107";
const char kEngineClientIdVariable[] = "QUILLON_ENGINE_CLIENT_ID";
const char kEngineAccessDebugFileName[] = "access_debug.debug";

namespace {

const uint32 kFileMd5PieceSize = 1024;
const char kClientIdFolder[] = "/quillon";
const char kClientIdFileName[] = "/engine_client_id";

// Accepts 1 to 10 decimal digits, optionally followed by white space, whose
// value fits 32 bits.
bool ParseInstallationNumber(const std::string& text, uint32* number) {
  // The index of the last character that is not white space, so 10 or more means over ten
  // characters. For "42\n" it is 1 and the loop computes 4, then 42. Leading white space fails the
  // digit test.
  const size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || end >= 10)
    return false;
  uint64 value = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + static_cast<uint64>(text[i] - '0');
  }
  // Ten digits can exceed 32 bits: 4294967295 passes, 4294967296 does not.
  if (value > 0xFFFFFFFFu)
    return false;
  *number = static_cast<uint32>(value);
  return true;
}

uint32 DrawRandomNumber() {
  try {
    std::random_device device;
    return static_cast<uint32>(device());
  } catch (const std::exception&) {
    // No random source: fall back on the clock, which still differs between
    // installations started at different moments.
    const uint64 now = static_cast<uint64>(base::Time::Now().ToInternalValue());
    // Folds the upper half of the clock value into the lower, so both halves affect the result.
    return static_cast<uint32>(now ^ (now >> 32));
  }
}

// Reads the number kept in |path|, or draws one and stores it there. The
// exclusive lock makes concurrent first starts agree on one number.
bool ReadOrStoreInstallationNumber(const std::string& path, uint32* number) {
  // Creates the file when it is missing and keeps its content when it exists; one handle serves
  // both the read and the write.
  const base::PlatformFile file =
      base::CreatePlatformFile(base::FilePath(base::UTF8ToUTF16(path)),
                               base::PLATFORM_FILE_OPEN_ALWAYS |
                                   base::PLATFORM_FILE_READ | base::PLATFORM_FILE_WRITE,
                               nullptr, nullptr);
  if (file == base::kInvalidPlatformFileValue)
    return false;

  bool kept = false;
  {
    // Held from the read to the flush, so a process that gets the lock later reads the number
    // already stored. The inner scope releases it before the handle is closed.
    platform::ScopedFileLock lock(file);
    if (lock.locked()) {
      char buffer[32];
      const int read = base::ReadPlatformFile(file, 0, buffer, sizeof(buffer));
      // A new, empty file gives no bytes and a failed read gives no positive count; both lead to a
      // fresh draw, as does text that does not parse.
      if (read > 0 && ParseInstallationNumber(std::string(buffer, read), number)) {
        kept = true;
      } else {
        const uint32 drawn = DrawRandomNumber();
        const std::string text = base::UintToString(drawn) + "\n";
        const int size = static_cast<int>(text.size());
        // Truncating first keeps the tail of longer old content from following the new digits. The
        // number is handed out only once all three steps succeed; otherwise the caller falls back
        // on the process number.
        if (base::TruncatePlatformFile(file, 0) &&
            base::WritePlatformFile(file, 0, text.data(), size) == size &&
            base::FlushPlatformFile(file)) {
          *number = drawn;
          kept = true;
        }
      }
    }
  }
  // The number was flushed above: a failed close loses nothing.
  static_cast<void>(base::ClosePlatformFile(file));
  return kept;
}

uint32 ProcessInstallationNumber() {
  // Drawn once, so repeated calls in one process give the same identifier even when the file
  // cannot be used.
  static const uint32 number = DrawRandomNumber();
  return number;
}

}  // namespace

std::string engineGetMd5String(const void* data, size_t length) {
  base::MD5Digest digest;
  base::MD5Sum(data, length, &digest);
  return base::MD5DigestToHex(digest);
}

std::string engineGetFileMd5String(const base::char16* path) {
  Engine::MemoryMapFile file;
  if (!path || !file.Open(path, true))
    return std::string();

  base::MD5Context context;
  base::MD5Init(&context);
  char piece[kFileMd5PieceSize];
  uint64 offset = 0;
  for (;;) {
    const uint32 read = file.Read(offset, piece, kFileMd5PieceSize);
    base::MD5Update(&context, base::StringSlice(piece, read));
    offset += read;
    // A short piece marks the end. A file of 2500 bytes is read as 1024, 1024 and 452; one of 2048
    // bytes takes a third read of 0 bytes, which leaves the digest unchanged.
    if (read < kFileMd5PieceSize)
      break;
  }
  file.Close();

  base::MD5Digest digest;
  base::MD5Final(&digest, &context);
  return base::MD5DigestToHex(digest);
}

uint32 engineCpuIdNumber(uint32 eax, uint32 ebx, uint32 ecx, uint32 edx) {
  // Each step moves the sum up one hexadecimal digit, so larger registers overlap: 1, 2, 3, 4 give
  // 0x1234, or 4660. The top 12 bits of eax drop out.
  return (((eax * 16u) + ebx) * 16u + ecx) * 16u + edx;
}

std::string engineGetCpuIdString() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
#if defined(__x86_64__) || defined(__i386__)
  // On other processors the registers stay zero and the text is "0".
  __cpuid(1, eax, ebx, ecx, edx);
#endif
  return base::UintToString(engineCpuIdNumber(eax, ebx, ecx, edx));
}

std::string engineGetClientIdFilePath() {
  const std::string data_home = platform::DataHome();
  if (data_home.empty())
    return std::string();
  return data_home + kClientIdFolder + kClientIdFileName;
}

std::string engineGetInstallationIdString() {
  uint32 number = 0;
  const char* override_text = getenv(kEngineClientIdVariable);
  if (override_text) {
    // The parsed value is printed afresh, so "007" becomes "7". A variable that is set but empty
    // does not parse: it is logged and the file is tried next.
    if (ParseInstallationNumber(override_text, &number))
      return base::UintToString(number);
    LOG(WARNING) << "ignoring " << kEngineClientIdVariable << "=\"" << override_text
                 << "\": not a 32-bit decimal number";
  }

  const std::string path = engineGetClientIdFilePath();
  // The order matters: the folder must exist before the file can be created in it. Mode 0700
  // limits a new folder to its owner.
  if (!path.empty() && platform::EnsureFolder(platform::DirName(path), 0700) &&
      ReadOrStoreInstallationNumber(path, &number)) {
    return base::UintToString(number);
  }
  LOG(WARNING) << "cannot keep the client id in \"" << path
               << "\"; this process uses a number of its own";
  return base::UintToString(ProcessInstallationNumber());
}

std::string engineGetClientIdString() {
  // Joins text and adds no padding: number 42 gives "559110742".
  return kEngineClientIdPrefix + engineGetInstallationIdString();
}

bool engineIsAccessDebug() {
  base::FilePath folder;
  // With the module's folder unknown, the switch counts as off.
  if (!base::PathService::Get(base::DIR_MODULE, &folder))
    return false;
  return base::file_util::PathExists(folder.AppendASCII(kEngineAccessDebugFileName));
}
