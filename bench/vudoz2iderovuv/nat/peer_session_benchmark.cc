// Throughput of one peer session on loopback: the engine library serves a
// 256 MiB file to the scripted peer double (which keeps 16 requests
// outstanding and does not check the blocks), and fetches one from it, with
// no limit, next to raw
// loopback TCP moving the same bytes in 32 KiB writes as the ceiling. Reports
// MB/s (bytes_per_second) and the CPU seconds of the whole process (both
// ends) per GiB moved. Peers are used for files above 1 MiB; the engine
// dials the peer through the test dial variable.
//
// Built with the benchmarks; needs libzarnith3.so (ZARNITH3_LIBRARY).

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "benchmark/benchmark.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/peer_wire.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"

namespace {

const size_t kFileSize = 256u << 20;
const size_t kBlock = test::ScriptedPeer::kBlockSize;
const size_t kPiece = 8 * kBlock;
const uint64 kTaskId = 4711;

double CpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Report(benchmark::State& state, size_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1u << 30));
}

void BM_RawLoopbackTcp(benchmark::State& state) {
  for (auto _ : state) {
    uint16 port = 0;
    const int listen_fd = test::ListenOnLoopback(0, &port);
    const int sender = test::ConnectToLoopback(port);
    const int receiver = accept(listen_fd, nullptr, nullptr);
    const double cpu = CpuSeconds();
    std::thread reading([receiver] {
      std::vector<char> buffer(kBlock);
      size_t got = 0;
      while (got < kFileSize) {
        const ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
        if (n <= 0)
          break;
        got += static_cast<size_t>(n);
      }
    });
    const std::string chunk(kBlock, 'r');
    for (size_t sent = 0; sent < kFileSize;) {
      const ssize_t n = send(sender, chunk.data(), chunk.size(), 0);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    reading.join();
    Report(state, kFileSize, CpuSeconds() - cpu);
    close(sender);
    close(receiver);
    close(listen_fd);
  }
}
BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Quiet: the peer network's log lines are dropped.
class QuietCallback : public test::RecordingEngineCallback {
 public:
  void OnReserved8(const char*) override {}
};

// Which way the blocks go.
enum Direction { kEngineServes = 0, kEngineFetches = 1 };

// Serving, the engine holds every piece but the last and the peer nothing;
// fetching, the engine holds the first piece and the peer everything.
void BM_OnePeerSession(benchmark::State& state) {
  const bool serves = state.range(0) == kEngineServes;
  test::EngineFoldersEnvironment folders("4711");
  folders.SetUp();
  test::ScopedTempFolder folder;
  const std::string save_path = folder.path() + "/";
  std::string data(kFileSize, '\0');
  uint64 x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&data[i], &x, 8);
  }
  std::string pieces;
  for (size_t offset = 0; offset < data.size(); offset += kPiece)
    pieces += base::MD5HexDigest(data.substr(offset, kPiece));
  const std::string key = base::MD5HexDigest(data);
  const std::string seed =
      "<task id=\"" + std::to_string(kTaskId) +
      "\" gameid=\"3\" version=\"2\"><httpurl><url>http://127.0.0.1:9/f</url></httpurl>"
      "<file name=\"f.bin\" size=\"" +
      std::to_string(data.size()) + "\"><piecesmd5>" + pieces +
      "</piecesmd5></file></task>";
  const size_t blocks = kFileSize / kBlock;
  const size_t engine_holds = serves ? blocks - 8 : 8;
  const size_t moved = blocks - 8;
  std::string partial = data;
  std::fill(partial.begin() + static_cast<long>(engine_holds * kBlock), partial.end(),
            '\0');
  test::WriteFile(save_path + "f.bin.ql", partial);
  partial.clear();
  std::string bbm(engine_holds, '\x08');
  bbm.resize(blocks, '\0');

  test::Zarnith3Library library;
  std::string error;
  if (!library.Load(ZARNITH3_LIBRARY, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    test::ScriptedPeer::Options options;
    options.client_id = 8001;
    options.task_id = kTaskId;
    options.file = data;
    options.held = serves ? std::string(blocks, '0') : std::string();
    options.window = 16;
    options.quiet = true;
    test::ScriptedPeer peer(options);
    peer.Listen();
    setenv("QUILLON_NAT_TEST_DIAL", ("127.0.0.1:" + std::to_string(peer.port())).c_str(),
           1);
    EngineParams params = test::EngineParamsFor(save_path.c_str());
    params.start_p2p_throttler = 1u << 20;
    params.task_http_connections = 0;
    QuietCallback callback;
    library.StartEngine(&params, &callback);
    library.AddTaskEx(key.c_str(), save_path.c_str(), bbm.data(),
                      static_cast<int>(bbm.size()), seed.data(),
                      static_cast<int>(seed.size()));
    callback.WaitFor("add " + key + " 0");
    const auto begin = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    library.StartTask(key.c_str());
    const bool done =
        serves ? peer.WaitForBlocks(moved, std::chrono::minutes(5))
               : callback.WaitFor("complete " + key + " 5", std::chrono::minutes(5));
    if (!done)
      state.SkipWithError("the blocks did not all arrive");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Report(state, moved * kBlock, CpuSeconds() - cpu);
    state.SetIterationTime(seconds);
    library.StopEngine();
    unsetenv("QUILLON_NAT_TEST_DIAL");
  }
}
BENCHMARK(BM_OnePeerSession)
    ->ArgName("engine_fetches")
    ->Arg(kEngineServes)
    ->Arg(kEngineFetches)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
