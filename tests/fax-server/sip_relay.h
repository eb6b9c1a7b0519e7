#pragma once
// A SIP-aware UDP relay between two SIP user agents on 127.0.0.1, as a
// network between two fax servers: it forwards their signalling as a
// stateless record-routing proxy does, rewrites every session description
// so the media of each stream runs through a pair of its own sockets, and
// on the T.38 (UDPTL) streams drops and reorders datagrams by a seeded
// random draw, one draw sequence per stream and direction. Signalling and
// audio pass untouched.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace telquin::test {

class SipMediaRelay {
 public:
  struct Stats {
    uint64_t image_forwarded = 0;  // UDPTL datagrams passed on
    uint64_t image_dropped = 0;    // by the draw
    uint64_t image_reordered = 0;  // held back behind the next one
    int image_streams = 0;         // T.38 streams set up through the relay
    int audio_streams = 0;
  };

  // `first_port` and `second_port`: the SIP ports of the two agents; what
  // one sends to the relay goes to the other.
  SipMediaRelay(uint16_t first_port, uint16_t second_port, double loss, double reorder,
                uint32_t seed);
  ~SipMediaRelay();
  SipMediaRelay(const SipMediaRelay&) = delete;
  SipMediaRelay& operator=(const SipMediaRelay&) = delete;

  // Where the agents send their SIP.
  uint16_t sip_port() const { return sip_port_; }
  Stats stats();

 private:
  struct Direction {
    std::mt19937 random;
    bool holding = false;
    std::vector<uint8_t> held;
  };
  // One stream of one offer and its answer: the offerer talks to
  // `offerer_side`, the answerer to `answerer_side`.
  struct Leg {
    bool image = false;
    int offerer_side = -1, answerer_side = -1;
    sockaddr_in offerer{}, answerer{};
    bool paired = false;
    Direction to_offerer, to_answerer;
  };
  struct Offer {
    int from = 0;                            // which agent made it
    std::vector<std::shared_ptr<Leg>> legs;  // one per m= line (null: port 0)
  };

  void Run();
  void OnSip(const uint8_t* data, size_t size, const sockaddr_in& from);
  // The message as it goes on from `sender` (0 or 1): our Via on a request,
  // off a response, our Record-Route on a new INVITE, and its description
  // pointing at the relay. Empty: dropped.
  std::string Rewrite(const std::string& message, int sender, const std::string& call_id,
                      bool is_request, bool is_success);
  void OnMedia(Leg& leg, int fd);
  void Forward(Direction& direction, bool lossy, int out_fd, const sockaddr_in& to,
               const uint8_t* data, size_t size);

  int sip_fd_ = -1;
  uint16_t sip_port_ = 0;
  sockaddr_in agents_[2]{};
  double loss_, reorder_;
  uint32_t seed_;
  uint32_t legs_made_ = 0;
  std::map<std::string, Offer> offers_;      // by Call-ID
  std::map<std::string, std::string> sent_;  // a message as received -> as forwarded
  std::vector<std::shared_ptr<Leg>> legs_;
  std::mutex mutex_;  // guards stats_
  Stats stats_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace telquin::test
