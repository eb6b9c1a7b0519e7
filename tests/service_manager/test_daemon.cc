// A stand-in service program: says "ready" as sd_notify does, waits for
// SIGTERM, then ends. When TELQUIN_TEST_DAEMON_REPORT names a file it notes
// there that it started (with its pid, user and the TELQUIN_HOME it got) and
// that it was asked to stop.
// TELQUIN_TEST_DAEMON_STOP_DELAY_MS makes it take that long to stop;
// TELQUIN_TEST_DAEMON_EXIT_CODE makes it end at once with that code.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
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
  Note("started pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) +
       " sid=" + std::to_string(getsid(0)) + " home=" + (home != nullptr ? home : ""));
  if (const char* socket_name = std::getenv("NOTIFY_SOCKET"); socket_name != nullptr) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = socket_name;
    if (name.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, name.data(), name.size());
      if (name[0] == '@')
        address.sun_path[0] = '\0';
      int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      sendto(fd, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
      close(fd);
    }
  }
  // A server that refuses to start ends at once with its exit code.
  if (const char* code = std::getenv("TELQUIN_TEST_DAEMON_EXIT_CODE"))
    return std::atoi(code);
  int received = 0;
  sigwait(&stop_signals, &received);
  Note("terminated by " + std::to_string(received));
  if (const char* delay = std::getenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  return 0;
}
