/*
 * Runs one background thread that polls a SIP socket and the sockets of each media stream, passing
 * on to either agent what the other sent. OnSip works out the sender, and Rewrite edits headers
 * and session descriptions: an offer opens a Leg with its answerer-side socket, and the matching
 * 2xx answer opens the offerer side and pairs the leg. From then on OnMedia carries datagrams
 * across, and Forward applies the loss and reorder draws to image streams. The maps and legs
 * belong to that thread while it runs, so only stats_ needs the mutex, and stop_ is atomic.
 */
#include "sip_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace telquin::test {
namespace {

// Leaves the port at 0 for bind, so the kernel picks a free one, which getsockname then reads back
// into `port`. The socket is non-blocking because the receive loops read until nothing is left.
int BoundSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the relay cannot bind a UDP socket on 127.0.0.1");
  port = ntohs(address.sin_port);
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool HeaderIs(const std::string& line, const char* full, const char* compact) {
  for (const char* name : {full, compact}) {
    size_t n = strlen(name);
    if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':')
      return true;
  }
  return false;
}

std::string Value(const std::string& line) {
  size_t colon = line.find(':');
  size_t start = line.find_first_not_of(' ', colon + 1);
  return start == std::string::npos ? std::string() : line.substr(start);
}

// A separator at the very end adds no empty last line: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> SplitLines(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find(end, at);
    if (next == std::string::npos)
      next = text.size();
    lines.push_back(text.substr(at, next - at));
    at = next + end.size();
  }
  return lines;
}

}  // namespace

SipMediaRelay::SipMediaRelay(uint16_t first_port, uint16_t second_port, double loss, double reorder,
                             uint32_t seed)
    : loss_(loss), reorder_(reorder), seed_(seed) {
  sip_fd_ = BoundSocket(sip_port_);
  agents_[0] = Loopback(first_port);
  agents_[1] = Loopback(second_port);
  // Started last, since Run reads the socket and the agents' addresses at once.
  thread_ = std::thread([this] { Run(); });
}

SipMediaRelay::~SipMediaRelay() {
  // The thread must have ended before its sockets are closed; the 10 ms poll timeout lets it
  // notice the flag even with no traffic.
  stop_ = true;
  thread_.join();
  close(sip_fd_);
  for (auto& leg : legs_) {
    for (int fd : {leg->offerer_side, leg->answerer_side})
      if (fd >= 0)
        close(fd);
  }
}

SipMediaRelay::Stats SipMediaRelay::stats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

void SipMediaRelay::Run() {
  uint8_t buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds = {{sip_fd_, POLLIN, 0}};
    // Parallel to `fds`: owners[i] is the leg of fds[i], and entry 0, the SIP socket, has none.
    // The raw pointers stay good while OnSip adds legs, because legs_ only grows and holds each
    // Leg by shared_ptr.
    std::vector<Leg*> owners = {nullptr};
    for (auto& leg : legs_) {
      for (int fd : {leg->offerer_side, leg->answerer_side}) {
        if (fd >= 0) {
          fds.push_back({fd, POLLIN, 0});
          owners.push_back(leg.get());
        }
      }
    }
    if (poll(fds.data(), fds.size(), 10) <= 0)
      continue;
    // Signalling first: an answer is in before the media it announces, and
    // its stream must be set up when that media comes.
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t size =
          recvfrom(sip_fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size <= 0)
        break;
      OnSip(buffer, static_cast<size_t>(size), from);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN)
        OnMedia(*owners[i], fds[i].fd);
    }
  }
}

void SipMediaRelay::OnSip(const uint8_t* data, size_t size, const sockaddr_in& from) {
  int sender = -1;
  for (int i = 0; i < 2; ++i) {
    if (from.sin_port == agents_[i].sin_port && from.sin_addr.s_addr == agents_[i].sin_addr.s_addr)
      sender = i;
  }
  if (sender < 0)
    return;
  // The whole datagram is the key, so only a byte-for-byte repeat counts as a retransmission.
  // Rewriting a repeat would open a second set of sockets for an offer, and would drop an answer,
  // whose offer is erased by then. An empty result is stored too, so a dropped message stays
  // dropped.
  std::string message(reinterpret_cast<const char*>(data), size);
  auto known = sent_.find(message);
  if (known == sent_.end()) {
    // A retransmission goes on as it went the first time: the same
    // branch, the same relay ports in its description.
    std::string call_id;
    size_t head_end = message.find("\r\n\r\n");
    for (const auto& line : SplitLines(message.substr(0, head_end), "\r\n")) {
      if (HeaderIs(line, "Call-ID", "i"))
        call_id = Value(line);
    }
    bool request = message.rfind("SIP/2.0 ", 0) != 0;
    // "SIP/2.0 " takes up indexes 0 to 7, so index 8 is the first digit of the status code: '2'
    // for 200.
    bool success = !request && message.size() > 8 && message[8] == '2';
    known = sent_.emplace(message, Rewrite(message, sender, call_id, request, success)).first;
  }
  const std::string& out = known->second;
  if (out.empty())
    return;
  const sockaddr_in& to = agents_[1 - sender];
  sendto(sip_fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

std::string SipMediaRelay::Rewrite(const std::string& message, int sender,
                                   const std::string& call_id, bool is_request, bool is_success) {
  size_t head_end = message.find("\r\n\r\n");
  if (head_end == std::string::npos)
    return {};
  std::vector<std::string> head = SplitLines(message.substr(0, head_end), "\r\n");
  std::string body = message.substr(head_end + 4);
  const std::string us = "127.0.0.1:" + std::to_string(sip_port_);
  std::vector<std::string> out;
  bool sdp = false, via_removed = false;
  std::string upstream_branch;
  for (size_t i = 0; i < head.size(); ++i) {
    const std::string& line = head[i];
    if (i == 0) {
      out.push_back(line);
      continue;
    }
    if (HeaderIs(line, "Content-Type", "c") && line.find("application/sdp") != std::string::npos)
      sdp = true;
    if (HeaderIs(line, "Content-Length", "l"))
      continue;  // written anew below
    if (HeaderIs(line, "Via", "v")) {
      // Only the topmost Via counts here, as it names the transaction of the hop before the relay.
      if (is_request && upstream_branch.empty()) {
        size_t branch = line.find("branch=");
        upstream_branch = branch == std::string::npos ? line : line.substr(branch);
      }
      // Our own Via is on top of every response that comes back.
      if (!is_request && !via_removed) {
        via_removed = true;
        if (line.find(us) != std::string::npos)
          continue;
      }
    }
    // Our Route entry is used up once the request is here (loose routing).
    if (is_request && HeaderIs(line, "Route", "") && line.find(us) != std::string::npos)
      continue;
    out.push_back(line);
  }
  if (is_request) {
    std::ostringstream via;
    // Derived from the sender's branch, not drawn at random, so a CANCEL, which repeats the branch
    // of its INVITE, leaves with the same relay branch and still matches it at the other agent.
    via << "Via: SIP/2.0/UDP " << us << ";branch=z9hG4bKrelay" << std::hex
        << std::hash<std::string>{}(upstream_branch);
    std::vector<std::string> added = {via.str()};
    // A To without a tag marks a request outside a dialog; a re-INVITE carries the tag and gets no
    // second Record-Route.
    bool dialog_less = false;
    for (const auto& line : out) {
      if (HeaderIs(line, "To", "t") && line.find(";tag=") == std::string::npos)
        dialog_less = true;
    }
    if (out[0].rfind("INVITE ", 0) == 0 && dialog_less)
      added.push_back("Record-Route: <sip:" + us + ";lr>");
    // Right after the start line, so that our Via stands above the earlier ones and comes back on
    // top of the response.
    out.insert(out.begin() + 1, added.begin(), added.end());
  }
  if (sdp && !body.empty() && (is_request || is_success)) {
    // The offer's streams each get a socket the answerer talks to; the
    // answer's, a socket the offerer talks to, paired with the offer's by
    // their place in the description.
    Offer offer;
    Offer* answered = nullptr;
    if (is_request) {
      offer.from = sender;
    } else {
      // An answer needs a stored offer under its Call-ID, made by the other agent; otherwise the
      // message is dropped.
      auto found = offers_.find(call_id);
      if (found == offers_.end() || found->second.from == sender)
        return {};
      answered = &found->second;
    }
    std::vector<std::string> lines = SplitLines(body, "\r\n");
    size_t index = 0;
    std::string rewritten;
    for (std::string line : lines) {
      if (line.rfind("c=IN IP4 ", 0) == 0) {
        // The agents are all on 127.0.0.1, as the relay is.
        line = "c=IN IP4 127.0.0.1";
      } else if (line.rfind("m=", 0) == 0) {
        // "m=image 40000 udptl t38" splits into "image", "40000" and " udptl t38"; the rest keeps
        // its leading space, so the line can be joined again with just the port changed.
        std::istringstream fields(line.substr(2));
        std::string kind, port_text, rest;
        fields >> kind >> port_text;
        std::getline(fields, rest);
        int port = std::atoi(port_text.c_str());
        std::shared_ptr<Leg> leg;
        if (is_request && port > 0) {
          leg = std::make_shared<Leg>();
          leg->image = kind == "image";
          uint16_t relay_port = 0;
          leg->answerer_side = BoundSocket(relay_port);
          leg->offerer = Loopback(static_cast<uint16_t>(port));
          // Two seeds per leg, one for each direction. With seed 7 the first leg gets 55433 and
          // 55434, the second 55435 and 55436, so a run's draws can be repeated.
          uint32_t draw = seed_ * 7919u + 2 * legs_made_++;
          leg->to_offerer.random.seed(draw);
          leg->to_answerer.random.seed(draw + 1);
          legs_.push_back(leg);
          port = relay_port;
        } else if (!is_request && port > 0 && index < answered->legs.size() &&
                   answered->legs[index]) {
          leg = answered->legs[index];
          uint16_t relay_port = 0;
          leg->offerer_side = BoundSocket(relay_port);
          leg->answerer = Loopback(static_cast<uint16_t>(port));
          leg->paired = true;
          std::lock_guard lock(mutex_);
          ++(leg->image ? stats_.image_streams : stats_.audio_streams);
          port = relay_port;
        } else {
          port = 0;
        }
        // A stream with port 0 is stored as a null leg to keep its place: if the offer has audio
        // then image and the answer refuses audio, the image line still finds index 1.
        if (is_request)
          offer.legs.push_back(leg);
        ++index;
        line = "m=" + kind + " " + std::to_string(port) + rest;
      }
      rewritten += line + "\r\n";
    }
    body = rewritten;
    if (is_request)
      offers_[call_id] = std::move(offer);
    else
      offers_.erase(call_id);
  }
  std::string text;
  for (const auto& line : out)
    text += line + "\r\n";
  // Counted from the new body, since a relay port may have more or fewer digits than the one it
  // replaces.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

void SipMediaRelay::OnMedia(Leg& leg, int fd) {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t size = recv(fd, buffer, sizeof(buffer), 0);
    if (size <= 0)
      return;
    // Still read, though thrown away: before the answer there is no offerer-side socket and no
    // answerer address.
    if (!leg.paired)
      continue;
    // Each datagram leaves by the leg's other socket, so an agent sees media come from the very
    // port its description named.
    if (fd == leg.answerer_side)
      Forward(leg.to_offerer, leg.image, leg.offerer_side, leg.offerer, buffer,
              static_cast<size_t>(size));
    else
      Forward(leg.to_answerer, leg.image, leg.answerer_side, leg.answerer, buffer,
              static_cast<size_t>(size));
  }
}

void SipMediaRelay::Forward(Direction& direction, bool lossy, int out_fd, const sockaddr_in& to,
                            const uint8_t* data, size_t size) {
  auto send = [&](const uint8_t* bytes, size_t length) {
    sendto(out_fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  if (!lossy) {
    send(data, size);
    return;
  }
  std::uniform_real_distribution<double> coin(0, 1);
  std::lock_guard lock(mutex_);
  // The coin lies in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops everything.
  if (coin(direction.random) < loss_) {
    ++stats_.image_dropped;
    return;
  }
  // One datagram at most is held per direction. If 1 is held and 2 gets through, the order is 2,
  // 1; if 2 is dropped, 1 waits for the next that is sent. The bytes are copied because OnMedia
  // reuses its buffer.
  if (!direction.holding && coin(direction.random) < reorder_) {
    direction.held.assign(data, data + size);
    direction.holding = true;
    ++stats_.image_reordered;
    return;
  }
  send(data, size);
  ++stats_.image_forwarded;
  if (direction.holding) {
    send(direction.held.data(), direction.held.size());
    direction.holding = false;
    ++stats_.image_forwarded;
  }
}

}  // namespace telquin::test
