/*
 * Tries a list of installed locales and, when none writes a comma, compiles one with localedef and
 * selects it through LOCPATH. A candidate counts only once snprintf really prints "1,5". The
 * constructor saves LOCPATH before anything changes it; the destructor sets the "C" locale and
 * restores LOCPATH. Both are process-wide, so other threads see the change too.
 */
#include "tests/support/comma_locale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace test {

ScopedCommaDecimalLocale::ScopedCommaDecimalLocale() {
  if (const char* locpath = getenv("LOCPATH")) {
    had_locpath_ = true;
    old_locpath_ = locpath;
  }
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8",
                           "nl_NL.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8"}) {
    if (UseLocale(name)) {
      active_ = true;
      return;
    }
  }
  // CompileLocale sets LOCPATH, and setlocale must find it set when it looks the new name up, so
  // the order matters.
  active_ = CompileLocale() && UseLocale("xx_XX.UTF-8");
}

ScopedCommaDecimalLocale::~ScopedCommaDecimalLocale() {
  setlocale(LC_ALL, "C");
  if (had_locpath_)
    setenv("LOCPATH", old_locpath_.c_str(), 1);
  else
    unsetenv("LOCPATH");
}

// static
bool ScopedCommaDecimalLocale::DecimalPointIsComma() {
  char text[16];
  snprintf(text, sizeof(text), "%.1f", 1.5);
  return std::string(text) == "1,5";
}

bool ScopedCommaDecimalLocale::UseLocale(const char* name) {
  if (setlocale(LC_ALL, name) && DecimalPointIsComma())
    return true;
  // A locale that exists but writes a point is dropped again: a failed try leaves "C" behind.
  setlocale(LC_ALL, "C");
  return false;
}

bool ScopedCommaDecimalLocale::CompileLocale() {
  static const char kSource[] =
      "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
      "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
      "grouping 3\nEND LC_NUMERIC\n"
      "LC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n"
      "LC_TIME\ncopy \"POSIX\"\nEND LC_TIME\n"
      "LC_MONETARY\ncopy \"POSIX\"\nEND LC_MONETARY\n"
      "LC_MESSAGES\ncopy \"POSIX\"\nEND LC_MESSAGES\n";
  const std::string source = folder_.Child("comma");
  if (!WriteFile(source, kSource))
    return false;
  // The output is named like the locale, since setlocale looks for that name below LOCPATH.
  const std::string output = folder_.Child("xx_XX.UTF-8");
  const char* argv[] = {"localedef", "-c",    "-i",           source.c_str(),
                        "-f",        "UTF-8", output.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr,
                                   const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return false;
  // With -c, warnings about categories left out still give exit status 1.
  if (WEXITSTATUS(status) > 1)
    return false;
  setenv("LOCPATH", folder_.path().c_str(), 1);
  return true;
}

}  // namespace test
