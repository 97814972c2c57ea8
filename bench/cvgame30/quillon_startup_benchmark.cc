// Times the desktop program's start as a user meets it: Quillon from a copy
// of the built program folder, with the real engine library beside it,
// reading a catalogue of many games from nginx on 127.0.0.1 and connecting
// to the account server double, from its start to its main window ("run main
// window shown" on its stderr), then ended through its quit-request event.
// Every window the start makes is there: the initialisation dialog, the main
// window with its event page and the details window with the deployment's
// details page (both pages on nginx), the installer window and the tray icon.
// Each run also reports, by the time stamps of the program's debug lines,
// when the main window was built, when the root's initialisation began and
// ended, and when each web page finished loading ("-" when it did not within
// a few seconds of the main window). One warm-up run fills the caches; then
// every run is printed with its peak RSS (wait4), followed by the median,
// minimum and maximum.
//
//   build/bench/quillon_startup_benchmark [--runs N] [--games N]
//       [--wrap 'COMMAND WORDS']
//
// --wrap runs the program under a tracer or profiler ("strace -f -ttt -o
// FILE", "perf record -k CLOCK_MONOTONIC -o FILE --"); the peak RSS is then
// the larger of the wrapper's and the program's. QUILLON_BENCH_SHOW_OUTPUT=1
// prints what each run wrote; its debug lines carry the monotonic clock's
// time (QT_MESSAGE_PATTERN "%{time boot}"), as perf's samples do with -k.
// The program runs on the offscreen platform with a private home, settings,
// data and runtime folder (registry store, named events), so nothing of the
// user's own session is touched.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "base/at_exit.h"
#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/settings_file.h"
#include "platform/named_event.h"
#include "tests/support/account_server_double.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kMainWindowShown[] = "cvgameAppDelegate::run main window shown";
// The debug lines of the start's other steps, in the order they come.
const char kWindowsMade[] = "cvgameAppDelegate::init windows made";
const char kRootInitialised[] = "cvgameAppDelegate::init root initialised";
const char kEventPageLoaded[] = "cvGameWebPage EventPage loaded";
const char kDetailsPageLoaded[] = "cvGameWebPage DetailsPage loaded";
const char kQuitRequestEvent[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";
// The value store's id of a game's details page.
constexpr int kDetailsInfoValue = 31;
// Bounds a broken run only.
constexpr std::chrono::seconds kGuard(60);
// How long a run waits for the web pages after the main window.
constexpr std::chrono::seconds kPagesGuard(10);

struct Options {
  int runs = 9;
  int games = 70;
  // A command that runs the program (a profiler or tracer), words apart.
  std::vector<std::string> wrapper;
};

struct RunResult {
  bool ok = false;
  double shown_ms = 0;     // spawn to the line's arrival
  double stamped_ms = -1;  // spawn to the line's own time stamp
  // Spawn to the time stamps of the other steps' lines; -1 without one.
  double windows_ms = -1;
  double root_ms = -1;
  double event_page_ms = -1;
  double details_page_ms = -1;
  double quit_ms = 0;      // the request to the process's end
  long peak_rss_kib = 0;
  int exit_code = -1;
  std::string output;
};

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The program folder's files, hard-linked where the file system allows it,
// copied otherwise.
bool CopyProgramFolder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(to, error);
  if (error)
    return false;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
    if (!entry.is_regular_file())
      continue;
    const fs::path target = fs::path(to) / entry.path().filename();
    fs::create_hard_link(entry.path(), target, error);
    if (error && !fs::copy_file(entry.path(), target, error))
      return false;
  }
  return !error;
}

// Writes the text |value| as |name| below the program's registry key (a
// deployment value) or, with |subkey| "p2sp", its subkey of the delegate
// layer's overrides.
[[nodiscard]] bool SetRegistryText(const char* subkey,
                                   const std::string& name,
                                   const std::string& value) {
  base::string16 path = kProgramRegistryKey;
  if (*subkey) {
    path += u"\\";
    path += base::string16(subkey, subkey + strlen(subkey));
  }
  base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
  return key.WriteValue(base::string16(name.begin(), name.end()).c_str(),
                        base::string16(value.begin(), value.end()).c_str()) == 0;
}

// The time stamp that QT_MESSAGE_PATTERN puts before the line holding
// |text|: the monotonic clock's seconds with three decimals (the steady
// clock's epoch), in ms; -1 when there is none.
double LineTimeStamp(const std::string& output, const char* text) {
  const size_t at = output.find(text);
  if (at == std::string::npos || at < 2)
    return -1;
  const size_t newline = output.rfind('\n', at - 2);
  const size_t begin = newline == std::string::npos ? 0 : newline + 1;
  const std::string stamp = output.substr(begin, at - begin);
  char* end = nullptr;
  const double seconds = strtod(stamp.c_str(), &end);
  return end == stamp.c_str() ? -1 : seconds * 1000;
}

RunResult RunOnce(const std::vector<std::string>& command) {
  RunResult result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const Clock::time_point started = Clock::now();
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }

  // Reads what the program writes until |done| holds, the pipe ends or the
  // guard passes.
  auto read_until = [&](auto done) {
    const Clock::time_point deadline = Clock::now() + kGuard;
    char buffer[4096];
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return false;
      pollfd readable = {pipe_fds[0], POLLIN, 0};
      // Short polls: |done| may wait for something other than output.
      if (poll(&readable, 1, std::min<int>(static_cast<int>(left.count()), 5)) <= 0)
        continue;
      const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
      if (got <= 0)
        return true;  // the pipe ended
      result.output.append(buffer, static_cast<size_t>(got));
    }
    return true;
  };

  auto has_line = [&] {
    return result.output.find(kMainWindowShown) != std::string::npos;
  };
  const bool shown = read_until(has_line) && has_line();
  const Clock::time_point shown_at = Clock::now();
  result.shown_ms = MillisecondsBetween(started, shown_at);
  // The web pages load after the window shows; a run waits a while for them.
  auto has_pages = [&] {
    return result.output.find(kEventPageLoaded) != std::string::npos &&
           result.output.find(kDetailsPageLoaded) != std::string::npos;
  };
  const Clock::time_point pages_deadline = Clock::now() + kPagesGuard;
  if (shown)
    read_until([&] { return has_pages() || Clock::now() >= pages_deadline; });
  const double spawned_ms =
      std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
  auto since_spawn = [&](const char* text) {
    const double stamp = LineTimeStamp(result.output, text);
    return stamp >= 0 ? stamp - spawned_ms : -1;
  };
  result.stamped_ms = since_spawn(kMainWindowShown);
  result.windows_ms = since_spawn(kWindowsMade);
  result.root_ms = since_spawn(kRootInitialised);
  result.event_page_ms = since_spawn(kEventPageLoaded);
  result.details_page_ms = since_spawn(kDetailsPageLoaded);

  // The quit-request event appears just after the main window is shown.
  platform::NamedEvent quit;
  const bool listening =
      shown && read_until([&] { return quit.OpenExisting(kQuitRequestEvent); }) &&
      quit.is_open();
  const Clock::time_point asked = Clock::now();
  if (!listening || !quit.Set() || !read_until([] { return false; }))
    kill(pid, SIGKILL);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.quit_ms = MillisecondsBetween(asked, Clock::now());
  result.peak_rss_kib = usage.ru_maxrss;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.ok = shown && result.exit_code == 0;
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc)
      return false;
    const std::string text = argv[++i];
    const int value = atoi(text.c_str());
    if (flag == "--wrap") {
      size_t from = 0;
      while ((from = text.find_first_not_of(' ', from)) != std::string::npos) {
        const size_t to = std::min(text.find(' ', from), text.size());
        options->wrapper.push_back(text.substr(from, to - from));
        from = to;
      }
    } else if (flag == "--runs" && value >= 1)
      options->runs = value;
    else if (flag == "--games" && value >= 1)
      options->games = value;
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: %s [--runs N] [--games N] [--wrap 'COMMAND WORDS']\n",
            argv[0]);
    return 2;
  }
  base::AtExitManager at_exit;
  test::ScopedTempFolder scratch;

  // Private folders for everything the program and this one keep per user.
  for (const char* name : {"data", "config", "home", "runtime"})
    mkdir(scratch.Child(name).c_str(), 0700);
  setenv("XDG_DATA_HOME", scratch.Child("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", scratch.Child("config").c_str(), 1);
  setenv("HOME", scratch.Child("home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", scratch.Child("runtime").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-bench-bus", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_FONT_DPI", "96", 0);
  setenv("LC_ALL", "C.UTF-8", 0);
  setenv("FONTCONFIG_FILE", QUILLON_SOURCE_DIR "/fonts/fonts.conf", 0);
  setenv("QT_MESSAGE_PATTERN", "%{time boot} %{message}", 1);

  const std::string program_folder = scratch.Child("program");
  if (!CopyProgramFolder(QUILLON_PROGRAM_FOLDER, program_folder)) {
    fprintf(stderr, "cannot copy %s\n", QUILLON_PROGRAM_FOLDER);
    return 1;
  }
  const std::string www = scratch.Child("www");
  test::WriteFileMakingFolders(www + "/.keep", "");
  test::NginxServerOptions nginx_options;
  nginx_options.access_log = false;
  test::NginxServer nginx(www, nginx_options);
  if (!nginx.Start()) {
    fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  test::Catalogue catalogue = test::ManyGamesCatalogue(nginx.Url(""), options.games);
  test::AddWebPages(&catalogue, "Quillon", "Events of the catalogue.");
  if (!test::WriteCatalogue(www, &catalogue)) {
    fprintf(stderr, "cannot write the catalogue\n");
    return 1;
  }
  test::AccountServerDouble account;
  setenv("QUILLON_ACCOUNT_PORT", std::to_string(account.port()).c_str(), 1);

  const std::string downloads = scratch.Child("downloads");
  SettingsFile settings(QString::fromStdString(program_folder + "/config/cvgame.ini"));
  if (!settings.WriteText(SettingsKey::kPath, QString::fromStdString(downloads))) {
    fprintf(stderr, "cannot write the settings file\n");
    return 1;
  }
  // The delegate layer's overrides ("p2sp"), each game's details page among
  // them, and the deployment's pages.
  std::vector<std::pair<std::string, std::string>> overrides = {
      {std::to_string(p2sp::k_config_p2sp_xml_url), catalogue.ConfigUrl()},
      {std::to_string(p2sp::k_config_beacon_url), nginx.Url(test::kBeaconGif)},
      {std::to_string(p2sp::k_config_engine_dll), program_folder + "/libzarnith3.so"},
      {std::to_string(p2sp::k_config_download_list_file), scratch.Child("m0.xml")},
      {std::to_string(p2sp::k_config_default_save_path), downloads},
  };
  for (const test::CatalogueGame& game : catalogue.games) {
    overrides.emplace_back(
        std::to_string(game.gid) + "/" + std::to_string(kDetailsInfoValue),
        nginx.Url(test::DemoDetailsPage(game.gid)));
  }
  const std::pair<std::string, std::string> deployment[] = {
      {"EventPage", nginx.Url(test::kDemoEventPage)},
      {"DetailsPage", nginx.Url(test::DemoDetailsPage(catalogue.games.front().gid))},
  };
  for (const auto& [name, value] : overrides) {
    if (!SetRegistryText("p2sp", name, value)) {
      fprintf(stderr, "cannot write the registry value p2sp/%s\n", name.c_str());
      return 1;
    }
  }
  for (const auto& [name, value] : deployment) {
    if (!SetRegistryText("", name, value)) {
      fprintf(stderr, "cannot write the registry value %s\n", name.c_str());
      return 1;
    }
  }

  std::vector<std::string> command = options.wrapper;
  command.push_back(program_folder + "/Quillon");
  printf("Quillon start to main window, %d games from nginx, real engine library\n",
         options.games);
  std::vector<double> shown, stamped, windows, root, event_page, details_page, quits, rss;
  for (int run = 0; run <= options.runs; ++run) {
    const RunResult r = RunOnce(command);
    if (!r.ok) {
      fprintf(stderr, "run %d failed (exit %d):\n%s\n", run, r.exit_code,
              r.output.c_str());
      return 1;
    }
    const char* what = run == 0 ? "warm-up" : "run";
    printf(
        "%-7s %2d: main window %7.1f ms (stamped %7.1f ms; windows made %7.1f, root "
        "initialised %7.1f, event page %7.1f, details page %7.1f), quit %6.1f ms, "
        "peak RSS %6.1f MiB\n",
        what, run, r.shown_ms, r.stamped_ms, r.windows_ms, r.root_ms, r.event_page_ms,
        r.details_page_ms, r.quit_ms, r.peak_rss_kib / 1024.0);
    if (getenv("QUILLON_BENCH_SHOW_OUTPUT"))
      fputs(r.output.c_str(), stdout);
    if (run == 0)
      continue;
    shown.push_back(r.shown_ms);
    stamped.push_back(r.stamped_ms);
    windows.push_back(r.windows_ms);
    root.push_back(r.root_ms);
    event_page.push_back(r.event_page_ms);
    details_page.push_back(r.details_page_ms);
    quits.push_back(r.quit_ms);
    rss.push_back(r.peak_rss_kib / 1024.0);
  }
  // A step without a stamp in some run (-1) is left out; "-" when in none.
  auto summary = [](const char* name, std::vector<double> values, const char* unit) {
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty()) {
      printf("%-28s -\n", name);
      return;
    }
    printf("%-28s median %7.1f %s, min %7.1f, max %7.1f\n", name, Median(values), unit,
           *std::min_element(values.begin(), values.end()),
           *std::max_element(values.begin(), values.end()));
  };
  summary("start to main window", shown, "ms");
  summary("  by the line's stamp", stamped, "ms");
  summary("  windows made (stamp)", windows, "ms");
  summary("  root initialised (stamp)", root, "ms");
  summary("event page loaded (stamp)", event_page, "ms");
  summary("details page loaded (stamp)", details_page, "ms");
  summary("quit request to end", quits, "ms");
  summary("peak RSS", rss, "MiB");
  return 0;
}
