// The process's own arguments, and the splitting of one command-line text into
// arguments by the Windows rules (what CommandLineToArgvW does), for code that
// receives or stores a whole command line as one string.
#ifndef PLATFORM_COMMAND_LINE_ARGS_H_
#define PLATFORM_COMMAND_LINE_ARGS_H_

#include <string>
#include <vector>

namespace platform {

// The argument vector the process was started with, program first, as the
// kernel keeps it (/proc/self/cmdline). Empty when it cannot be read.
std::vector<std::string> GetProcessArguments();

// Splits |command_line| into arguments by the Windows rules:
//  - The first token is the program. It runs to the next space or tab, or,
//    when it starts with a double quote, to the next double quote; backslashes
//    are plain characters in it.
//  - Later arguments are separated by runs of spaces and tabs outside quotes.
//  - 2n backslashes followed by a double quote give n backslashes, and the
//    quote opens or closes a quoted part; 2n + 1 backslashes followed by a
//    double quote give n backslashes and a literal double quote. Backslashes
//    not followed by a double quote are plain characters.
//  - Inside a quoted part, two double quotes give one literal double quote and
//    end the quoted part; outside, three double quotes give one literal quote.
//  - A quoted empty text ("") is an empty argument.
// An empty or all-blank text gives no arguments at all. Never fails.
std::vector<std::u16string> CommandLineToArgv(const std::u16string& command_line);

}  // namespace platform

#endif  // PLATFORM_COMMAND_LINE_ARGS_H_
