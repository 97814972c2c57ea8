#include "platform/command_line_args.h"

#include "platform/read_whole_file.h"

namespace platform {

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::string> GetProcessArguments() {
  std::vector<std::string> arguments;
  std::string contents;
  if (!ReadWholeFile("/proc/self/cmdline", &contents))
    return arguments;
  // Each argument is followed by a NUL.
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\0', start);
    if (end == std::string::npos)
      end = contents.size();
    arguments.push_back(contents.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::vector<std::u16string> CommandLineToArgv(const std::u16string& command_line) {
  std::vector<std::u16string> arguments;
  const size_t size = command_line.size();
  size_t i = 0;
  while (i < size && IsBlank(command_line[i]))
    ++i;
  if (i == size)
    return arguments;

  // The program: no escapes, quotes only delimit.
  std::u16string program;
  if (command_line[i] == u'"') {
    ++i;
    while (i < size && command_line[i] != u'"')
      program += command_line[i++];
    if (i < size)
      ++i;  // The closing quote.
  } else {
    while (i < size && !IsBlank(command_line[i]))
      program += command_line[i++];
  }
  arguments.push_back(program);

  // |quotes| counts the unescaped double quotes of the current run: 0 outside a
  // quoted part, 1 inside, 2 just after a closing quote (a further quote then
  // becomes a literal one).
  int quotes = 0;
  bool in_argument = false;
  std::u16string argument;
  while (i < size) {
    char16_t c = command_line[i];
    if (c == u'"') {
      if (!in_argument) {
        in_argument = true;
        argument.clear();
      }
      if (++quotes == 3) {
        argument += u'"';
        quotes = 0;
      }
      ++i;
      continue;
    }
    if (quotes == 2)
      quotes = 0;

    if (IsBlank(c) && quotes == 0) {
      if (in_argument) {
        arguments.push_back(argument);
        in_argument = false;
      }
      ++i;
      continue;
    }

    if (!in_argument) {
      in_argument = true;
      argument.clear();
    }
    if (c != u'\\') {
      argument += c;
      ++i;
      continue;
    }

    size_t backslashes = 0;
    while (i < size && command_line[i] == u'\\') {
      ++backslashes;
      ++i;
    }
    if (i < size && command_line[i] == u'"') {
      argument.append(backslashes / 2, u'\\');
      if (backslashes % 2 == 1) {
        argument += u'"';
        ++i;
      }
      // With an even count the quote is left for the loop to treat as one.
    } else {
      argument.append(backslashes, u'\\');
    }
  }
  if (in_argument)
    arguments.push_back(argument);
  return arguments;
}

}  // namespace platform
