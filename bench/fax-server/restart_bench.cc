// 50 restarts of a busy server: one TelquinSrv with 4 software lines paced
// as modems (a one-page call takes a few seconds, far less than the stop
// grace), a business program feeding jobs at "Send" and following them to
// "Done", and a SIGTERM at a moment of its own 1.5 to 9 s after each start,
// the next start following at once. After the last restart the server runs
// until every job is done. Counts the faxes failed as interrupted, the faxes
// the far end received more than once, and the jobs that ended other than
// Complete; shows how long the stops took and what became of the calls
// under way at each stop.
//
//   cmake -S . -B build-bench -DTELQUIN_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target restart_bench TelquinSrv
//   build-bench/bin/restart_bench [restarts]
//
// TELQUIN_BENCH_SERVER names another TelquinSrv to run (an older build, for
// a comparison).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fax_image.h"
#include "ini.h"
#include "message_log.h"
#include "settings.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLine = "softline:pace=4";
constexpr int kLines = 4;
constexpr int kInFlight = 8;  // jobs the business program keeps going at once

std::string Server() {
  if (const char* given = std::getenv("TELQUIN_BENCH_SERVER"); given != nullptr && *given != '\0')
    return given;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/TelquinSrv";
}

pid_t Start(const std::vector<std::string>& args) {
  std::vector<std::string> strings = {Server()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : strings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

telquin::fax::Bitmap Page() {
  telquin::fax::Bitmap page;
  page.width = telquin::fax::kFaxWidth;
  page.height = 1100;
  page.x_dpi = 204;
  page.y_dpi = 196;
  page.dots.assign(static_cast<size_t>(page.width) * page.height, 0);
  for (int row = 0; row < 25; ++row)
    for (int word = 0; word < 12; ++word) {
      int y0 = 100 + row * 40, x0 = 90 + word * 130, length = 30 + (row * 7 + word * 13) % 90;
      for (int y = y0; y < y0 + 10; ++y)
        for (int x = x0; x < x0 + length; ++x)
          page.dots[static_cast<size_t>(y) * page.width + x] = 1;
    }
  return page;
}

// The business program: writes each job's page file, then its job file
// with Job = "Send" last; sets "Check" once the fax is queued; keeps the
// outcome of a job once it is "Done" and deletes its files.
class Feeder {
 public:
  Feeder(std::string run, std::string page) : run_(std::move(run)), page_(std::move(page)) {}

  void Run() {
    while (!quit_) {
      Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void StopFeeding() { feeding_ = false; }
  void Quit() { quit_ = true; }
  bool AllDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !feeding_ && open_.empty();
  }
  std::map<std::string, int> Outcomes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  int Fed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fed_;
  }

 private:
  void Step() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (feeding_ && static_cast<int>(open_.size()) < kInFlight) {
      const std::string name = run_ + "/J" + std::to_string(fed_++);
      std::filesystem::copy_file(page_, name + ".TIF");
      std::ofstream(name + ".FXI.new") << "[Info]\r\nToFaxNo=5550199\r\nJob=Send\r\n";
      std::filesystem::rename(name + ".FXI.new", name + ".FXI");
      open_.push_back(name);
    }
    for (auto it = open_.begin(); it != open_.end();) {
      const std::string job_file = *it + ".FXI";
      const std::string job = telquin::ReadIni(job_file, "Info", "Job", "");
      const std::string status = telquin::ReadIni(job_file, "Info", "Status", "");
      if (job.empty() && status == "Sending") {
        telquin::WriteIni(job_file, "Info", "Job", "Check");
      } else if (job == "Done" || job == "Error") {
        ++outcomes_[job == "Done" ? status : "Error: " + status];
        std::filesystem::remove(job_file);
        std::filesystem::remove(*it + ".TIF");
        std::filesystem::remove(*it + ".FMF");
        it = open_.erase(it);
        continue;
      }
      ++it;
    }
  }

  std::string run_, page_;
  std::mutex mutex_;
  std::vector<std::string> open_;
  std::map<std::string, int> outcomes_;
  int fed_ = 0;
  std::atomic<bool> feeding_{true};
  std::atomic<bool> quit_{false};
};

// What the server's log says of its drain (the log is new at every start).
struct DrainFigures {
  int stops_with_calls = 0, calls = 0, finished = 0, returned = 0, cut = 0;
};

// The entries of a message log, oldest first.
std::vector<std::string> LogEntries(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = [&](int n) {
    return telquin::DecodeRecord(
        bytes.substr(static_cast<size_t>(n - 1) * telquin::kRecordSize, telquin::kRecordSize));
  };
  std::vector<std::string> texts;
  if (bytes.size() < static_cast<size_t>(telquin::kRecordSize))
    return texts;
  const telquin::LogRecord header = record(1);
  for (int n = telquin::kFirstEntry; n < header.next && n <= header.high; ++n)
    texts.push_back(telquin::TrimmedText(record(n)));
  return texts;
}

void AddDrain(const std::string& log_path, DrainFigures& figures) {
  for (const std::string& entry : LogEntries(log_path)) {
    int calls = 0, finished = 0, returned = 0, cut = 0;
    if (std::sscanf(entry.c_str(), "Stopping: %d call", &calls) == 1) {
      ++figures.stops_with_calls;
      figures.calls += calls;
    } else if (std::sscanf(entry.c_str(),
                           "Stopping: calls ended (%d finished, %d back in the queue for the "
                           "next start, %d cut",
                           &finished, &returned, &cut) == 3) {
      figures.finished += finished;
      figures.returned += returned;
      figures.cut += cut;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 50;
  if (!std::filesystem::exists(Server())) {
    std::fprintf(stderr, "restart_bench: no server at %s (build TelquinSrv)\n", Server().c_str());
    return 1;
  }
  char pattern[] = "/tmp/telquin-restart-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string run = root + "/run", home = root + "/home", spool = root + "/spool";
  for (const std::string& folder : {run, home, spool})
    std::filesystem::create_directories(folder);
  setenv("TELQUIN_HOME", home.c_str(), 1);
  setenv("TELQUIN_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("TELQUIN_FAXDB", (root + "/fax.db").c_str(), 1);
  setenv("TELQUIN_FAX_SPOOL", spool.c_str(), 1);
  setenv("TELQUIN_TICK_MS", "250", 1);
  unsetenv("TELQUIN_STOP_GRACE");  // the default grace, 120 s
  telquin::WriteSetting("RunInfo", "Run Directory", run);
  std::vector<std::string> lines_args;
  for (int i = 0; i < kLines; ++i)
    lines_args.insert(lines_args.end(), {"--add-device", kLine});
  if (Wait(Start(lines_args)) != 0) {
    std::fprintf(stderr, "restart_bench: cannot add the software lines\n");
    return 1;
  }
  telquin::fax::WriteFaxFile(root + "/page.tif", {Page()});

  std::printf("%d restarts of TelquinSrv (%s), %d software lines (%s), stop grace 120 s\n",
              restarts, Server().c_str(), kLines, kLine);
  std::fflush(stdout);
  Feeder feeder(run, root + "/page.tif");
  std::thread feeding([&] { feeder.Run(); });
  DrainFigures drains;
  std::vector<double> stop_seconds;
  unsigned seed = 20;
  int bad_exits = 0;
  const auto began = Clock::now();
  for (int round = 0; round < restarts; ++round) {
    const pid_t server = Start({});
    seed = seed * 1103515245u + 12345u;
    // Over two calls' time, so stops come at every stage of a call.
    const int up_ms = 1500 + static_cast<int>((seed >> 16) % 7500);
    std::this_thread::sleep_for(std::chrono::milliseconds(up_ms));
    const auto asked = Clock::now();
    kill(server, SIGTERM);
    if (Wait(server) != 0)
      ++bad_exits;
    stop_seconds.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    AddDrain(home + "/Telquin.log", drains);
  }
  // The last start carries everything to its end.
  feeder.StopFeeding();
  const pid_t last = Start({});
  const auto last_began = Clock::now();
  while (!feeder.AllDone() && Clock::now() - last_began < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(last, SIGTERM);
  if (Wait(last) != 0)
    ++bad_exits;
  feeder.Quit();
  feeding.join();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();

  // Every image the far ends received, by fax ID ("rx-<id>-...").
  std::map<long, int> receptions;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rx-", 0) == 0)
      ++receptions[std::atol(name.c_str() + 3)];
  }
  int twice = 0;
  for (const auto& [id, count] : receptions)
    twice += count > 1 ? 1 : 0;

  const std::map<std::string, int> outcomes = feeder.Outcomes();
  int done = 0, complete = 0, interrupted = 0;
  for (const auto& [status, count] : outcomes) {
    if (status.rfind("Error: ", 0) != 0)
      done += count;
    if (status == "Complete")
      complete += count;
    if (status.find("stopped during this call") != std::string::npos)
      interrupted += count;
  }
  std::sort(stop_seconds.begin(), stop_seconds.end());
  double total_stop = 0;
  for (double seconds : stop_seconds)
    total_stop += seconds;
  std::printf("jobs fed %d, Done %d (Complete %d), still open %d, in %.0f s\n", feeder.Fed(), done,
              complete, feeder.Fed() - done, wall);
  std::printf("failed as interrupted: %d\n", interrupted);
  std::printf("received more than once: %d (faxes received: %zu)\n", twice, receptions.size());
  for (const auto& [status, count] : outcomes)
    if (status != "Complete")
      std::printf("  other outcome x%d: %s\n", count, status.c_str());
  if (!stop_seconds.empty())
    std::printf(
        "stops: %zu, took mean %.2f s, median %.2f s, longest %.2f s; server exits not 0: "
        "%d\n",
        stop_seconds.size(), total_stop / stop_seconds.size(),
        stop_seconds[stop_seconds.size() / 2], stop_seconds.back(), bad_exits);
  std::printf(
      "calls under way at the stops: %d in %d stops; finished %d, back in the queue %d, "
      "cut %d\n",
      drains.calls, drains.stops_with_calls, drains.finished, drains.returned, drains.cut);
  std::filesystem::remove_all(root);
  const bool good = interrupted == 0 && twice == 0 && complete == feeder.Fed();
  return good ? 0 : 3;
}
