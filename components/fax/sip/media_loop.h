#pragma once
// The media thread of the SIP lines: one epoll loop for the UDP sockets of
// every call and one clock that gives every call its 20 ms of line time.
// Streams are touched only on this thread once added; Call runs work there.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace telquin::fax::sip {

// A bound UDP socket (non-blocking, close on exec).
class UdpSocket {
 public:
  // Binds to `address` (dotted IPv4) and `port` (0: any free port); raises
  // kFaxDeviceError naming the address when it cannot.
  static UdpSocket Bind(const std::string& address, uint16_t port);
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // One datagram, or nothing when none waits; `from` is its source.
  std::optional<size_t> Receive(uint8_t* buffer, size_t size, sockaddr_in& from);
  // Sends one datagram; false when the kernel refused it (it is lost, as on
  // the network).
  bool Send(const uint8_t* data, size_t size, const sockaddr_in& to);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// "127.0.0.1", 5060 as a socket address; nothing when not dotted IPv4.
std::optional<sockaddr_in> Ipv4Address(const std::string& address, uint16_t port);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// One call's media, driven by the loop.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  // The socket the loop watches.
  virtual int fd() const = 0;
  // Datagrams wait on the socket.
  virtual void OnReadable() = 0;
  // `samples` of line time (160 = 20 ms) have passed.
  virtual void OnTick(int samples) = 0;
};

class MediaLoop {
 public:
  // `tick`: the wall-clock time of 160 samples; 20 ms on a real line, less
  // in tests, which then run faster than real time. Raises kFaxDeviceError
  // when epoll or the timer cannot be made.
  explicit MediaLoop(std::chrono::microseconds tick = std::chrono::milliseconds(20));
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  // From now on the stream is driven on the media thread.
  void Add(std::shared_ptr<MediaStream> stream);
  // Returns once the media thread has let go of the stream.
  void Remove(const MediaStream* stream);
  // Runs `work` on the media thread and waits for it.
  void Call(const std::function<void()>& work);
  size_t stream_count();

 private:
  void Run();
  void Wake();
  void RunQueued();

  std::chrono::microseconds tick_;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::vector<std::function<void()>> queued_;
  bool stop_ = false;
  // Media thread only.
  std::unordered_map<int, std::shared_ptr<MediaStream>> streams_;
  std::thread thread_;
};

// Counts reasons for dropped input and says when one may be written to the
// message log: the first time, then at most once a minute with the number
// dropped meanwhile, so a flood is one entry, not thousands.
class DropLog {
 public:
  explicit DropLog(std::chrono::seconds interval = std::chrono::seconds(60))
      : interval_(interval) {}
  // The text to log for one more drop, or nothing while it is held back.
  std::optional<std::string> Note(const std::string& reason);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last{};
    uint64_t held = 0;
  };
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace telquin::fax::sip
