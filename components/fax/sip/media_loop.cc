/*
 * Runs the media of the fax calls on one thread that waits in epoll for socket data, a periodic
 * timer and a wake event. The stream table is changed on that thread while it runs: other threads
 * hand it work through a queue and wait for the outcome, so the table needs no lock of its own.
 * Readable sockets and timer ticks are passed to the stream registered under the descriptor. The
 * UDP socket wrapper and the rate limiter for drop messages used by the streams are here too.
 */
#include "media_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "app_error.h"
#include "fax_control.h"

namespace telquin::fax::sip {
namespace {

// Every system call of the media code goes through here: EINTR is retried
// in this one place.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR)
      return result;
  }
}

std::string ErrnoText() {
  return std::strerror(errno);
}

// At most this many late ticks are made up at once; a media thread held up
// longer loses that line time, as a stalled network would.
constexpr uint64_t kMaxCatchUpTicks = 5;

}  // namespace

// Takes dotted IPv4 text only; a host name gives nullopt, since nothing is resolved here.
std::optional<sockaddr_in> Ipv4Address(const std::string& address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1)
    return std::nullopt;
  return out;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

UdpSocket UdpSocket::Bind(const std::string& address, uint16_t port) {
  auto local = Ipv4Address(address, port);
  if (!local)
    throw AppError(kFaxDeviceError,
                   "cannot bind a media socket to " + address + ": not an IPv4 address");
  // Non-blocking, so a stream that reads until nothing is left gets an error back instead of
  // stalling the media thread.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw AppError(kFaxDeviceError, "cannot make a UDP socket: " + ErrnoText());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof(*local)) != 0) {
    // The text is taken before close(), which may overwrite errno.
    std::string error = ErrnoText();
    close(fd);
    throw AppError(kFaxDeviceError, "cannot bind a UDP socket to " + address + ":" +
                                        std::to_string(port) + ": " + error);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  // With port 0 the kernel picks a free port, so the real one is read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  UdpSocket result;
  result.fd_ = fd;
  result.port_ = ntohs(bound.sin_port);
  return result;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // The source gives up the descriptor, otherwise both destructors would close it.
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0)
    close(fd_);
}

std::optional<size_t> UdpSocket::Receive(uint8_t* buffer, size_t size, sockaddr_in& from) {
  socklen_t length = sizeof(from);
  // MSG_TRUNC: a datagram longer than the buffer reports its real length,
  // so the caller can refuse it instead of reading half of it.
  ssize_t got = Retry([&] {
    return recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  });
  // Nothing waiting and a real error both give nullopt; an empty datagram gives 0.
  if (got < 0)
    return std::nullopt;
  return static_cast<size_t>(got);
}

bool UdpSocket::Send(const uint8_t* data, size_t size, const sockaddr_in& to) {
  ssize_t sent = Retry([&] {
    return sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  });
  return sent == static_cast<ssize_t>(size);
}

MediaLoop::MediaLoop(std::chrono::microseconds tick) : tick_(tick) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || timer_fd_ < 0 || wake_fd_ < 0) {
    std::string error = ErrnoText();
    // The destructor does not run when a constructor throws, so whatever was opened is closed
    // here.
    for (int fd : {epoll_fd_, timer_fd_, wake_fd_}) {
      if (fd >= 0)
        close(fd);
    }
    throw AppError(kFaxDeviceError, "cannot start the media thread: " + error);
  }
  itimerspec spec{};
  spec.it_interval.tv_sec = tick_.count() / 1000000;
  spec.it_interval.tv_nsec = (tick_.count() % 1000000) * 1000;
  // A zero first expiry would leave the timer disarmed, so it equals the interval: a tick of 20000
  // microseconds gives 0 s and 20000000 ns for both.
  spec.it_value = spec.it_interval;
  timerfd_settime(timer_fd_, 0, &spec, nullptr);
  for (int fd : {timer_fd_, wake_fd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  }
  thread_ = std::thread([this] { Run(); });
}

MediaLoop::~MediaLoop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake, because Run looks at the flag only when the wake event fires.
    stop_ = true;
  }
  Wake();
  thread_.join();
  streams_.clear();
  close(epoll_fd_);
  close(timer_fd_);
  close(wake_fd_);
}

void MediaLoop::Wake() {
  uint64_t one = 1;
  Retry([&] { return write(wake_fd_, &one, sizeof(one)); });
}

void MediaLoop::Call(const std::function<void()>& work) {
  // On the media thread the work runs directly; queueing it and waiting would block the thread
  // that has to run it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(mutex_);
    // Capturing locals by reference is sound because the caller stays in get() until the promise
    // is fulfilled; an exception from the work is rethrown there.
    queued_.push_back([&] {
      try {
        work();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  Wake();
  future.get();
}

void MediaLoop::Add(std::shared_ptr<MediaStream> stream) {
  Call([&] {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = stream->fd();
    // Registered before it enters the table, so a refused socket leaves no entry behind.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stream->fd(), &event) != 0)
      throw AppError(kFaxDeviceError, "cannot watch a media socket: " + ErrnoText());
    streams_[stream->fd()] = std::move(stream);
  });
}

void MediaLoop::Remove(const MediaStream* stream) {
  Call([&] {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.get() == stream) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
        streams_.erase(it);
        return;
      }
    }
  });
}

size_t MediaLoop::stream_count() {
  size_t count = 0;
  Call([&] { count = streams_.size(); });
  return count;
}

void MediaLoop::RunQueued() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but run without it, so other threads can queue more meanwhile; that
    // work raises its own wake.
    work.swap(queued_);
  }
  for (auto& item : work)
    item();
}

void MediaLoop::Run() {
  epoll_event events[64];
  for (;;) {
    int count = Retry([&] { return epoll_wait(epoll_fd_, events, 64, -1); });
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t value = 0;
        // Reading resets the event counter, so several wakes may merge into one. It comes before
        // the queue is taken, so an item queued later signals again.
        Retry([&] { return read(wake_fd_, &value, sizeof(value)); });
        {
          std::lock_guard lock(mutex_);
          if (stop_)
            return;
        }
        RunQueued();
      } else if (fd == timer_fd_) {
        uint64_t expirations = 0;
        if (Retry([&] { return read(timer_fd_, &expirations, sizeof(expirations)); }) < 0)
          continue;
        // After 8 missed expirations, for example, each stream gets 5 ticks of 160 samples and the
        // other 3 are lost.
        expirations = std::min(expirations, kMaxCatchUpTicks);
        // A stream may remove others from a tick: walk a copy.
        std::vector<std::shared_ptr<MediaStream>> streams;
        streams.reserve(streams_.size());
        for (auto& [stream_fd, stream] : streams_)
          streams.push_back(stream);
        for (uint64_t n = 0; n < expirations; ++n) {
          for (auto& stream : streams) {
            auto it = streams_.find(stream->fd());
            // Comparing the pointer too matters because a descriptor number can be reused by
            // another stream once the first is removed.
            if (it != streams_.end() && it->second == stream)
              stream->OnTick(160);
          }
        }
      } else {
        // An event fetched in the same batch may belong to a stream removed a moment ago; the
        // lookup then finds nothing and it is ignored.
        auto it = streams_.find(fd);
        if (it != streams_.end()) {
          // This copy keeps the stream alive if its handler removes it from the loop.
          auto stream = it->second;
          stream->OnReadable();
        }
      }
    }
  }
}

// Lets a reason through the first time, then counts repeats until the interval has passed since
// the last report. Three repeats held back make the next text end in "(3 more since the last
// report)". Reasons are told apart by their exact text.
std::optional<std::string> DropLog::Note(const std::string& reason) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A flood of distinct reasons must not grow the table without bound.
  if (entries_.size() > 256 && entries_.find(reason) == entries_.end())
    entries_.clear();
  Entry& entry = entries_[reason];
  if (entry.last != std::chrono::steady_clock::time_point{} && now - entry.last < interval_) {
    ++entry.held;
    return std::nullopt;
  }
  std::string text = reason;
  if (entry.held > 0)
    text += " (" + std::to_string(entry.held) + " more since the last report)";
  entry.last = now;
  entry.held = 0;
  return text;
}

}  // namespace telquin::fax::sip
