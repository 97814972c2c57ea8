// The hand-off of a crash dump to the bug-report tool. Set up once by the
// configuration value store (setup_crash_dump, with the store's values);
// then, in the crash guard's handler, on_crash_dump starts the hand-off
// helper program, which keeps a copy of the dump beside the program under a
// descriptive name, moves the temporary dump beside it (".bak") and starts
// the bug-report tool on the dump folder. The helper does the work that is
// not signal-safe (copy, MD5, process start) in a process of its own.
#ifndef CRASH_DUMP_P2SP_CRASH_DUMP_H_
#define CRASH_DUMP_P2SP_CRASH_DUMP_H_

#include <string>
#include <vector>

#include "base/string16.h"

namespace p2sp {

// The values the hand-off takes from the configuration value store.
struct crash_dump_settings {
  // Configuration 13: the tool's bare file name, looked up in the program
  // folder.
  std::string bugreport_tool_name;
  // Configuration 54: where the tool sends the dumps.
  std::string bugreport_upload_url;
  // Configuration 19: the dump folder, relative to the program folder
  // unless absolute ("./minidump"; '\' is read as '/').
  std::string dump_folder = "./minidump";

  // Where the program lives and where its hand-off helper is; empty: the
  // running program's folder and kHandoffProgramName in it.
  std::string program_folder;
  std::string handoff_program;
};

// The helper program's file name, beside the desktop program.
extern const char kHandoffProgramName[];
// Longest argument text and kept dump name, terminator included.
extern const size_t kCrashDumpTextLimit;

// The process-wide texts set_up_crash_dump fills.
extern base::string16 crash_dump_prefix;
extern base::string16 bugreport_tool_name;
extern std::string bugreport_upload_url;

// Fills the texts, prepares the helper's command line and registers
// on_crash_dump with the crash guard. Runs outside any handler, before the
// threads it guards start.
void setup_crash_dump(const crash_dump_settings& settings);
// Takes a new value of configuration 19 for later crashes.
void set_crash_dump_folder(const std::string& dump_folder);

// The crash guard's callback: starts the helper on |dump_path| and waits
// for it a bounded time. Async-signal-safe.
void on_crash_dump(const char* dump_path);

// --- The helper's side --------------------------------------------------------

// "<version>_0_<adapter address or 0>", the version with spaces removed and
// commas written as dots.
std::string crash_dump_prefix_of(const std::string& version, const std::string& mac);
// The absolute dump folder for configuration 19, ending in '/'.
std::string resolve_dump_folder(const std::string& program_folder,
                                const std::string& setting);
// |folder| + |prefix| + "_" + |md5| + ".dmp".
std::string crash_dump_kept_name(const std::string& folder,
                                 const std::string& prefix,
                                 const std::string& md5);
// "-a", "-url=" + url, "-path=" + folder with every space written as '|'.
std::vector<std::string> bugreport_tool_arguments(const std::string& folder,
                                                  const std::string& url);

// Starts |tool| (a bare name in |program_folder|) when the dump folder holds
// a "*.dmp" file and the tool exists; does not wait for it. True when
// started.
bool start_bugreport_tool(const std::string& dump_folder,
                          const std::string& program_folder,
                          const std::string& tool,
                          const std::string& upload_url);

// What the helper does for one dump: create the folder, keep the copy,
// move the dump to the copy's name + ".bak", start the tool. False when no
// copy was kept, also when the dump cannot be read (the tool is then not
// started).
bool hand_off_crash_dump(const std::string& dump_path,
                         const std::string& dump_folder,
                         const std::string& prefix,
                         const std::string& program_folder,
                         const std::string& tool,
                         const std::string& upload_url);

// The helper program's main: "--dump=", "--folder=", "--prefix=",
// "--program-folder=", "--tool=", "--url=" arguments. Returns the exit code.
int run_crash_dump_handoff(int argc, char** argv);

}  // namespace p2sp

#endif  // CRASH_DUMP_P2SP_CRASH_DUMP_H_
