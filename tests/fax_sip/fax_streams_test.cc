// Two fax terminals in one process, each on its own media stream, talking
// over UDP on 127.0.0.1, directly or through a relay that loses and
// reorders datagrams. The media clock runs ten times faster than a line.

#include "fax_streams.h"

#include <gtest/gtest.h>
#include <poll.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin::fax::sip {
namespace {

using namespace std::chrono_literals;

// Forwards datagrams between two ports, dropping and reordering some.
class LossyRelay {
 public:
  // Port 0 lets the system choose, so tests don't collide. The ports are known before Start, which
  // lets the streams be built with the relay as their far end. Loss and reorder are probabilities
  // from 0 to 1.
  LossyRelay(double loss, double reorder, uint32_t seed)
      : a_side_(UdpSocket::Bind("127.0.0.1", 0)),
        b_side_(UdpSocket::Bind("127.0.0.1", 0)),
        loss_(loss),
        reorder_(reorder),
        random_(seed) {}
  ~LossyRelay() {
    stop_ = true;
    // Start may never have been called, and then there is no thread to join.
    if (thread_.joinable())
      thread_.join();
  }
  // Where A and B send to reach each other.
  uint16_t port_for_a() const { return a_side_.port(); }
  uint16_t port_for_b() const { return b_side_.port(); }
  // The addresses are set before the thread that reads them starts. Call it once only: assigning
  // over a running thread ends the program.
  void Start(uint16_t a_port, uint16_t b_port) {
    a_ = *Ipv4Address("127.0.0.1", a_port);
    b_ = *Ipv4Address("127.0.0.1", b_port);
    thread_ = std::thread([this] { Run(); });
  }
  uint64_t dropped() const { return dropped_; }

 private:
  // One datagram set aside per direction, to be sent after the next one that gets through.
  struct Held {
    bool waiting = false;
    std::vector<uint8_t> bytes;
  };
  void Forward(UdpSocket& out, const sockaddr_in& to, Held& held, const uint8_t* data,
               size_t size) {
    std::uniform_real_distribution<double> coin(0, 1);
    // The draw is at least 0 and below 1, so a loss of 0 drops nothing. Only the relay's thread
    // draws, so random_ needs no lock.
    if (coin(random_) < loss_) {
      ++dropped_;
      return;
    }
    // Swaps neighbours: if 1 is held, the order becomes 2, 1, 3. While one is waiting no other is
    // held, and a held datagram with none after it is not sent.
    if (!held.waiting && coin(random_) < reorder_) {
      held.bytes.assign(data, data + size);
      held.waiting = true;
      return;
    }
    out.Send(data, size, to);
    if (held.waiting) {
      out.Send(held.bytes.data(), held.bytes.size(), to);
      held.waiting = false;
    }
  }
  void Run() {
    uint8_t buffer[4096];
    // Kept apart so that a datagram held in one direction is never released into the other.
    Held to_b, to_a;
    while (!stop_) {
      pollfd fds[2] = {{a_side_.fd(), POLLIN, 0}, {b_side_.fd(), POLLIN, 0}};
      // The 10 ms limit lets the loop notice stop_ when no traffic arrives.
      if (poll(fds, 2, 10) <= 0)
        continue;
      sockaddr_in from{};
      // Drains the socket, since one wake-up can stand for several datagrams. They leave through
      // b_side_, whose port B was given as its far end, so B doesn't take them for a stranger's.
      while (auto size = a_side_.Receive(buffer, sizeof buffer, from))
        Forward(b_side_, b_, to_b, buffer, *size);
      while (auto size = b_side_.Receive(buffer, sizeof buffer, from))
        Forward(a_side_, a_, to_a, buffer, *size);
    }
  }
  UdpSocket a_side_, b_side_;
  sockaddr_in a_{}, b_{};
  double loss_, reorder_;
  std::mt19937 random_;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads the count while the relay may still be running.
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

// What a T.30 session reported at its end (written on the media thread).
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};
  std::atomic<int> pages{0};
};

void PhaseE(t30_state_t* t30, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  t30_stats_t stats{};
  t30_get_transfer_statistics(t30, &stats);
  // One of the two counts is zero in a one-way fax, so the larger is right for sender and receiver
  // alike.
  ending->pages = std::max(stats.pages_tx, stats.pages_rx);
  ending->completion = completion;
  // Set last: a thread that sees ended can then rely on pages and completion being final.
  ending->ended = true;
}

// The session keeps the address of ending for its final report, so the Ending must live until the
// stream is done.
void SetUpT30(t30_state_t* t30, Ending& ending, const std::string& ident) {
  t30_set_tx_ident(t30, ident.c_str());
  t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
  // Error correction lets the receiver ask again for damaged frames, on which the comparisons dot
  // by dot depend.
  t30_set_ecm_capability(t30, 1);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_phase_e_handler(t30, PhaseE, &ending);
}

enum class Media { kT38, kG711 };

// Filled in by reference, since atomics can't be copied and the sessions hold pointers to both
// endings.
struct CallResult {
  Ending sender, receiver;
  bool timed_out = false;
};

class FaxStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1728 dots is a full fax line at 204 dpi, and 98 lines per inch is standard resolution, so
    // the pages need no scaling. The different seeds expose a lost or swapped page.
    pages_ = {test::PatternPage(1728, 1100, 0), test::PatternPage(1728, 1100, 1),
              test::PatternPage(1728, 1100, 2)};
    tx_ = env_ / "out.tif";
    rx_ = env_ / "in.tif";
    test::WritePages(tx_, pages_, 204, 98);
  }

  // One fax from A to B; `relay` (when given) sits between them.
  void Call(Media media, LossyRelay* relay, CallResult& result, const T38StreamSettings& t38 = {},
            int payload_type = kPayloadPcmu, FaxStream::Drive drive = FaxStream::Drive::kByLoop) {
    MediaLoop loop(2ms);
    UdpSocket a = UdpSocket::Bind("127.0.0.1", 0), b = UdpSocket::Bind("127.0.0.1", 0);
    // Read now, because the sockets are moved into the streams below.
    uint16_t a_port = a.port(), b_port = b.port();
    // Each side is told only one far end: its own port on the relay, or the other stream directly.
    auto a_remote = *Ipv4Address("127.0.0.1", relay ? relay->port_for_a() : b_port);
    auto b_remote = *Ipv4Address("127.0.0.1", relay ? relay->port_for_b() : a_port);
    std::shared_ptr<FaxStream> sender, receiver;
    t30_state_t *tx_t30 = nullptr, *rx_t30 = nullptr;
    if (media == Media::kT38) {
      auto s = std::make_shared<T38Stream>(std::move(a), a_remote, true, t38, DropSink{}, drive);
      auto r = std::make_shared<T38Stream>(std::move(b), b_remote, false, t38, DropSink{}, drive);
      tx_t30 = s->t30();
      rx_t30 = r->t30();
      sender = s;
      receiver = r;
    } else {
      G711StreamSettings g711;
      g711.payload_type = payload_type;
      auto s = std::make_shared<G711Stream>(std::move(a), a_remote, true, g711, DropSink{}, drive);
      auto r = std::make_shared<G711Stream>(std::move(b), b_remote, false, g711, DropSink{}, drive);
      tx_t30 = s->t30();
      rx_t30 = r->t30();
      sender = s;
      receiver = r;
    }
    // The sessions are set up in full before the loop gets the streams, as from then on another
    // thread may be running them.
    SetUpT30(tx_t30, result.sender, "SENDER");
    SetUpT30(rx_t30, result.receiver, "RECEIVER");
    // The two -1 values set no first or last page, so the whole file is sent.
    t30_set_tx_file(tx_t30, tx_.c_str(), -1, -1);
    t30_set_rx_file(rx_t30, rx_.c_str(), -1);
    if (relay)
      relay->Start(a_port, b_port);
    loop.Add(receiver);
    loop.Add(sender);
    // Ten times a line's pace: a 3-page fax takes a few seconds.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto within = [&] { return std::chrono::steady_clock::now() < deadline; };
    if (drive == FaxStream::Drive::kByOwner) {
      // Each engine on a thread of its own, as two call drivers run them.
      auto pump = [&](FaxStream& stream, Ending& ending) {
        // Runs until the session reports its end or the deadline passes.
        while (!ending.ended && within())
          stream.Pump(50);
        // Done on the thread that pumps this engine, so the session is not touched from two
        // threads.
        if (!ending.ended)
          t30_terminate(stream.t30());
      };
      // The receiver gets a thread of its own while this one pumps the sender. The join comes
      // before the results are read.
      std::thread other([&] { pump(*receiver, result.receiver); });
      pump(*sender, result.sender);
      other.join();
    } else {
      while (!(result.sender.ended && result.receiver.ended) && within())
        std::this_thread::sleep_for(20ms);
      // Hanging up ends whichever side is still in its call.
      loop.Call([&] {
        // Tested again here, because a session can end between the wait above and this point.
        if (!result.sender.ended)
          t30_terminate(tx_t30);
        if (!result.receiver.ended)
          t30_terminate(rx_t30);
      });
    }
    // Decided by the clock alone; the waits above stop early only when the sessions have ended.
    result.timed_out = !within();
    loop.Remove(sender.get());
    loop.Remove(receiver.get());
    // Checks that removal really took both streams out of the loop.
    EXPECT_EQ(loop.stream_count(), 0u);
  }

  // Pages that arrived, each compared by its dots with the one sent.
  int PagesArrivedWhole() {
    // Without a file no page was received, which is a valid outcome at heavy loss and not an
    // error.
    if (!std::filesystem::exists(rx_))
      return 0;
    auto got = test::ReadPages(rx_);
    int whole = 0;
    // Pages are compared by position, so a swapped pair counts as two failures. Missing pages
    // lower the result, extra ones are ignored.
    for (size_t i = 0; i < got.size() && i < pages_.size(); ++i) {
      if (test::DifferentDots(pages_[i], got[i].page, 0) == 0)
        ++whole;
    }
    return whole;
  }

  test::TempDir env_;
  std::vector<test::Page> pages_;
  std::string tx_, rx_;
};

TEST_F(FaxStreams, T38FaxArrivesWholeDirectlyAndThroughAFivePercentLossyRelay) {
  struct Case {
    double loss, reorder;
  };
  for (Case c : {Case{0, 0}, Case{0.05, 0.05}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss);
    // A file left by the previous case would otherwise pass for this one's result.
    std::filesystem::remove(rx_);
    std::unique_ptr<LossyRelay> relay;
    // The case without loss gets no relay, so the streams talk to each other directly.
    if (c.loss > 0)
      relay = std::make_unique<LossyRelay>(c.loss, c.reorder, 7);
    CallResult result;
    Call(Media::kT38, relay.get(), result);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.sender.completion, T30_ERR_OK)
        << t30_completion_code_to_str(result.sender.completion);
    EXPECT_EQ(result.receiver.completion, T30_ERR_OK)
        << t30_completion_code_to_str(result.receiver.completion);
    EXPECT_EQ(result.sender.pages, 3);
    EXPECT_EQ(PagesArrivedWhole(), 3);
    // Guards against a run in which the relay lost nothing and so proved nothing.
    if (relay) {
      EXPECT_GT(relay->dropped(), 0u);
    }
  }
}

TEST_F(FaxStreams, T38AtTwentyPercentLossNeverReportsMissingPagesAsSent) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::filesystem::remove(rx_);
    // The seed fixes the relay's random draws, but which datagram meets which draw still depends
    // on timing.
    LossyRelay relay(0.20, 0.05, seed);
    CallResult result;
    Call(Media::kT38, &relay, result);
    int whole = PagesArrivedWhole();
    // The call may fail or time out at this loss, so neither is checked. What must hold is that a
    // reported success is true, and it is tested for each end by itself.
    if (result.sender.completion == T30_ERR_OK) {
      EXPECT_EQ(whole, 3) << "the sender reports every page sent";
    }
    if (result.receiver.completion == T30_ERR_OK) {
      EXPECT_EQ(whole, result.receiver.pages) << "the receiver reports a whole fax";
    }
  }
}

TEST_F(FaxStreams, T38FaxArrivesWholeAtTenPercentLossAsTheLastPacketOfABurstGoesAgain) {
  // Seeds whose losses hit the last packet of a burst, which no later
  // packet carries: sent once, these calls did not finish.
  for (uint32_t seed : {1u, 2u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::filesystem::remove(rx_);
    // Half the loss of the test above, and here the fax has to get through in time.
    LossyRelay relay(0.10, 0.05, seed);
    CallResult result;
    Call(Media::kT38, &relay, result);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.sender.completion, T30_ERR_OK)
        << t30_completion_code_to_str(result.sender.completion);
    EXPECT_EQ(PagesArrivedWhole(), 3);
  }
}

TEST_F(FaxStreams, EnginesPumpedByTheirOwnersCarryAFaxAsTheLoopDoes) {
  for (Media media : {Media::kT38, Media::kG711}) {
    SCOPED_TRACE(media == Media::kT38 ? "T.38" : "G.711");
    std::filesystem::remove(rx_);
    CallResult result;
    // No relay: only the way the engines are driven differs from the other tests.
    Call(media, nullptr, result, {}, kPayloadPcmu, FaxStream::Drive::kByOwner);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.sender.completion, T30_ERR_OK)
        << t30_completion_code_to_str(result.sender.completion);
    EXPECT_EQ(PagesArrivedWhole(), 3);
  }
}

TEST_F(FaxStreams, G711FaxArrivesWholeInPcmuAndPcma) {
  for (int payload : {kPayloadPcmu, kPayloadPcma}) {
    SCOPED_TRACE(testing::Message() << "payload " << payload);
    std::filesystem::remove(rx_);
    // Reordering only: the jitter buffer puts it right.
    LossyRelay relay(0, 0.05, 3);
    CallResult result;
    // The payload type goes to both ends, so they agree on the coding.
    Call(Media::kG711, &relay, result, {}, payload);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.sender.completion, T30_ERR_OK)
        << t30_completion_code_to_str(result.sender.completion);
    EXPECT_EQ(PagesArrivedWhole(), 3);
  }
}

TEST(FaxStreamInput, DropsMalformedAndForeignDatagramsWithOneReportPerReason) {
  MediaLoop loop(2ms);
  UdpSocket ours = UdpSocket::Bind("127.0.0.1", 0);
  UdpSocket far = UdpSocket::Bind("127.0.0.1", 0);
  UdpSocket stranger = UdpSocket::Bind("127.0.0.1", 0);
  // Built before ours is moved into the stream.
  auto to_us = *Ipv4Address("127.0.0.1", ours.port());
  std::mutex mutex;
  std::vector<std::string> reports;
  auto stream =
      std::make_shared<T38Stream>(std::move(ours), *Ipv4Address("127.0.0.1", far.port()), false,
                                  T38StreamSettings{}, [&](const std::string& text) {
                                    // Reports come from the loop's thread while the test's thread
                                    // is running, hence the lock.
                                    std::lock_guard lock(mutex);
                                    reports.push_back(text);
                                  });
  loop.Add(stream);
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    // From 0 to 63 random bytes, so with the byte added below 1 to 64 are sent.
    std::vector<uint8_t> junk(random() % 64);
    for (auto& byte : junk)
      byte = static_cast<uint8_t>(random());
    junk.push_back(0xFF);  // never a whole packet: a stray trailing byte at least
    // The same bytes go from the expected port and from a foreign one, so both the check of the
    // content and the check of the sender are exercised.
    far.Send(junk.data(), junk.size(), to_us);
    stranger.Send(junk.data(), junk.size(), to_us);
  }
  // Sent from the genuine far end, so its length is what gets it dropped, not its source.
  std::vector<uint8_t> huge(3000, 0);
  far.Send(huge.data(), huge.size(), to_us);
  // Gives the loop time to read what was sent before the stream is taken out.
  std::this_thread::sleep_for(200ms);
  loop.Remove(stream.get());
  std::lock_guard lock(mutex);
  // Each reason once (the interval is a minute), whatever the number of drops.
  std::set<std::string> distinct(reports.begin(), reports.end());
  // The set removes repeats, so equal sizes mean that no text was reported twice.
  EXPECT_EQ(distinct.size(), reports.size());
  EXPECT_LE(reports.size(), 8u);
  EXPECT_TRUE(distinct.count("UDPTL datagram dropped: not from the far end of the call"));
  EXPECT_TRUE(distinct.count("UDPTL datagram dropped: longer than 2048 bytes"));
  // Not one of the datagrams may have been taken as a valid packet.
  EXPECT_EQ(stream->received().accepted, 0u);
}

}  // namespace
}  // namespace telquin::fax::sip
