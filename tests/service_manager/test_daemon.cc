// A stand-in service program: waits for SIGTERM, then ends. When
// TELQUIN_TEST_DAEMON_REPORT names a file it notes there that it started (with
// its user and the TELQUIN_HOME it got) and that it was asked to stop.
// TELQUIN_TEST_DAEMON_STOP_DELAY_MS makes it take that long to stop.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void Note(const std::string& line) {
  const char* report = std::getenv("TELQUIN_TEST_DAEMON_REPORT");
  if (report == nullptr)
    return;
  std::ofstream out(report, std::ios::app);
  out << line << "\n";
}

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* home = std::getenv("TELQUIN_HOME");
  Note("started uid=" + std::to_string(getuid()) + " sid=" + std::to_string(getsid(0)) +
       " home=" + (home != nullptr ? home : ""));
  int received = 0;
  sigwait(&stop_signals, &received);
  Note("terminated by " + std::to_string(received));
  if (const char* delay = std::getenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  return 0;
}
