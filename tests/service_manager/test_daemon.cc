// A stand-in service program: says "ready" as sd_notify does, waits for
// SIGTERM, then ends. When TELQUIN_TEST_DAEMON_REPORT names a file it notes
// there that it started (with its pid, user and the TELQUIN_HOME it got) and
// that it was asked to stop.
// TELQUIN_TEST_DAEMON_STOP_DELAY_MS makes it take that long to stop, as a
// server whose calls finish: it says "Stopping: 1 call finishing" through
// sd_notify meanwhile, and a second stop ends it at once;
// TELQUIN_TEST_DAEMON_EXIT_CODE makes it end at once with that code.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

void Notify(const std::string& text) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr)
    return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = socket_name;
  if (name.empty() || name.size() >= sizeof address.sun_path)
    return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@')
    address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
  close(fd);
}

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* home = std::getenv("TELQUIN_HOME");
  Note("started pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) +
       " sid=" + std::to_string(getsid(0)) + " home=" + (home != nullptr ? home : ""));
  Notify("READY=1");
  // A server that refuses to start ends at once with its exit code.
  if (const char* code = std::getenv("TELQUIN_TEST_DAEMON_EXIT_CODE"))
    return std::atoi(code);
  int received = 0;
  sigwait(&stop_signals, &received);
  Note("terminated by " + std::to_string(received));
  if (const char* delay = std::getenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS")) {
    Notify("STATUS=Stopping: 1 call finishing");
    const long ms = std::atol(delay);
    const timespec wait{ms / 1000, (ms % 1000) * 1000000};
    if (int again = sigtimedwait(&stop_signals, nullptr, &wait); again > 0)
      Note("cut by " + std::to_string(again));
  }
  return 0;
}
