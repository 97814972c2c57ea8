// Times a game's download as a user makes it: Quillon from a copy of the
// built program folder (the real engine library beside it) on a private Xvfb
// (headless), a click on the front card's download button (xdotool), the
// download of the game's package from nginx on 127.0.0.1 until the program
// reports it completed. Beside it, in turn, the engine alone
// (tools/zarnith3_host with the package's seed document, as the program
// gives it, and as many connections) and curl fetch the same file from the same nginx. Each round runs
// the three once, in reverse order every other round.
//
// For the program it prints the wall time from the click to the completion
// and the CPU the process used in that span, by thread name (from
// /proc/PID/task/*/schedstat before the click and at the completion; threads
// that ended meanwhile are summed as "(ended)", the look programs it started
// and waited for as "(children)"), and its own threads' CPU (all but the
// engine's, named "zarnith3 ...") less what they spend at rest over as long
// (a second at rest is measured before the click), for the others their wall time
// and CPU (wait4); then per tool the median, lowest and highest of both, CPU
// per GiB, and the program's CPU over the engine's.
//
//   build/bench/window_download_benchmark [--rounds N] [--size MIB]
//       [--busy N] [--wrap 'COMMAND WORDS'] [--threads] [--program FOLDER]
//
// --busy runs N busy loops (one process each) beside every download.
// --wrap runs the program under a profiler ("perf record -g -o FILE --").
// --threads prints each program run's threads. --program runs the program
// (and its engine library) of another build's program folder. Needs Xvfb, xdotool and
// ImageMagick's import; the program runs with a private home, settings,
// data and runtime folder, so nothing of the user's own session is touched.
#include <errno.h>
#include <fcntl.h>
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
#include <functional>
#include <map>
#include <string>
#include <thread>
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
#include "tests/support/host_process.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kMainWindowShown[] = "cvgameAppDelegate::run main window shown";
const char kDownloadAsked[] = "\"下载游戏:\"";
const char kDownloadCompleted[] = "cvgameAppDelegate::on_download_completed did";
const char kQuitRequestEvent[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";
const char kXvfb[] = "/usr/bin/Xvfb";
const char kXdotool[] = "/usr/bin/xdotool";
const char kImport[] = "/usr/bin/import";
// Bounds a broken run only.
constexpr std::chrono::seconds kGuard(60);
constexpr std::chrono::seconds kDownloadGuard(1200);

struct Options {
  int rounds = 5;
  int64_t size_mib = 1024;
  int busy = 0;
  bool threads = false;
  std::vector<std::string> wrapper;
  // The program folder to copy and run (another build's, to compare).
  std::string program = QUILLON_PROGRAM_FOLDER;
};

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  // The program's CPU by thread name.
  std::map<std::string, double> by_thread;
  // What the program's own threads spent at rest, over a span as long.
  double idle_s = 0;
};

// The CPU of all but the engine's threads (named "zarnith3 ...").
double OwnSeconds(const Run& run) {
  double engine = 0;
  for (const auto& [name, seconds] : run.by_thread) {
    if (name.rfind("zarnith3", 0) == 0)
      engine += seconds;
  }
  return run.cpu_s - engine;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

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

// The CPU seconds (user and system) of one /proc stat line, and its name.
bool ParseStat(const std::string& text,
               std::string* name,
               double* seconds,
               double* children = nullptr) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return false;
  *name = text.substr(open + 1, close - open - 1);
  // Fields after the name: state is field 3; utime 14, stime 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13)
    return false;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  *seconds = (atof(fields[11].c_str()) + atof(fields[12].c_str())) / ticks;
  // Fields 16 and 17: the children's that ended and were waited for.
  if (children)
    *children = (atof(fields[13].c_str()) + atof(fields[14].c_str())) / ticks;
  return true;
}

// The process's CPU (every thread's, ended ones too) and each live thread's.
struct CpuSnapshot {
  // The process's and its children's that ended (the look programs).
  double process = 0;
  double children = 0;
  std::map<pid_t, std::pair<std::string, double>> threads;
};

CpuSnapshot TakeSnapshot(pid_t pid) {
  CpuSnapshot snapshot;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::string name;
  double children = 0;
  ParseStat(test::ReadFile(folder + "/stat"), &name, &snapshot.process, &children);
  snapshot.process += children;
  snapshot.children = children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/task", error)) {
    double ticks = 0;
    if (!ParseStat(test::ReadFile(entry.path().string() + "/stat"), &name, &ticks))
      continue;
    // A thread's time on a processor in ns: whole clock ticks, summed over
    // some 20 threads, would be off by up to a tenth of a second.
    const double seconds =
        atof(test::ReadFile(entry.path().string() + "/schedstat").c_str()) / 1e9;
    snapshot.threads[atoi(entry.path().filename().c_str())] = {name, seconds};
  }
  return snapshot;
}

Run Difference(const CpuSnapshot& before, const CpuSnapshot& after) {
  Run run;
  run.cpu_s = after.process - before.process;
  double live = 0;
  for (const auto& [tid, thread] : after.threads) {
    const auto was = before.threads.find(tid);
    const double used =
        thread.second - (was == before.threads.end() ? 0 : was->second.second);
    run.by_thread[thread.first] += used;
    live += used;
  }
  const double children = after.children - before.children;
  if (children > 0.005)
    run.by_thread["(children)"] += children;
  if (run.cpu_s - children - live > 0.005)
    run.by_thread["(ended)"] += run.cpu_s - children - live;
  return run;
}

// Runs |argv| to its end; its wall time and CPU (wait4), or false.
bool TimeChild(const std::vector<std::string>& argv, const std::string& log, Run* run) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> words;
  for (const std::string& word : argv)
    words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  pid_t pid = -1;
  const Clock::time_point started = Clock::now();
  const int spawned =
      posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  int status = 0;
  rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run->wall_s = SecondsBetween(started, Clock::now());
  run->cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
               usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Busy loops, one process each, ended with the object.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (volatile unsigned n = 0;; n = n + 1) {
        }
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

class Bench {
 public:
  Bench(const Options& options, test::ScopedTempFolder* scratch)
      : options_(options), scratch_(scratch) {}

  bool SetUp();
  bool RunWindow(Run* run);
  bool RunEngine(Run* run);
  bool RunCurl(Run* run);
  int64_t bytes() const { return bytes_; }

 private:
  bool Xdotool(const std::vector<std::string>& arguments);
  bool ScreenStill();
  // Whether the screen's pixel at |x|, |y| is orange (a 下载 button).
  bool PixelIsOrange(int x, int y);
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds guard);
  bool CheckDownloaded(const std::string& path);

  Options options_;
  test::ScopedTempFolder* scratch_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::AccountServerDouble> account_;
  test::HostProcess xvfb_;
  std::string display_;
  std::string program_folder_;
  std::string downloads_;
  std::string package_url_;
  std::string package_name_;
  std::string seed_path_;
  int64_t bytes_ = 0;
  int runs_ = 0;
};

bool Bench::SetUp() {
  program_folder_ = scratch_->Child("program");
  if (!CopyProgramFolder(options_.program, program_folder_)) {
    fprintf(stderr, "cannot copy %s\n", options_.program.c_str());
    return false;
  }
  const std::string www = scratch_->Child("www");
  test::WriteFileMakingFolders(www + "/.keep", "");
  test::NginxServerOptions nginx_options;
  nginx_options.access_log = false;
  nginx_ = std::make_unique<test::NginxServer>(www, nginx_options);
  if (!nginx_->Start()) {
    fprintf(stderr, "nginx: %s\n", nginx_->error().c_str());
    return false;
  }
  // Three games, as a user's front card shows one of them: each a package of
  // the size asked (the same bytes, written once and linked).
  test::Catalogue catalogue = test::ManyGamesCatalogue(nginx_->Url(""), 3);
  printf("generating a %lld MiB package...\n", static_cast<long long>(options_.size_mib));
  fflush(stdout);
  test::Catalogue one = test::ManyGamesCatalogue(nginx_->Url(""), 1);
  one.games[0].packages[0].size = options_.size_mib << 20;
  const std::string made = scratch_->Child("made");
  if (!test::WriteCatalogue(made, &one)) {
    fprintf(stderr, "cannot write the package\n");
    return false;
  }
  std::string sample;
  for (const auto& entry : std::filesystem::directory_iterator(made + "/files/1000"))
    sample = entry.path().string();
  for (test::CatalogueGame& game : catalogue.games)
    game.packages[0].source = sample;
  if (!test::WriteCatalogue(www, &catalogue)) {
    fprintf(stderr, "cannot write the catalogue\n");
    return false;
  }
  std::filesystem::remove_all(made);
  bytes_ = catalogue.games[0].packages[0].size;
  const std::string md5 = catalogue.games[0].packages[0].md5;
  seed_path_ = www + "/p2sp_n/0/" + md5 + ".xml";
  for (const auto& entry : std::filesystem::directory_iterator(www + "/files/1000")) {
    package_name_ = entry.path().filename().string();
  }
  package_url_ = nginx_->Url("/files/1000/" + package_name_);
  std::string cat_sink =
      test::ReadFile(www + "/files/1000/" + package_name_);  // page cache
  cat_sink.clear();
  cat_sink.shrink_to_fit();

  account_ = std::make_unique<test::AccountServerDouble>();
  setenv("QUILLON_ACCOUNT_PORT", std::to_string(account_->port()).c_str(), 1);
  downloads_ = scratch_->Child("downloads");
  SettingsFile settings(QString::fromStdString(program_folder_ + "/config/cvgame.ini"));
  if (!settings.WriteText(SettingsKey::kPath, QString::fromStdString(downloads_))) {
    fprintf(stderr, "cannot write the settings file\n");
    return false;
  }
  const std::pair<std::string, std::string> overrides[] = {
      {std::to_string(p2sp::k_config_p2sp_xml_url), catalogue.ConfigUrl()},
      {std::to_string(p2sp::k_config_beacon_url), "http://127.0.0.1:9/__qls.gif"},
      {std::to_string(p2sp::k_config_engine_dll), program_folder_ + "/libzarnith3.so"},
      {std::to_string(p2sp::k_config_download_list_file), scratch_->Child("m0.xml")},
      {std::to_string(p2sp::k_config_default_save_path), downloads_},
  };
  for (const auto& [name, value] : overrides) {
    if (!SetRegistryText("p2sp", name, value)) {
      fprintf(stderr, "cannot write the registry value p2sp/%s\n", name.c_str());
      return false;
    }
  }

  const std::string display_file = scratch_->Child("xvfb.display");
  if (!xvfb_.Start(
          {kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
          scratch_->Child("xvfb.out"), display_file)) {
    fprintf(stderr, "cannot start Xvfb\n");
    return false;
  }
  xvfb_.WaitForOutputMatching(
      [&](const std::string&) {
        const std::string number = test::ReadFile(display_file);
        const size_t end = number.find('\n');
        if (end == std::string::npos)
          return false;
        display_ = ":" + number.substr(0, end);
        return true;
      },
      kGuard);
  if (display_.empty()) {
    fprintf(stderr, "Xvfb did not say its display\n");
    return false;
  }
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

bool Bench::Xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kXdotool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Run ignored;
  return TimeChild(argv, scratch_->Child("xdotool.out"), &ignored);
}

bool Bench::ScreenStill() {
  std::string shots[2];
  for (int i = 0; i < 2; ++i) {
    const std::string file = scratch_->Child("screen" + std::to_string(i) + ".bmp");
    Run ignored;
    if (!TimeChild({kImport, "-display", display_, "-window", "root", file},
                   scratch_->Child("import.out"), &ignored))
      return false;
    shots[i] = test::ReadFile(file);
  }
  return !shots[0].empty() && shots[0] == shots[1];
}

bool Bench::PixelIsOrange(int x, int y) {
  const std::string file = scratch_->Child("pixel.txt");
  Run ignored;
  if (!TimeChild({kImport, "-display", display_, "-window", "root", "-crop",
                  "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:" + file},
                 scratch_->Child("import.out"), &ignored))
    return false;
  // "# ImageMagick pixel enumeration: 1,1,MAX,srgb" then "0,0: (R,G,B)  ...",
  // the values up to MAX (255 or 65535).
  const std::string text = test::ReadFile(file);
  const size_t header = text.find("enumeration: ");
  const size_t values = text.find("0,0: (");
  if (header == std::string::npos || values == std::string::npos)
    return false;
  int width = 0, height = 0;
  double most = 0;
  int red = 0, green = 0, blue = 0;
  if (sscanf(text.c_str() + header, "enumeration: %d,%d,%lf", &width, &height, &most) !=
          3 ||
      most <= 0 ||
      sscanf(text.c_str() + values, "0,0: (%d,%d,%d", &red, &green, &blue) != 3)
    return false;
  const double r = red * 255 / most, g = green * 255 / most, b = blue * 255 / most;
  return r > 200 && g > 90 && g < 210 && b < 90;
}

bool Bench::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const Clock::time_point deadline = Clock::now() + guard;
  while (!done()) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether |folder| (or a folder below) holds a file of the package's size.
bool Bench::CheckDownloaded(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.file_size() == static_cast<uintmax_t>(bytes_))
      return true;
  }
  fprintf(stderr, "%s holds no file of %lld bytes\n", folder.c_str(),
          static_cast<long long>(bytes_));
  return false;
}

bool Bench::RunWindow(Run* run) {
  std::filesystem::remove_all(downloads_);
  std::filesystem::remove(scratch_->Child("m0.xml"));
  sync();
  std::vector<std::string> command = options_.wrapper;
  command.push_back(program_folder_ + "/Quillon");
  test::HostProcess quillon;
  // A file of its own per run: a line of the run before never counts.
  if (!quillon.Start(command,
                     scratch_->Child("quillon" + std::to_string(++runs_) + ".out")))
    return false;
  auto quit = [&] {
    platform::NamedEvent event;
    if (event.OpenExisting(kQuitRequestEvent))
      (void)event.Set();
    quillon.WaitForExit(std::chrono::seconds(20));
  };
  if (!quillon.WaitForOutput(kMainWindowShown, kGuard) ||
      !WaitFor(
          [] {
            platform::NamedEvent probe;
            return probe.OpenExisting(kQuitRequestEvent);
          },
          kGuard)) {
    fprintf(stderr, "the program did not show its window:\n%s\n",
            quillon.Output().c_str());
    return false;
  }
  // The program's own pid (a wrapper's child when wrapped).
  pid_t pid = quillon.pid();
  if (!options_.wrapper.empty()) {
    WaitFor(
        [&] {
          const std::string children =
              test::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                             std::to_string(pid) + "/children");
          if (children.empty())
            return false;
          pid = atoi(children.c_str());
          return true;
        },
        kGuard);
  }
  // 所有游戏 in its library view (its first card's 下载 button, orange, at
  // a fixed place), then that button, until the download is asked. The
  // button at the pane's corner switches the view.
  CpuSnapshot before;
  Clock::time_point clicked;
  double idle_per_s = 0;
  Xdotool({"mousemove", "645", "111", "click", "1"});
  const bool asked = WaitFor(
      [&] {
        if (!WaitFor([&] { return ScreenStill(); }, kGuard))
          return false;
        if (!PixelIsOrange(370, 382)) {
          // The pointer goes there first: a button takes a click once it
          // has seen the pointer come.
          Xdotool({"mousemove", "1106", "184"});
          WaitFor([&] { return ScreenStill(); }, kGuard);
          Xdotool({"click", "1"});
          Xdotool({"mousemove", "1200", "700"});
          return false;
        }
        if (!Xdotool({"mousemove", "370", "382"}) ||
            !WaitFor([&] { return ScreenStill(); }, kGuard))
          return false;
        // A second at rest first: what the program spends without a download.
        const CpuSnapshot rest = TakeSnapshot(pid);
        const Clock::time_point rest_from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        before = TakeSnapshot(pid);
        clicked = Clock::now();
        const Run idle = Difference(rest, before);
        idle_per_s = OwnSeconds(idle) / SecondsBetween(rest_from, clicked);
        return Xdotool({"click", "1"}) &&
               quillon.WaitForOutput(kDownloadAsked, std::chrono::seconds(5));
      },
      kGuard * 2);
  if (!asked) {
    const std::string shot = scratch_->Child("not-asked.png");
    Run ignored;
    TimeChild({kImport, "-display", display_, "-window", "root", shot},
              scratch_->Child("import.out"), &ignored);
    if (const char* keep = getenv("QUILLON_BENCH_SCREEN"))
      std::filesystem::copy_file(shot, keep,
                                 std::filesystem::copy_options::overwrite_existing);
    fprintf(stderr, "the download was not asked:\n%s\n", quillon.Output().c_str());
    quit();
    return false;
  }
  // The pointer leaves the card (a user's goes elsewhere while it runs).
  Xdotool({"mousemove", "1200", "700"});
  if (!WaitFor([&] { return quillon.HasOutput(kDownloadCompleted); },
               std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadGuard))) {
    fprintf(stderr, "the download did not complete:\n%s\n", quillon.Output().c_str());
    quit();
    return false;
  }
  const CpuSnapshot after = TakeSnapshot(pid);
  *run = Difference(before, after);
  run->wall_s = SecondsBetween(clicked, Clock::now());
  run->idle_s = idle_per_s * run->wall_s;
  quit();
  return CheckDownloaded(downloads_);
}

bool Bench::RunEngine(Run* run) {
  const std::string out = scratch_->Child("engine-out");
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  sync();
  // As many connections as the program makes.
  if (!TimeChild({QUILLON_ENGINE_HOST, "--seed", seed_path_, "--save", out, "--library",
                  program_folder_ + "/libzarnith3.so", "--connections",
                  std::to_string(p2sp::k_default_task_http_connections), "--timeout", "1200",
                  "--quiet"},
                 scratch_->Child("engine.log"), run)) {
    fprintf(stderr, "the engine failed:\n%s\n",
            test::ReadFile(scratch_->Child("engine.log")).c_str());
    return false;
  }
  return CheckDownloaded(out);
}

bool Bench::RunCurl(Run* run) {
  const std::string out = scratch_->Child("curl-out");
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  sync();
  if (!TimeChild({"curl", "--silent", "--show-error", "--fail", "--output",
                  out + "/" + package_name_, package_url_},
                 scratch_->Child("curl.log"), run))
    return false;
  return CheckDownloaded(out);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--threads") {
      options->threads = true;
      continue;
    }
    if (i + 1 >= argc)
      return false;
    const std::string text = argv[++i];
    const long long value = atoll(text.c_str());
    if (flag == "--wrap") {
      size_t from = 0;
      while ((from = text.find_first_not_of(' ', from)) != std::string::npos) {
        const size_t to = std::min(text.find(' ', from), text.size());
        options->wrapper.push_back(text.substr(from, to - from));
        from = to;
      }
    } else if (flag == "--program") {
      options->program = text;
    } else if (flag == "--rounds" && value >= 1) {
      options->rounds = static_cast<int>(value);
    } else if (flag == "--size" && value >= 1) {
      options->size_mib = value;
    } else if (flag == "--busy" && value >= 0) {
      options->busy = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return true;
}

double LoadAverage() {
  return atof(test::ReadFile("/proc/loadavg").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: %s [--rounds N] [--size MIB] [--busy N] [--wrap 'COMMAND WORDS'] "
            "[--threads] [--program FOLDER]\n",
            argv[0]);
    return 2;
  }
  for (const char* tool : {kXvfb, kXdotool, kImport}) {
    if (access(tool, X_OK) != 0) {
      fprintf(stderr, "needs %s (Xvfb, xdotool, imagemagick)\n", tool);
      return 2;
    }
  }
  base::AtExitManager at_exit;
  test::ScopedTempFolder scratch;
  for (const char* name : {"data", "config", "home", "runtime"})
    mkdir(scratch.Child(name).c_str(), 0700);
  setenv("XDG_DATA_HOME", scratch.Child("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", scratch.Child("config").c_str(), 1);
  setenv("HOME", scratch.Child("home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", scratch.Child("runtime").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-bench-bus", 1);
  setenv("QT_FONT_DPI", "96", 0);
  setenv("LC_ALL", "C.UTF-8", 0);
  setenv("FONTCONFIG_FILE", QUILLON_SOURCE_DIR "/fonts/fonts.conf", 0);

  Bench bench(options, &scratch);
  if (!bench.SetUp())
    return 1;
  const double gib = static_cast<double>(bench.bytes()) / (1 << 30);
  printf("%lld bytes from nginx on 127.0.0.1, %d rounds, %d busy loops beside\n",
         static_cast<long long>(bench.bytes()), options.rounds, options.busy);
  const char* const kTools[] = {"window", "engine", "curl"};
  std::map<std::string, std::vector<double>> walls, cpus;
  // Each program run's CPU by thread name.
  std::vector<std::map<std::string, double>> window_runs;
  std::vector<double> idles;
  for (int round = 1; round <= options.rounds; ++round) {
    printf("round %d (load %.2f):\n", round, LoadAverage());
    for (int i = 0; i < 3; ++i) {
      const std::string tool = kTools[round % 2 ? i : 2 - i];
      Run run;
      bool ok = false;
      {
        BusyLoops busy(options.busy);
        if (tool == "window")
          ok = bench.RunWindow(&run);
        else if (tool == "engine")
          ok = bench.RunEngine(&run);
        else
          ok = bench.RunCurl(&run);
      }
      if (!ok) {
        fprintf(stderr, "%s failed\n", tool.c_str());
        return 1;
      }
      walls[tool].push_back(run.wall_s);
      cpus[tool].push_back(run.cpu_s);
      printf("  %-7s %8.3f s  cpu %6.2f s  load %.2f\n", tool.c_str(), run.wall_s,
             run.cpu_s, LoadAverage());
      if (tool == "window") {
        window_runs.push_back(run.by_thread);
        idles.push_back(run.idle_s);
        printf("            own %.3f s, at rest over as long %.3f s\n", OwnSeconds(run),
               run.idle_s);
        std::vector<std::pair<double, std::string>> sorted;
        for (const auto& [name, seconds] : run.by_thread)
          sorted.emplace_back(seconds, name);
        std::sort(sorted.rbegin(), sorted.rend());
        if (options.threads) {
          for (const auto& [seconds, name] : sorted) {
            if (seconds >= 0.005)
              printf("            %-18s %6.2f s\n", name.c_str(), seconds);
          }
        }
      }
    }
    fflush(stdout);
  }
  printf("\n%-8s %9s %9s %9s %8s %8s %8s\n", "tool", "wall s", "min s", "max s", "cpu s",
         "cpu/GiB", "wall/curl");
  const double curl_wall = Median(walls["curl"]);
  for (const char* tool : kTools) {
    const std::vector<double>& w = walls[tool];
    printf("%-8s %9.3f %9.3f %9.3f %8.2f %8.2f %8.2fx\n", tool, Median(w),
           *std::min_element(w.begin(), w.end()), *std::max_element(w.begin(), w.end()),
           Median(cpus[tool]), Median(cpus[tool]) / gib, Median(w) / curl_wall);
  }
  // The program's own CPU: all but the engine's threads (named "zarnith3 ...").
  std::vector<double> own, inside;
  std::map<std::string, std::vector<double>> by_name;
  for (const auto& run : window_runs) {
    for (const auto& entry : run)
      by_name[entry.first];
  }
  for (size_t i = 0; i < window_runs.size(); ++i) {
    double engine = 0;
    for (auto& [name, values] : by_name) {
      const auto found = window_runs[i].find(name);
      values.push_back(found == window_runs[i].end() ? 0 : found->second);
      if (name.rfind("zarnith3", 0) == 0)
        engine += values.back();
    }
    inside.push_back(engine);
    own.push_back(cpus["window"][i] - engine);
  }
  const double engine_alone = Median(cpus["engine"]);
  printf("window cpu / engine cpu: %.2fx (lowest %.2f, highest %.2f)\n",
         Median(cpus["window"]) / engine_alone,
         *std::min_element(cpus["window"].begin(), cpus["window"].end()) / engine_alone,
         *std::max_element(cpus["window"].begin(), cpus["window"].end()) / engine_alone);
  printf("the engine's threads in the program: median %.2f s (%.2f s per GiB)\n",
         Median(inside), Median(inside) / gib);
  printf(
      "the program's own threads: median %.3f s (%.3f s per GiB, lowest %.3f, highest "
      "%.3f), %.1f %% of the engine alone's cpu\n",
      Median(own), Median(own) / gib, *std::min_element(own.begin(), own.end()),
      *std::max_element(own.begin(), own.end()), 100 * Median(own) / engine_alone);
  std::vector<double> added;
  for (size_t i = 0; i < own.size(); ++i)
    added.push_back(own[i] - idles[i]);
  printf(
      "the program's own less its cpu at rest over as long: median %.3f s (lowest %.3f, "
      "highest %.3f), %.1f %% of the engine alone's cpu\n",
      Median(added), *std::min_element(added.begin(), added.end()),
      *std::max_element(added.begin(), added.end()), 100 * Median(added) / engine_alone);
  printf("the program's threads, median cpu s over %d runs:\n", options.rounds);
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, values] : by_name)
    sorted.emplace_back(Median(values), name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [seconds, name] : sorted) {
    if (seconds >= 0.005)
      printf("  %-18s %6.3f s\n", name.c_str(), seconds);
  }
  return 0;
}
