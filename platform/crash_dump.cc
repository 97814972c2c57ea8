/*
 * Gathers the state of a faulting process into static buffers and prints it as text.
 * PrepareCrashDumps has to come first, in ordinary context. In the handler, GatherCrashState fills
 * the module table and the frame list, which FindCrashModule, CrashFrame and WriteCrashDump then
 * read; before that call they see empty lists. The table's paths point into the raw maps text, so
 * the table is good only while that text stays unchanged. CreateCrashFile stands apart from this
 * state and needs only its atomic counter.
 */
#include "platform/crash_dump.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/folders.h"
#include "platform/signal_safe_writer.h"

namespace platform {

namespace {

const size_t kPathCapacity = 4096;
const size_t kMapsCapacity = 1024 * 1024;
const int kMaxModules = 4096;
const int kMaxBacktraceFrames = 64;

char g_program_path[kPathCapacity];
std::atomic<unsigned> g_name_counter(0);

struct Module {
  uint64_t base;
  uint64_t end;
  const char* path;  // into g_maps, not terminated
  size_t path_length;
};

char g_maps[kMapsCapacity];
size_t g_maps_length = 0;
Module g_modules[kMaxModules];
int g_module_count = 0;
void* g_frames[kMaxBacktraceFrames];
int g_frame_count = 0;
char g_module_path[kPathCapacity];

// Reads up to |end| or the first character that is no hexadecimal digit and leaves |*cursor|
// there: "7f3a-" gives 0x7f3a with the cursor on '-'. Without a digit the result is 0 and the
// cursor does not move. Beyond 16 digits the upper ones are shifted out.
uint64_t ParseHex(const char** cursor, const char* end) {
  uint64_t value = 0;
  const char* p = *cursor;
  for (; p < end; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  *cursor = p;
  return value;
}

// Compares by length because the paths in g_maps have no terminator: strcmp would run on into the
// next line.
bool SamePath(const Module& module, const char* path, size_t length) {
  if (module.path_length != length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (module.path[i] != path[i])
      return false;
  }
  return true;
}

// Reads /proc/self/maps and gathers the mappings of each file into one
// module from its lowest to its highest address.
void ReadModules() {
  g_maps_length = 0;
  g_module_count = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  for (;;) {
    // A full buffer ends the reading, so text beyond 1 MiB is dropped and the last line may be cut
    // in the middle.
    if (g_maps_length == kMapsCapacity)
      break;
    // One read may return only part of the maps, so each piece is appended behind the last until
    // read returns 0.
    const ssize_t got = read(fd, g_maps + g_maps_length, kMapsCapacity - g_maps_length);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    g_maps_length += static_cast<size_t>(got);
  }
  close(fd);

  const char* line = g_maps;
  const char* const end = g_maps + g_maps_length;
  while (line < end) {
    const char* line_end = line;
    while (line_end < end && *line_end != '\n')
      ++line_end;
    const char* p = line;
    // For "1000-3000 r-xp ...", start becomes 0x1000 and stop 0x3000. A line without the '-' keeps
    // stop equal to start and is passed over below.
    const uint64_t start = ParseHex(&p, line_end);
    uint64_t stop = start;
    if (p < line_end && *p == '-') {
      ++p;
      stop = ParseHex(&p, line_end);
    }
    // The columns between the range and the path hold no '/', so the first one begins the path.
    // Lines without any, such as anonymous memory or [stack], make no module.
    const char* path = p;
    while (path < line_end && *path != '/')
      ++path;
    const size_t path_length = static_cast<size_t>(line_end - path);
    if (path < line_end && stop > start) {
      Module* last = g_module_count > 0 ? &g_modules[g_module_count - 1] : nullptr;
      // Comparing with the last module is enough for neighbours, as the kernel lists mappings by
      // rising address: 1000-2000 and 2000-5000 of one file become 1000-5000. Anonymous lines
      // between them do not matter, but a file that appears again after another file gets a second
      // entry.
      if (last != nullptr && SamePath(*last, path, path_length)) {
        if (start < last->base)
          last->base = start;
        if (stop > last->end)
          last->end = stop;
      } else if (g_module_count < kMaxModules) {
        g_modules[g_module_count++] = {start, stop, path, path_length};
      }
    }
    line = line_end + 1;
  }
}

// Takes the backtrace and drops the handler's own frames: the walk starts at
// the faulting instruction when it is found among the frames.
void TakeBacktrace(uint64_t exception_address) {
  g_frame_count = backtrace(g_frames, kMaxBacktraceFrames);
  if (g_frame_count < 0)
    g_frame_count = 0;
  for (int i = 0; i < g_frame_count; ++i) {
    // With the address at index 3 of 10 frames, frames 3 to 9 move to 0 to 6 and the count becomes
    // 7. Copying upwards is right here because the target never lies above the source. Without a
    // match all the frames stay, the handler's own included.
    if (reinterpret_cast<uint64_t>(g_frames[i]) == exception_address) {
      for (int j = i; j < g_frame_count; ++j)
        g_frames[j - i] = g_frames[j];
      g_frame_count -= i;
      return;
    }
  }
}

}  // namespace

void PrepareCrashDumps() {
  signalSafeCopy(g_program_path, kPathCapacity, ProgramPath().c_str());
  void* frames[2];
  backtrace(frames, 2);
}

const char* CrashProgramPath() {
  return g_program_path;
}

int CreateCrashFile(const char* folder, const char* prefix, char* path, size_t capacity) {
  path[0] = '\0';
  if (folder == nullptr || folder[0] == '\0')
    return -1;
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Process id and time make different processes start from different names. They do not guarantee
  // it; O_EXCL below decides whether a name is free.
  const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                        static_cast<unsigned>(now.tv_nsec) ^
                        static_cast<unsigned>(now.tv_sec);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The multiplier is odd, so different counter values give different numbers until the counter
    // wraps, and a retry never repeats the name just refused.
    const unsigned unique = seed + g_name_counter.fetch_add(1) * 0x9E3779B9u;
    signalSafeCopy(path, capacity, folder);
    signalSafeAppend(path, capacity, "/");
    signalSafeAppend(path, capacity, prefix);
    signalSafeAppendHex(path, capacity, unique, 8);
    signalSafeAppend(path, capacity, ".tmp");
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);  // whatever the umask
      return fd;
    }
    // Only a taken name or an interrupted call is worth another try. Other errors, such as a
    // missing folder, would come back for every name.
    if (errno != EEXIST && errno != EINTR)
      break;
  }
  path[0] = '\0';
  return -1;
}

uint64_t CrashInstructionPointer(const CrashInfo& crash) {
#if defined(__x86_64__)
  return crash.context ? static_cast<uint64_t>(crash.context->uc_mcontext.gregs[REG_RIP])
                       : 0;
#else
  return 0;
#endif
}

// Returns literals, since strsignal() is not async-signal-safe.
const char* CrashSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void GatherCrashState(uint64_t exception_address) {
  ReadModules();
  TakeBacktrace(exception_address);
}

// A module covers |base| up to but not including |end|, with any gaps between its mappings. When
// nothing matches, |path| and |base| are left untouched.
bool FindCrashModule(uint64_t address, const char** path, uint64_t* base) {
  for (int i = 0; i < g_module_count; ++i) {
    const Module& module = g_modules[i];
    if (module.base <= address && address < module.end) {
      // Copies at most 4095 bytes, which leaves room for the terminator the text in g_maps lacks.
      const size_t length =
          module.path_length < kPathCapacity - 1 ? module.path_length : kPathCapacity - 1;
      for (size_t j = 0; j < length; ++j)
        g_module_path[j] = module.path[j];
      g_module_path[length] = '\0';
      *path = g_module_path;
      *base = module.base;
      return length > 0;
    }
  }
  return false;
}

int CrashFrameCount() {
  return g_frame_count;
}

// |index| is not checked: it must be from 0 to CrashFrameCount() - 1.
uint64_t CrashFrame(int index) {
  return reinterpret_cast<uint64_t>(g_frames[index]);
}

void WriteCrashDump(SignalSafeWriter* out, const char* title, const CrashInfo& crash) {
  const siginfo_t* info = crash.info;
  out->text(title).character('\n');
  out->text("Signal: ")
      .decimal(crash.signal)
      .character(' ')
      .text(CrashSignalName(crash.signal))
      .character('\n');
  out->text("Code: ").decimal(info ? info->si_code : 0).character('\n');
  out->text("Address: 0x").hex(info ? reinterpret_cast<uint64_t>(info->si_addr) : 0, 16);
  out->character('\n');
  out->text("Instruction: 0x").hex(CrashInstructionPointer(crash), 16).character('\n');
  out->text("Process: ")
      .decimal(getpid())
      .character(' ')
      .text(g_program_path)
      .character('\n');
  out->text("Thread: ").decimal(syscall(SYS_gettid)).character('\n');
  struct utsname system;
  if (uname(&system) == 0) {
    out->text("System: ").text(system.sysname).character(' ').text(system.release);
    out->character(' ').text(system.machine).character('\n');
  }
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  out->text("Time: ").decimal(now.tv_sec).character('\n');
  out->text("Registers:\n");
#if defined(__x86_64__)
  // The index into this list is also the index into gregs, so the names must keep the order of the
  // REG_ constants in <ucontext.h>.
  static const char* const kRegisterNames[NGREG] = {
      "R8",  "R9",  "R10",    "R11", "R12",    "R13",     "R14", "R15",
      "RDI", "RSI", "RBP",    "RBX", "RDX",    "RAX",     "RCX", "RSP",
      "RIP", "EFL", "CSGSFS", "ERR", "TRAPNO", "OLDMASK", "CR2"};
  if (crash.context) {
    for (int i = 0; i < NGREG; ++i) {
      out->text(kRegisterNames[i]).text(": 0x");
      out->hex(static_cast<uint64_t>(crash.context->uc_mcontext.gregs[i]), 16);
      out->character('\n');
    }
  }
#endif
  out->text("Backtrace:\n");
  for (int i = 0; i < g_frame_count; ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(g_frames[i]);
    out->character('#').decimal(i).text(" 0x").hex(address, 16);
    const char* module = nullptr;
    uint64_t base = 0;
    // The offset from the module's base stays the same wherever the library is loaded:
    // 0x7f0000001234 in a module at 0x7f0000000000 prints +0x1234. The name is written before the
    // next lookup overwrites its buffer.
    if (FindCrashModule(address, &module, &base))
      out->character(' ').text(module).text(" +0x").hex(address - base, 1);
    out->character('\n');
  }
  out->text("Modules:\n");
  // Writes the raw text rather than the table, so anonymous mappings and each mapping's
  // permissions are in the dump too.
  out->text(g_maps, g_maps_length);
  if (g_maps_length > 0 && g_maps[g_maps_length - 1] != '\n')
    out->character('\n');
}

}  // namespace platform
