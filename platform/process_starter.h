// The process starter: a small process that the desktop program starts
// first, before it opens anything of the user's, and that starts every later
// child of the program and of its engine library.
//
// A child made by fork or by posix_spawn's vfork holds a copy of every
// descriptor of its parent until its exec, and closing any of them (by a
// close in the child or by the exec's close-on-exec) sends the file system a
// flush: for a file on a FUSE share or a hard NFS mount that stopped
// answering (the engine's partial files of a download into such a folder),
// that flush waits until the share answers, with the spawning thread (held in
// vfork) or the child holding copies of the program's sockets and of its
// single-instance lock. The starter's descriptor table holds only standard
// input, output and error (the program's at its start) and its socket to the
// program; a child is a copy of the starter made with CLONE_PARENT, and so a
// child of the program (the caller waits for it, kills it, opens a pid
// descriptor on it as before), that holds nothing of the program's but the
// descriptors handed to it.
//
// Requests go over a SOCK_SEQPACKET socket, one message each, with a new
// socket for the answer and the descriptors to hand over (SCM_RIGHTS). The
// socket is named to the process (the program and the engine library, which
// holds its own copy of this code) by the environment variable
// kProcessStarterVariable, "<descriptor>,<pid of the process>,<descriptor
// of the spare>", which the starter's children do not get; a process forked
// from it is not that process and sees no starter. A process
// without the variable (tools, tests) starts children itself. One whose
// starter could not be started starts nothing: its starts fail with ELIBACC,
// as when the look program is missing.
//
// A starter that is gone (killed, or ended by the kernel for want of
// memory) is replaced by the copy of this code that started it, as soon as
// it is gone: a thread of that copy waits (in poll, costing nothing) for the
// starter's socket and its spare's to close, and a start that finds the
// starter gone first replaces it itself. The replacement is its spare: a
// second starter that this copy asks of the starter as soon as it has one
// (a child the starter makes, a child of the program holding nothing of the
// program's), idle until then. The spare's socket takes the old one's
// number, the old one is reaped, and the new starter is asked for a new
// spare; a spare that is gone is reaped and asked for anew. Nothing of the
// program's descriptors is involved, so this holds while the program has a
// file open on a share that does not answer. Only when the spare is gone
// too (both killed together) or not made yet is the new starter spawned
// from the program itself, whose descriptors are all close-on-exec, with
// nothing closed in the child before its exec, so that after its exec it
// holds only its socket and standard input, output and error. While the
// program holds a file open on a share that does not answer, that exec (the
// kernel's close of its copy of that file) waits until the share answers,
// holding the copies it has not closed yet: starts fail after their wait
// meanwhile, as with a starter that does not answer. The engine library's
// copy of this code and the crash handler replace nothing: they find the
// new starter under the old one's descriptor, and until it is there, their
// starts go to its spare, whose socket the program keeps under the spare's
// descriptor (a copy of the starter's while there is no spare); with the
// spare gone too, they fail with ELIBACC until then.
//
// A start (SpawnChild) whose starter ended before it made the child (the
// request not taken yet, or taken and not served) made nothing: it is asked
// again of the starter in its place, within the same wait, or, when none
// can be put there, answered at once with the failure. What tells is the
// starter asked, through the start's own copy of its socket: the number
// may hold the new one's socket by then.
//
// Every request carries the time its caller stops waiting: the starter makes
// nothing for a request whose caller gave up, and a child made as the caller
// gives up ends before its program (it runs its program only once its pid
// landed with the caller).
//
// The starter (and its spare) ends when the program's end of its socket
// closes (the program ended, however), never waits for a child and reads
// nothing of the user's.
#ifndef PLATFORM_PROCESS_STARTER_H_
#define PLATFORM_PROCESS_STARTER_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The environment variable that names the starter's socket.
extern const char kProcessStarterVariable[];
// The look program's argument that makes it the starter, serving on
// kStarterSocketDescriptor, or on the descriptor named by the argument after
// it (a starter made in place of one that is gone).
extern const char kProcessStarterMode[];
constexpr int kStarterSocketDescriptor = 3;

// The largest request (program, arguments and environment) a starter takes.
constexpr size_t kStarterRequestLimit = 128 * 1024;
// How long a start waits for the starter's answer before it gives up on a
// starter that does not answer.
constexpr int kStarterAnswerLimitMs = 20000;
// Sets that wait (<= 0: kStarterAnswerLimitMs). For tests.
void SetStarterAnswerLimitMs(int limit_ms);

// The starter's socket of this process: >= 0 a starter; kNoStarter when the
// process has none (it starts children itself); kStarterGone when it was to
// have one that could not be started. Async-signal-safe.
constexpr int kNoStarter = -1;
constexpr int kStarterGone = -2;
int ProcessStarterSocket();
// The socket a start goes to: the starter's, or, while a starter that is
// gone has not been replaced yet, its spare's when the spare serves; as
// ProcessStarterSocket without a starter. Async-signal-safe.
int LiveProcessStarterSocket();

// Starts the starter (the look program, platform/look_program.h, in
// kProcessStarterMode) and names it to this process. Call first in main(),
// while only standard input, output and error are open of what is not this
// process's own: the spawn closes every other descriptor in the child. False
// with errno when it could not be started: the process then starts nothing.
bool StartProcessStarter();
// Its pid (a child of this process); -1 without one.
pid_t ProcessStarterPid();
// The pid of its spare (a child of this process), once the starter made it;
// -1 without one. Waits for the starter's answer when it was asked for one.
// For tests.
pid_t ProcessStarterSparePid();
// Closes this process's end of the starter's socket and of its spare's (they
// then end) and forgets them: the process starts children itself again. For tests.
void StopProcessStarter();

// A descriptor of the caller's handed to a child as |target| (0 to 3).
// Only pipes and sockets: the starter closes its own copy of them (a close
// of a file on a share that does not answer would hold it). A start handed
// anything else fails with EINVAL, starting nothing.
struct HandedDescriptor {
  int fd;
  int target;
};
constexpr int kMostHandedDescriptors = 4;

// What a child gets as standard input, output and error where none is
// handed: /dev/null, or the starter's (the program's at its start; the
// caller's own when the process has no starter).
enum class ChildStreams { kNull, kInherited };

// Asks the starter on |socket| to start |path| (never looked up in PATH)
// with |argv| and |envp| (each ending with a null). The child has the handed
// descriptors, standard input, output and error as |streams| says, no other
// descriptor, no signal blocked and every signal's action the default. The
// pid of the child, a child of this process that the caller reaps; -1 with
// errno set when it was not started (ELIBACC: no starter answered; the
// starter's own errno when it could not make the child, as ENOENT or EACCES
// for a program that cannot be run). |buffer| of |capacity| bytes holds the
// request (kStarterRequestLimit is enough; E2BIG when it does not fit).
// Async-signal-safe: made for a crash handler too.
pid_t SpawnThroughStarter(int socket,
                          const char* path,
                          char* const argv[],
                          char* const envp[],
                          const HandedDescriptor* handed,
                          int handed_count,
                          ChildStreams streams,
                          char* buffer,
                          size_t capacity);

// Starts |path| with |argv| (ending with a null) and the process's
// environment, as SpawnThroughStarter describes, through the process's
// starter when it has one; a process without one (a tool, a test) spawns it
// itself, closing every descriptor above the handed ones in the child
// (glibc's spawn leaves its own two signals, 32 and 33, ignored there). -1 with errno set
// when it was not started (ELIBACC when the starter is gone).
pid_t SpawnChild(const std::string& path,
                 char* const argv[],
                 const std::vector<HandedDescriptor>& handed,
                 ChildStreams streams);

// In the look program: serves starts on |socket| (moved to
// kStarterSocketDescriptor) until its other end closes; the exit code.
int RunProcessStarter(int socket);

}  // namespace platform

#endif  // PLATFORM_PROCESS_STARTER_H_
