// Fax over SIP between two whole TelquinSrv processes on 127.0.0.1: a
// sender with two SIP accounts (one whose far end takes T.38, one whose far
// end is set to G.711 only) and a receiver with the two matching accounts,
// each channel one line. A business program's job files bring one 3-page fax
// per channel, all at once, in real time; every job must end "Complete" and
// every fax arrive whole (pages compared by pixels), and the calls must be up
// at the same time. Prints, for each server, its CPU seconds per call-second
// of line time (and so the calls one core carries) and its memory per call,
// beside the floor: spandsp's T.38 terminals alone, in memory, for the same
// fax file. Three runs: T.38 and G.711 together (the mix of an office), then
// each alone (what each kind of call costs).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target sip_servers_bench TelquinSrv
//   build-bench/bin/sip_servers_bench [T38_CALLS [G711_CALLS]]   (default 30 10)
//
// An account has 64 channels at most; more calls of a kind take more
// accounts. TELQUIN_BENCH_SERVER names another TelquinSrv to run (an older
// build, for a comparison); the servers' folders stay in /tmp when a run
// fails or TELQUIN_BENCH_KEEP is set. Exits 0 when every fax arrived whole and all calls were up
// at once, 3 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fax_control.h"
#include "fax_store.h"
#include "ini.h"
#include "settings.h"
#include "t38_floor.h"
#include "tiff_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPages = 3;
// The dialled numbers: job i calls kFirstNumber + i, which the receiver
// files as the fax's DID, so each received fax names the job it came from.
constexpr long kFirstNumber = 5550100;
// As the whole-server tests write them: a US letter page at 200 dpi, set in
// the middle of the 1728 dots of a fax line.
constexpr int kPageWidth = 1700, kPageHeight = 2200, kPageLeft = 14;
// The channels of one SIP account, at most.
constexpr int kMaxChannels = 64;

std::string ServerProgram() {
  if (const char* given = std::getenv("TELQUIN_BENCH_SERVER"); given != nullptr && *given != '\0')
    return given;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/TelquinSrv";
}

// A free UDP port on 127.0.0.1 (free when this returns; a server binds it
// a moment later).
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Whether something listens on the UDP port of 127.0.0.1.
bool PortTaken(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
  close(fd);
  return taken;
}

// What the kernel says of a process: CPU seconds (user and system) and
// memory (resident now, and its high-water mark), in KiB.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields after it start past ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
      return std::atol(line.c_str() + length + 1);
  return 0;
}

// One server: its folders, its environment, its process.
struct Server {
  Server(const std::string& root, std::string name) : name(std::move(name)), dir(root + "/") {
    dir += this->name;
    for (const char* sub : {"home", "config", "runtime", "run", "spool"})
      std::filesystem::create_directories(dir + "/" + sub);
    chmod((dir + "/runtime").c_str(), 0700);
  }
  std::string run() const { return dir + "/run"; }
  std::string spool() const { return dir + "/spool"; }
  std::string store() const { return dir + "/fax.db"; }
  // Points this process's environment at the server, so what starts next
  // (the server, a setting written) is its own.
  void Use() const {
    setenv("TELQUIN_HOME", (dir + "/home").c_str(), 1);
    setenv("TELQUIN_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("TELQUIN_FAXDB", store().c_str(), 1);
    setenv("TELQUIN_FAX_SPOOL", spool().c_str(), 1);
    setenv("TELQUIN_SERVER_NAME", name.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
  }
  // Runs TelquinSrv with `args` in this server's environment, its standard
  // error to stderr.log; the pid, -1 when it could not start.
  pid_t Start(const std::vector<std::string>& args) const {
    Use();
    std::vector<std::string> strings = {ServerProgram()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : strings)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t started = -1;
    if (posix_spawn(&started, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      started = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Adds the accounts (TelquinSrv --add-device, as an administrator does)
  // and the run directory; false with a message when that fails.
  bool Configure(const std::vector<std::string>& accounts) const {
    Use();
    telquin::WriteSetting("RunInfo", "Run Directory", run());
    std::vector<std::string> args;
    for (const std::string& account : accounts)
      args.insert(args.end(), {"--add-device", account});
    if (Wait(Start(args)) != 0) {
      std::fprintf(stderr, "sip_servers_bench: %s: cannot add the SIP accounts (see %s)\n",
                   name.c_str(), (dir + "/stderr.log").c_str());
      return false;
    }
    return true;
  }
  // Receptions under way: their images are still ".part" files.
  int Receiving() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(spool(), error)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("rx-", 0) == 0 && file.size() > 5 &&
          file.compare(file.size() - 5, 5, ".part") == 0)
        ++count;
    }
    return count;
  }

  std::string name, dir;
  pid_t pid = -1;
};

// What one server cost over a run.
struct Cost {
  double idle_cpu_per_second = 0;  // CPU s per s, with its lines idle
  double cpu = 0;                  // CPU s from the first job to the last "Done"
  long idle_kib = 0;               // resident, lines idle
  long peak_kib = 0;               // resident, highest sampled during the calls
  long high_water_kib = 0;         // VmHWM at the end
};

struct RunResult {
  int t38_calls = 0, g711_calls = 0;
  int complete = 0;  // jobs "Done" with "Complete"
  int whole_t38 = 0, whole_g711 = 0;
  int most_receiving = 0;    // receptions under way at once, sampled
  int most_overlapping = 0;  // calls at once, from the received log's times
  double wall = 0;           // first job written to last "Done"
  double call_seconds = 0;   // line time of the received calls, summed
  Cost sender, receiver;
  std::vector<std::string> problems;
  std::string fax_file;  // a fax file as the sender made it, for the floor
};

// The pages of job `job`: a pattern of its own on every page.
std::vector<telquin::test::Page> JobPages(int job) {
  std::vector<telquin::test::Page> pages;
  for (int page = 0; page < kPages; ++page)
    pages.push_back(telquin::test::PatternPage(kPageWidth, kPageHeight, job * kPages + page));
  return pages;
}

// The most intervals that cover one moment.
int MostOverlapping(std::vector<std::pair<int64_t, int64_t>> intervals) {
  std::vector<std::pair<int64_t, int>> edges;
  for (const auto& [from, to] : intervals) {
    edges.push_back({from, 1});
    edges.push_back({to, -1});
  }
  // An end and a start at the same second: the end counts first.
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& [at, step] : edges) {
    now += step;
    most = std::max(most, now);
  }
  return most;
}

// The received faxes against the jobs: each must be the job its DID names,
// every page as sent, on the account its kind of call came in on.
void CheckReceived(const Server& receiver, int t38_calls, int g711_calls, RunResult& result) {
  const int jobs = t38_calls + g711_calls;
  auto store = telquin::fax::OpenFaxStore(receiver.store(), "sip-servers-bench");
  std::vector<telquin::fax::ReceivedRow> rows;
  for (int i = 0; i < 300; ++i) {
    rows = store->NewestReceived(jobs * 2 + 10);
    if (static_cast<int>(rows.size()) >= jobs)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<int> arrivals(static_cast<size_t>(jobs), 0);
  std::vector<std::pair<int64_t, int64_t>> intervals;
  int on_t38 = 0, on_g711 = 0;
  for (const auto& row : rows) {
    const telquin::fax::ReceivedEntry& fax = row.fax;
    const long job = std::atol(fax.called_number.c_str()) - kFirstNumber;
    intervals.push_back({fax.received_at - fax.duration, fax.received_at});
    result.call_seconds += fax.duration;
    if (job < 0 || job >= jobs) {
      result.problems.push_back("a fax for the unknown number '" + fax.called_number + "'");
      continue;
    }
    ++arrivals[static_cast<size_t>(job)];
    const bool t38 = fax.port.rfind("SIP t38", 0) == 0;
    (t38 ? on_t38 : on_g711)++;
    const std::vector<telquin::test::Page> sent = JobPages(static_cast<int>(job));
    std::vector<telquin::test::ReadPage> got;
    try {
      got = telquin::test::ReadPages(fax.image);
    } catch (const std::exception& error) {
      result.problems.push_back("job " + std::to_string(job) + ": " + error.what());
      continue;
    }
    bool whole = got.size() == sent.size() && fax.pages == kPages;
    for (size_t page = 0; whole && page < sent.size(); ++page)
      whole = telquin::test::DifferentDots(sent[page], got[page].page, kPageLeft) == 0;
    if (!whole)
      result.problems.push_back("job " + std::to_string(job) + " arrived on " + fax.port +
                                " not whole: " + std::to_string(got.size()) + " page(s), " +
                                fax.status);
    else
      (t38 ? result.whole_t38 : result.whole_g711)++;
  }
  for (int job = 0; job < jobs; ++job)
    if (arrivals[static_cast<size_t>(job)] != 1)
      result.problems.push_back("job " + std::to_string(job) + " arrived " +
                                std::to_string(arrivals[static_cast<size_t>(job)]) + " time(s)");
  if (on_t38 != t38_calls || on_g711 != g711_calls)
    result.problems.push_back("calls came in " + std::to_string(on_t38) +
                              " on the T.38 accounts, " + std::to_string(on_g711) +
                              " on the G.711 ones");
  result.most_overlapping = MostOverlapping(intervals);
}

// One run: fresh servers, `t38_calls` + `g711_calls` jobs at once.
RunResult Run(const std::string& root, int t38_calls, int g711_calls) {
  RunResult result;
  result.t38_calls = t38_calls;
  result.g711_calls = g711_calls;
  const int jobs = t38_calls + g711_calls;
  std::filesystem::remove_all(root);
  Server sender(root, "sender"), receiver(root, "receiver");

  // Each account of the sender calls the matching one of the receiver;
  // "t38=no" is a far end that refuses T.38, so those calls stay on G.711.
  std::vector<std::string> sender_accounts, receiver_accounts;
  std::vector<uint16_t> ports;
  // An account carries 64 channels at most: more calls take more accounts.
  auto pair = [&](const std::string& user, int channels, bool t38) {
    const uint16_t ours = FreePort(), theirs = FreePort();
    ports.insert(ports.end(), {ours, theirs});
    auto spec = [&](uint16_t own, uint16_t other, bool takes_t38) {
      return "sip:" + user + "@127.0.0.1:" + std::to_string(other) +
             ";local=127.0.0.1:" + std::to_string(own) +
             ";peers=127.0.0.1;channels=" + std::to_string(channels) +
             ";t38=" + (takes_t38 ? "yes" : "no");
    };
    sender_accounts.push_back(spec(ours, theirs, true));
    receiver_accounts.push_back(spec(theirs, ours, t38));
  };
  for (const auto& [kind, calls, t38] :
       {std::tuple{"t38", t38_calls, true}, std::tuple{"g711", g711_calls, false}}) {
    for (int first = 0, n = 1; first < calls; first += kMaxChannels, ++n)
      pair(kind + (n > 1 ? "-" + std::to_string(n) : std::string()),
           std::min(kMaxChannels, calls - first), t38);
  }
  // The scan of the run directory as a busy office would set it.
  setenv("TELQUIN_TICK_MS", "250", 1);
  if (!receiver.Configure(receiver_accounts) || !sender.Configure(sender_accounts)) {
    result.problems.push_back("the servers could not be set up");
    return result;
  }
  receiver.pid = receiver.Start({});
  sender.pid = sender.Start({});
  if (receiver.pid < 0 || sender.pid < 0) {
    result.problems.push_back("a server did not start: " + ServerProgram());
    return result;
  }
  auto stop = [&] {
    for (Server* server : {&sender, &receiver})
      if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        if (int status = Server::Wait(server->pid); status != 0)
          result.problems.push_back(server->name + " exited with " + std::to_string(status));
        server->pid = -1;
      }
  };

  // Up when every SIP port listens; then the idle baseline.
  const auto starting = Clock::now();
  while (!std::all_of(ports.begin(), ports.end(), PortTaken)) {
    if (Clock::now() - starting > std::chrono::seconds(30)) {
      result.problems.push_back("the servers' SIP ports did not open within 30 s");
      stop();
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_seconds = 5;
  const double sender_idle_cpu = CpuSecondsOf(sender.pid);
  const double receiver_idle_cpu = CpuSecondsOf(receiver.pid);
  for (int i = 0; i < idle_seconds * 10; ++i) {
    result.sender.idle_kib = std::max(result.sender.idle_kib, StatusKiB(sender.pid, "VmRSS"));
    result.receiver.idle_kib = std::max(result.receiver.idle_kib, StatusKiB(receiver.pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  result.sender.idle_cpu_per_second = (CpuSecondsOf(sender.pid) - sender_idle_cpu) / idle_seconds;
  result.receiver.idle_cpu_per_second =
      (CpuSecondsOf(receiver.pid) - receiver_idle_cpu) / idle_seconds;

  // The business program: page files first, then each job file whole
  // (written aside, renamed), "Check" once a job is queued.
  for (int job = 0; job < jobs; ++job)
    telquin::test::WritePages(root + "/J" + std::to_string(job) + ".TIF", JobPages(job), 200, 200);
  const double sender_cpu = CpuSecondsOf(sender.pid);
  const double receiver_cpu = CpuSecondsOf(receiver.pid);
  const auto began = Clock::now();
  for (int job = 0; job < jobs; ++job) {
    const std::string name = sender.run() + "/J" + std::to_string(job);
    std::filesystem::rename(root + "/J" + std::to_string(job) + ".TIF", name + ".TIF");
    std::ofstream(name + ".FXI.new")
        << "[Info]\r\nToName=Accounts\r\nToCompany=Acme\r\nToFaxNo="
        << std::to_string(kFirstNumber + job) << "\r\nCompanyName=Orbiston\r\nJob=Send\r\n";
    std::filesystem::rename(name + ".FXI.new", name + ".FXI");
  }
  std::vector<std::string> outcomes(static_cast<size_t>(jobs));
  int done = 0;
  while (done < jobs && Clock::now() - began < std::chrono::minutes(15)) {
    for (int job = 0; job < jobs; ++job) {
      std::string& outcome = outcomes[static_cast<size_t>(job)];
      if (!outcome.empty())
        continue;
      const std::string file = sender.run() + "/J" + std::to_string(job) + ".FXI";
      const std::string state = telquin::ReadIni(file, "Info", "Job", "");
      const std::string status = telquin::ReadIni(file, "Info", "Status", "");
      if (state.empty() && status == "Sending") {
        telquin::WriteIni(file, "Info", "Job", "Check");
      } else if (state == "Done" || state == "Error") {
        outcome = state + ": " + status;
        ++done;
      }
    }
    result.most_receiving = std::max(result.most_receiving, receiver.Receiving());
    result.sender.peak_kib = std::max(result.sender.peak_kib, StatusKiB(sender.pid, "VmRSS"));
    result.receiver.peak_kib = std::max(result.receiver.peak_kib, StatusKiB(receiver.pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  result.wall = std::chrono::duration<double>(Clock::now() - began).count();
  result.sender.cpu = CpuSecondsOf(sender.pid) - sender_cpu;
  result.receiver.cpu = CpuSecondsOf(receiver.pid) - receiver_cpu;
  result.sender.high_water_kib = StatusKiB(sender.pid, "VmHWM");
  result.receiver.high_water_kib = StatusKiB(receiver.pid, "VmHWM");
  std::map<std::string, int> other;
  for (const std::string& outcome : outcomes) {
    if (outcome == "Done: Complete")
      ++result.complete;
    else
      ++other[outcome.empty() ? "not done within 15 minutes" : outcome];
  }
  for (const auto& [outcome, count] : other)
    result.problems.push_back(std::to_string(count) + " job(s): " + outcome);
  CheckReceived(receiver, t38_calls, g711_calls, result);
  stop();
  if (std::filesystem::exists(sender.run() + "/J0.FMF")) {
    result.fax_file = root + "/floor.fmf";
    std::filesystem::copy_file(sender.run() + "/J0.FMF", result.fax_file);
  }
  return result;
}

// CPU s per call-second, calls per core, memory per call of one server.
void PrintCost(const char* who, const Cost& cost, const RunResult& run) {
  const int calls = std::max(run.most_receiving, 1);
  const double per_call_second = cost.cpu / std::max(run.call_seconds, 1e-9);
  std::printf(
      "  %-8s %6.2f CPU s: %.5f CPU s per call-second, ~%.0f calls per core;"
      " idle %.4f CPU s/s; memory idle %.1f MiB, peak %.1f MiB (VmHWM %.1f), %.0f KiB per "
      "call\n",
      who, cost.cpu, per_call_second, 1 / std::max(per_call_second, 1e-9), cost.idle_cpu_per_second,
      cost.idle_kib / 1024.0, cost.peak_kib / 1024.0, cost.high_water_kib / 1024.0,
      static_cast<double>(cost.peak_kib - cost.idle_kib) / calls);
}

void Print(const char* what, const RunResult& run) {
  std::printf(
      "%-6s %2d T.38 + %2d G.711: Complete %d/%d, whole %d/%d + %d/%d, up at once %d "
      "(receptions sampled) / %d (received log), wall %.1f s, line time %.0f call-s\n",
      what, run.t38_calls, run.g711_calls, run.complete, run.t38_calls + run.g711_calls,
      run.whole_t38, run.t38_calls, run.whole_g711, run.g711_calls, run.most_receiving,
      run.most_overlapping, run.wall, run.call_seconds);
  PrintCost("sender", run.sender, run);
  PrintCost("receiver", run.receiver, run);
  for (const std::string& problem : run.problems)
    std::printf("  PROBLEM: %s\n", problem.c_str());
  std::fflush(stdout);
}

bool Good(const RunResult& run) {
  const int calls = run.t38_calls + run.g711_calls;
  return run.problems.empty() && run.complete == calls && run.whole_t38 + run.whole_g711 == calls &&
         run.most_receiving == calls;
}

// The calls one core carries, the worse of the two servers.
double CallsPerCore(const RunResult& run) {
  const double cpu = std::max(run.sender.cpu, run.receiver.cpu);
  return run.call_seconds / std::max(cpu, 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  const int t38_calls = argc > 1 ? std::atoi(argv[1]) : 30;
  const int g711_calls = argc > 2 ? std::atoi(argv[2]) : 10;
  if (argc > 3 || t38_calls < 0 || g711_calls < 0 || t38_calls > 500 || g711_calls > 500 ||
      t38_calls + g711_calls == 0) {
    std::fprintf(stderr,
                 "usage: sip_servers_bench [T38_CALLS [G711_CALLS]]  (0..500 each, default 30 "
                 "10)\n");
    return 2;
  }
  if (!std::filesystem::exists(ServerProgram())) {
    std::fprintf(stderr, "sip_servers_bench: no server at %s (build TelquinSrv)\n",
                 ServerProgram().c_str());
    return 1;
  }
  char pattern[] = "/tmp/telquin-sip-servers-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::printf(
      "two TelquinSrv on 127.0.0.1 (%s), one %d-page fax per SIP channel, all at once, in "
      "real time\n",
      ServerProgram().c_str(), kPages);
  std::fflush(stdout);

  bool good = true;
  std::string fax_file;
  std::vector<std::pair<const char*, RunResult>> runs;
  if (t38_calls > 0 && g711_calls > 0)
    runs.push_back({"mixed", Run(root + "/mixed", t38_calls, g711_calls)});
  if (t38_calls > 0)
    runs.push_back({"T.38", Run(root + "/t38", t38_calls, 0)});
  if (g711_calls > 0)
    runs.push_back({"G.711", Run(root + "/g711", 0, g711_calls)});

  // The floor, on a fax file the sender made of the same pages.
  for (const auto& [what, run] : runs)
    if (fax_file.empty())
      fax_file = run.fax_file;
  if (!fax_file.empty()) {
    telquin::bench::FloorCall floor;
    const int floor_calls = 5;
    bool whole = true;
    for (int i = 0; i < floor_calls; ++i) {
      const auto call =
          telquin::bench::FloorT38Call(fax_file, root + "/floor-" + std::to_string(i) + ".tif", 3);
      floor.line_seconds += call.line_seconds;
      floor.cpu_seconds += call.cpu_seconds;
      whole = whole && call.whole;
    }
    // Both ends run here; a server is one end of each call.
    const double per_end = floor.cpu_seconds / 2 / floor.line_seconds;
    std::printf(
        "floor  T.38 terminals in memory: %.5f CPU s per call-second per end (%s, %.0f s of "
        "line time per fax), ~%.0f calls per core\n",
        per_end, whole ? "all whole" : "NOT all whole", floor.line_seconds / floor_calls,
        1 / per_end);
  } else {
    std::printf("floor  not measured: no fax file from the sender\n");
  }
  for (const auto& [what, run] : runs) {
    Print(what, run);
    good = good && Good(run);
  }
  for (const auto& [what, run] : runs) {
    if (run.g711_calls == 0 || run.t38_calls == 0) {
      const bool t38 = run.t38_calls > 0;
      const double per_core = CallsPerCore(run);
      std::printf("goal   %s: %.0f calls per core (the busier server), goal %d: %s\n", what,
                  per_core, t38 ? 100 : 30, per_core >= (t38 ? 100 : 30) ? "met" : "NOT met");
    }
  }
  std::fflush(stdout);
  if (good && std::getenv("TELQUIN_BENCH_KEEP") == nullptr)
    std::filesystem::remove_all(root);
  else
    std::printf("the servers' folders (logs, stderr.log, spool) are kept in %s\n", root.c_str());
  return good ? 0 : 3;
}
