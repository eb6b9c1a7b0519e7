#include "service_host.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "stop_request.h"

namespace telquin {

ServiceHost::ServiceHost(EventLoop& loop, std::string service_name, std::string display_name)
    : loop_(loop), service_name_(std::move(service_name)), display_name_(std::move(display_name)) {}

namespace {
// One list for blocking and for watching: a watched signal left unblocked in some thread could be
// delivered there and end the process.
const std::vector<int> kControlSignals = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2};
}  // namespace

void ServiceHost::BlockControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kControlSignals)
    sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ServiceHost::SetHandlers(Handlers handlers) {
  handlers_ = std::move(handlers);
}

void ServiceHost::StartService() {
  loop_.WatchSignals(kControlSignals, [this](int signal) { OnSignal(signal); });
  loop_.Post([this] {
    bool success = true;
    if (handlers_.on_start)
      handlers_.on_start(success);
    Notify("READY=1\nSTATUS=Running");
  });
}

void ServiceHost::StopService() {
  loop_.Post([this] { Stop(); });
}

void ServiceHost::SetStatus(const std::string& text) {
  Notify("STATUS=" + text);
}

void ServiceHost::Stop() {
  if (stopping_)
    return;
  stopping_ = true;
  Notify("STOPPING=1");
  if (handlers_.on_stop)
    handlers_.on_stop();
  loop_.Quit(0);
}

void ServiceHost::OnSignal(int signal) {
  bool success = true;
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      // Every stop counts: a second one hangs up the calls the first lets
      // finish.
      RaiseStopRequest();
      Stop();
      break;
    case SIGUSR1:
      if (handlers_.on_pause)
        handlers_.on_pause(success);
      break;
    case SIGUSR2:
      if (handlers_.on_continue)
        handlers_.on_continue(success);
      break;
    default:
      break;
  }
}

// The sd_notify protocol: one datagram to the socket systemd names. Done here
// rather than through libsystemd so the server starts where systemd is absent.
void ServiceHost::Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@'))
    return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(path);
  // Leaves one byte for the terminator: sun_path has 108 bytes on Linux, so 107 is the longest
  // path taken.
  if (length >= sizeof address.sun_path)
    return;
  std::memcpy(address.sun_path, path, length);
  // A leading @ stands for Linux's abstract namespace, whose names begin with a zero byte and are
  // delimited by the address length, not by a terminator.
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // Readiness is advisory: a lost datagram must not stop the service.
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

}  // namespace telquin
