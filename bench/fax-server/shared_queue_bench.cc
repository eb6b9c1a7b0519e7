// 300 one-page fax jobs carried from "Send" to "Done" by real TelquinSrv
// processes, each with two paced software lines (a call waits out its line
// time / 20, as modems would):
//   - 1 server on SQLite, 1 server on PostgreSQL: what the shared store costs;
//   - 1 server x 2 lines against 3 servers x 2 lines on one PostgreSQL queue.
// Prints wall time and the servers' CPU per fax. The floor of the wall time
// is the line time of the faxes divided by the number of lines.
//
//   cmake --build build-bench --target shared_queue_bench TelquinSrv
//   build-bench/bin/shared_queue_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fax_control.h"
#include "fax_image.h"
#include "ini.h"
#include "pg_cluster.h"
#include "settings.h"

// Measures how long separate server processes take to finish a fixed set of fax jobs, and how much
// CPU they use. Each run lays out job files, registers the lines, starts the servers and then
// polls the job files until they are done or time runs out. Servers are configured through this
// process's environment, which each child inherits when spawned, so the order of setenv and spawn
// matters. CPU figures come from children already waited for, so servers are stopped before the
// final reading.
extern char** environ;

namespace {

constexpr int kJobs = 300;
constexpr const char* kLine = "softline:pace=20";

std::string BinDir() {
  // The server binary must sit beside this one; the working directory does not matter.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

pid_t Start(const std::vector<std::string>& args) {
  std::vector<std::string> strings = {BinDir() + "/TelquinSrv"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Taken by reference because argv points into these strings, which must stay unchanged until the
  // spawn.
  for (auto& arg : strings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded, keeping the results readable; the server's standard error
  // still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the exit code, or 128 when the child did not exit normally, as after a signal.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The kernel adds a child's usage here only once it has been waited for, so a running server
// counts as nothing.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

telquin::fax::Bitmap Page() {
  telquin::fax::Bitmap page;
  page.width = telquin::fax::kFaxWidth;
  page.height = 2200;
  page.x_dpi = 204;
  page.y_dpi = 196;
  page.dots.assign(static_cast<size_t>(page.width) * page.height, 0);
  for (int row = 0; row < 50; ++row)
    for (int word = 0; word < 12; ++word) {
      // Bars are 30 to 119 dots long at a pitch of 130, so neighbours never touch. Row 1, word 1
      // starts at x 220, y 140 and is 50 dots long. The last bar ends at row 2070, inside the page
      // height.
      int y0 = 100 + row * 40, x0 = 90 + word * 130, length = 30 + (row * 7 + word * 13) % 90;
      for (int y = y0; y < y0 + 10; ++y)
        for (int x = x0; x < x0 + length; ++x)
          page.dots[static_cast<size_t>(y) * page.width + x] = 1;
    }
  return page;
}

struct Figure {
  double wall = 0, cpu = 0;
  int done = 0;
};

// Runs `servers` servers on the store `location` over kJobs jobs.
Figure Run(const std::string& folder, const std::string& location, int servers) {
  // The SQLite store lies inside this folder, so it starts empty too.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  setenv("TELQUIN_FAXDB", location.c_str(), 1);
  setenv("TELQUIN_TICK_MS", "500", 1);
  std::vector<std::string> runs;
  for (int s = 0; s < servers; ++s) {
    const std::string base = folder + "/server" + std::to_string(s);
    runs.push_back(base + "-run");
    std::filesystem::create_directories(base + "-run");
    std::filesystem::create_directories(base + "-home");
  }
  // Changes the environment of the whole process, so it must run just before the WriteSetting or
  // Start meant for server s.
  auto use = [&](int s) {
    const std::string base = folder + "/server" + std::to_string(s);
    setenv("TELQUIN_HOME", (base + "-home").c_str(), 1);
    setenv("TELQUIN_REGISTRY", (base + "-registry.db").c_str(), 1);
    setenv("TELQUIN_SERVER_NAME", ("server" + std::to_string(s)).c_str(), 1);
    setenv("TELQUIN_FAX_SPOOL", (base + "-spool").c_str(), 1);
  };
  telquin::fax::WriteFaxFile(folder + "/page.tif", {Page()});
  for (int job = 0; job < kJobs; ++job) {
    // Jobs are dealt out in turn: with 3 servers, job 4 goes to server 1. The polling loop repeats
    // this formula to find the file again.
    const std::string name = runs[static_cast<size_t>(job % servers)] + "/J" + std::to_string(job);
    std::filesystem::copy_file(folder + "/page.tif", name + ".TIF");
    std::ofstream(name + ".FXI") << "[Info]\r\nToFaxNo=555\r\nJob=Send\r\n";
  }
  std::vector<pid_t> pids;
  for (int s = 0; s < servers; ++s) {
    use(s);
    telquin::WriteSetting("RunInfo", "Run Directory", runs[static_cast<size_t>(s)]);
    // Waiting here finishes registering both lines before any server starts, and puts that CPU
    // time before the reading below.
    Wait(Start({"--add-device", kLine, "--add-device", kLine}));
  }
  const double cpu_before = ChildrenCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  for (int s = 0; s < servers; ++s) {
    use(s);
    pids.push_back(Start({}));
  }
  Figure figure;
  while (figure.done < kJobs &&
         std::chrono::steady_clock::now() - started < std::chrono::minutes(20)) {
    // Every pass reads all the job files again, so the count starts from zero.
    figure.done = 0;
    for (int job = 0; job < kJobs; ++job) {
      const std::string path =
          runs[static_cast<size_t>(job % servers)] + "/J" + std::to_string(job) + ".FXI";
      const std::string state = telquin::ReadIni(path, "Info", "Job", "");
      // A job with an empty Job and Status=Sending, or with Job=Error, is set to Check and polled
      // again; neither counts as done. Other states, such as Send, are left alone.
      if (state == "Done")
        ++figure.done;
      else if ((state.empty() && telquin::ReadIni(path, "Info", "Status", "") == "Sending") ||
               state == "Error")
        telquin::WriteIni(path, "Info", "Job", "Check");
    }
    // The pause after the last count is part of the wall time: 200 ms over 300 jobs adds about 0.7
    // ms a fax.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  figure.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The wall time is already taken, so shutdown does not lengthen it, but the CPU used in shutdown
  // is counted.
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    Wait(pid);
  }
  figure.cpu = ChildrenCpuSeconds() - cpu_before;
  return figure;
}

void Print(const char* name, const Figure& figure, int lines, const Figure* anchor) {
  std::printf("%-34s %5d/%d done  %7.1f s  %6.1f ms wall/fax  %6.1f ms CPU/fax", name, figure.done,
              kJobs, figure.wall, figure.wall * 1000 / kJobs, figure.cpu * 1000 / kJobs);
  // Below 1 means faster than the anchor: 30 s against 90 s prints x0.33.
  if (anchor != nullptr)
    std::printf("  x%.2f of %s", figure.wall / anchor->wall, "1x2");
  std::printf("  (%d lines)\n", lines);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Declared first so that the cluster outlives every run that uses its URL.
  telquin::test::PgCluster cluster;
  if (!cluster.ok()) {
    std::fprintf(stderr, "shared_queue_bench: no PostgreSQL server: %s\n",
                 cluster.reason().c_str());
    return 1;
  }
  char pattern[] = "/tmp/telquin-queue-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::printf("%d one-page jobs, lines paced at %s\n", kJobs, kLine);
  const Figure sqlite = Run(root + "/sqlite", root + "/sqlite/fax.db", 1);
  Print("1 server x 2 lines, SQLite", sqlite, 2, nullptr);
  const Figure pg1 = Run(root + "/pg1", cluster.url(), 1);
  Print("1 server x 2 lines, PostgreSQL", pg1, 2, nullptr);
  const Figure pg3 = Run(root + "/pg3", cluster.url(), 3);
  Print("3 servers x 2 lines, PostgreSQL", pg3, 6, &pg1);
  std::filesystem::remove_all(root);
  return 0;
}
