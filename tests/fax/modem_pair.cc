/*
 * Runs two T.31 modem emulators and the line between them from a single thread. Each 20 ms pass of
 * Serve reads what the host programs wrote, lets FromHost follow and alter those bytes, feeds them
 * to the modems, steps the ringing, delivers call events and swaps one block of audio. The modems
 * answer through PairCallbacks, which lead back into FromModem and Control on that same thread, so
 * the call state is changed only there once the thread runs. The fault settings come from the
 * test's thread and are guarded by fault_mutex_.
 */
#include "modem_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace telquin::test {
namespace {

constexpr int kBlock = 160;         // 20 ms
constexpr int kRingInterval = 100;  // blocks: two seconds
// DLE escapes inside Class 1 data: DLE ETX ends a block and a doubled DLE is one data byte.
// FromHost has to follow this to know where data stops and commands resume.
constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
// T.30 control fields (spandsp's bit order).
constexpr uint8_t kMcf = 0x8C;
constexpr uint8_t kDcn = 0xFA;
// Guards dialled_, which the serving thread writes in Control and the test reads through Dialled.
// It is shared by the pairs of the process.
std::mutex dialled_mutex;

// The carrier family of an AT+FTM code.
int CarrierOf(int code) {
  if (code == 24 || code == 48)
    return ModemPair::kV27ter;
  if (code == 72 || code == 96)
    return ModemPair::kV29;
  if (code == 73 || code == 74 || code == 97 || code == 98 || (code >= 121 && code <= 146))
    return ModemPair::kV17;
  // Zero shares no bit with a mask, so bytes sent under an unlisted code are never garbled. For
  // code 96 the result is kV29 (2), which a mask of kV29 | kV17 (6) selects.
  return 0;
}

}  // namespace

// Static functions that spandsp can call as plain callbacks. The user_data pointer leads back to
// the pair and the side, and friendship gives access to the private members.
struct PairCallbacks {
  struct Context {
    ModemPair* pair;
    int side;
  };
  static Context contexts[64];

  static int AtTx(at_state_t*, void* user_data, const uint8_t* buf, size_t len) {
    auto* context = static_cast<Context*>(user_data);
    ModemPair::Side& side = context->pair->sides_[context->side];
    context->pair->FromModem(context->side, reinterpret_cast<const char*>(buf), len);
    size_t done = 0;
    // The terminal is non-blocking, so a slow reader is given up to 100 waits of 20 ms, about two
    // seconds. This runs on the serving thread, so both modems stand still meanwhile; stop_ cuts
    // the wait short so the destructor can join.
    for (int tries = 0; done < len && tries < 100 && !context->pair->stop_; ++tries) {
      ssize_t n = write(side.master, buf + done, len - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd ready{side.master, POLLOUT, 0};
        poll(&ready, 1, 20);
      } else {
        break;  // nobody has the port open: the bytes are lost, as on a cable
      }
    }
    // The full length is reported even if bytes were lost, so the modem carries on as if the cable
    // had taken them.
    return static_cast<int>(len);
  }

  static int ModemControl(t31_state_t*, void* user_data, int op, const char* num) {
    auto* context = static_cast<Context*>(user_data);
    context->pair->Control(context->side, op, num);
    return 0;
  }
};

PairCallbacks::Context PairCallbacks::contexts[64];

ModemPair::ModemPair(int ring_limit) : ring_limit_(ring_limit) {
  for (int side = 0; side < 2; ++side) {
    Side& s = sides_[side];
    s.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    s.path = ptsname(s.master);
    // Serve polls both ports in one loop, so a read on a silent port must return at once instead
    // of holding up the other modem.
    fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);
    NewModem(side);
  }
  // Started last, because Serve uses both modems and both terminals from its first pass.
  thread_ = std::thread([this] { Serve(); });
}

ModemPair::~ModemPair() {
  stop_ = true;
  // The thread must be gone before anything is freed, since it calls into both modems and they
  // call back into this object.
  thread_.join();
  for (Side& s : sides_) {
    // spandsp 0.0.6 frees the modem but not its receive queue.
    queue_state_t* rx_queue = s.t31->rx_queue;
    // The queue pointer was fetched beforehand because it lives in the struct released here.
    t31_free(s.t31);
    queue_free(rx_queue);
    close(s.master);
  }
}

// Serves both the constructor and a port that was closed. It resets the modem and the tracking of
// the host, but keeps the terminal, the fault settings and codes_sent, so a test's setup and
// record outlast a reconnect.
void ModemPair::NewModem(int side) {
  Side& s = sides_[side];
  if (s.t31 != nullptr) {
    queue_state_t* rx_queue = s.t31->rx_queue;
    t31_free(s.t31);
    queue_free(rx_queue);
  }
  // One context per modem made; a test makes few.
  static std::atomic<int> next{0};
  // The modem keeps this pointer for its whole life, hence static storage. The 65th modem of the
  // process gets slot 0 again, so the first one must be gone by then.
  PairCallbacks::Context* context = &PairCallbacks::contexts[next++ % 64];
  *context = {this, side};
  s.t31 = t31_init(nullptr, PairCallbacks::AtTx, context, PairCallbacks::ModemControl, context,
                   nullptr, nullptr);
  if (s.t31 == nullptr)
    throw std::runtime_error("t31_init failed");
  t31_set_transmit_on_idle(s.t31, 1);
  // Serve doesn't read a port while this is set, so a hold left by the old modem must not carry
  // over to the new one.
  s.cts_held = false;
  s.event = 0;
  s.host = Side::Host::kCommand;
  s.command.clear();
  s.dle = false;
}

// Replaces the earlier mask; 0 turns garbling off. It applies from the next bytes read, even in
// the middle of a page.
void ModemPair::GarbleFastCarriers(int from_side, int carriers) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  sides_[from_side].garbled = carriers;
}

std::vector<int> ModemPair::FastCarriersSent(int side) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  return sides_[side].codes_sent;
}

void ModemPair::AnswerAsNotFax(int side, NotFax kind) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  sides_[side].not_fax = true;
  sides_[side].not_fax_kind = kind;
}

// Counting starts afresh at each call of this method, and page 0 switches the fault off.
void ModemPair::DisconnectAtPage(int side, int page) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  sides_[side].disconnect_page = page;
  sides_[side].confirmations = 0;
}

// A state machine over single bytes, because a read can end anywhere in a command or a frame.
// Bytes are altered in place and their number never changes, so Serve can pass the same buffer on
// to the modem.
void ModemPair::FromHost(int side, char* data, int size) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  Side& s = sides_[side];
  for (int i = 0; i < size; ++i) {
    char& c = data[i];
    switch (s.host) {
      case Side::Host::kCommand:
      case Side::Host::kDataWait:
        if (c != '\r' && c != '\n') {
          if (s.command.size() < 64)
            s.command += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          break;
        }
        if (s.command.rfind("AT+FTM=", 0) == 0) {
          // "AT+FTM=96" gives 96, the text after the seven characters of the prefix.
          s.tx_code = atoi(s.command.c_str() + 7);
          s.host = Side::Host::kDataWait;  // data after CONNECT
        } else if (s.command == "AT+FTH=3") {
          s.host = Side::Host::kHdlc;
          s.frame_bytes = 0;
          s.dle = false;
        } else if (!s.command.empty()) {
          s.host = Side::Host::kCommand;
        }
        // For "AT+FTM=96" ended by CR LF, the CR sets kDataWait and the LF then meets an empty
        // command, which leaves that state alone.
        s.command.clear();
        break;
      case Side::Host::kData:
        // The byte after a DLE passes unaltered, so escapes and the end mark survive garbling and
        // the modem still sees where the data ends.
        if (s.dle) {
          s.dle = false;
          if (c == kEtx)
            s.host = Side::Host::kCommand;
        } else if (c == kDle) {
          s.dle = true;
        } else if (CarrierOf(s.tx_code) & s.garbled) {
          // A linear congruential generator in wrapping 32-bit arithmetic. The top byte is taken
          // because the low bits of such a generator repeat quickly.
          noise_ = noise_ * 1664525u + 1013904223u;
          c = static_cast<char>(noise_ >> 24);
          // A random DLE would start an escape the host never sent and could end the data early,
          // so it is replaced.
          if (c == kDle)
            c = 0x55;
        }
        break;
      case Side::Host::kHdlc:
        if (s.dle) {
          s.dle = false;
          if (c == kEtx) {
            // The final frame, or the end alone, ends the frames.
            if (s.frame_bytes == 0 || s.frame_final)
              s.host = Side::Host::kCommand;
            // After a frame that isn't final the state stays kHdlc and counting restarts for the
            // next frame.
            s.frame_bytes = 0;
            break;
          }
        } else if (c == kDle) {
          s.dle = true;
          break;
        }
        // Byte 0 is the address and byte 1 the control field, whose 0x10 bit marks the last frame:
        // 0x13 is final, 0x03 has more to follow.
        if (s.frame_bytes == 1)
          s.frame_final = (static_cast<uint8_t>(c) & 0x10) != 0;
        // Byte 2 names the frame. With disconnect_page 2, the first MCF raises the count to 1 and
        // passes, the second raises it to 2 and goes out as DCN. The modem computes the frame
        // check afterwards, so the changed frame is still valid.
        if (s.frame_bytes == 2 && static_cast<uint8_t>(c) == kMcf && s.disconnect_page > 0 &&
            ++s.confirmations == s.disconnect_page)
          c = static_cast<char>(kDcn);
        ++s.frame_bytes;
        break;
    }
  }
}

void ModemPair::FromModem(int side, const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  Side& s = sides_[side];
  // Replies matter only between AT+FTM and its outcome; CONNECT opens the data phase, a refusal
  // returns to commands.
  if (s.host != Side::Host::kDataWait)
    return;
  const std::string text(data, size);
  if (text.find("CONNECT") != std::string::npos) {
    s.host = Side::Host::kData;
    s.dle = false;
    // Recorded at CONNECT rather than at the command, so refused codes don't appear.
    s.codes_sent.push_back(s.tx_code);
  } else if (text.find("ERROR") != std::string::npos ||
             text.find("NO CARRIER") != std::string::npos || text.find("OK") != std::string::npos) {
    s.host = Side::Host::kCommand;
  }
}

bool ModemPair::NotFaxAt(int side) {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  return sides_[side].not_fax;
}

void ModemPair::NotFaxAudio(int side, int16_t* audio) {
  NotFax kind;
  {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    kind = sides_[side].not_fax_kind;
  }
  if (kind == NotFax::kSilence) {
    std::memset(audio, 0, sizeof(int16_t) * kBlock);
    return;
  }
  // Speech, roughly: a few low tones in syllables, no fax tone among them.
  for (int i = 0; i < kBlock; ++i, ++not_fax_samples_) {
    const double t = static_cast<double>(not_fax_samples_) / 8000;
    // Of every 2400 samples the first 1600 sound and 800 are silent. The sample count runs on
    // across blocks, so the tones join without a jump.
    const bool voiced = std::fmod(t, 0.3) < 0.2;
    audio[i] = voiced ? static_cast<int16_t>(2500 * (std::sin(2 * M_PI * 310 * t) +
                                                     std::sin(2 * M_PI * 470 * t) +
                                                     0.5 * std::sin(2 * M_PI * 720 * t)))
                      : 0;
  }
}

std::string ModemPair::Dialled() {
  std::lock_guard<std::mutex> lock(dialled_mutex);
  return dialled_;
}

// Runs inside a call into the modem, so events are only noted in Side::event; Serve delivers them
// once that call has returned.
void ModemPair::Control(int side, int op, const char* num) {
  const int other = 1 - side;
  switch (op) {
    case AT_MODEM_CONTROL_CALL: {
      std::lock_guard<std::mutex> lock(dialled_mutex);
      dialled_ = num != nullptr ? num : "";
    }
      if (state_ != State::kIdle) {
        sides_[side].event = AT_CALL_EVENT_BUSY;
      } else {
        state_ = State::kRinging;
        caller_ = side;
        rings_ = 0;
        // Zero makes the first ring due at the next check in Serve instead of two seconds later.
        ring_timer_ = 0;
      }
      break;
    case AT_MODEM_CONTROL_ANSWER:
      if (state_ == State::kRinging && side != caller_) {
        state_ = State::kConnected;
        ++calls_;
        sides_[side].event = AT_CALL_EVENT_ANSWERED;
        sides_[other].event = AT_CALL_EVENT_CONNECTED;
      }
      break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
      if (state_ == State::kConnected || (state_ == State::kRinging && side == caller_))
        HangUp(side);
      break;
    case AT_MODEM_CONTROL_CTS:
      // Flow control: stop taking data from the host while the modem's
      // buffer is full, as a real modem drops CTS.
      sides_[side].cts_held = num == nullptr;
      break;
    default:
      break;
  }
}

void ModemPair::HangUp(int from_side) {
  const int other = 1 - from_side;
  // Must be decided before state_ goes idle. A side that was only ringing gets no hang-up event,
  // as it was never in the call; its ringing just stops.
  if (state_ == State::kConnected || (state_ == State::kRinging && from_side == caller_))
    sides_[other].event = state_ == State::kConnected ? AT_CALL_EVENT_HANGUP : 0;
  state_ = State::kIdle;
  caller_ = -1;
}

void ModemPair::Serve() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  int16_t audio[2][kBlock];
  while (!stop_) {
    for (int side = 0; side < 2; ++side) {
      Side& s = sides_[side];
      // What the host wrote, unless flow control holds it back.
      for (int chunk = 0; chunk < 8 && !s.cts_held; ++chunk) {
        // At most 8 chunks of 128 bytes, 1024 per side and pass. The hold is tested again before
        // each chunk, since taking one in can fill the modem's buffer.
        char buffer[128];
        ssize_t n = read(s.master, buffer, sizeof buffer);
        if (n > 0) {
          s.open = true;
          FromHost(side, buffer, static_cast<int>(n));
          t31_at_rx(s.t31, buffer, static_cast<int>(n));
          continue;
        }
        // On Linux, reading the master fails with EIO once the last program has closed the other
        // end. The open flag makes this count once per closing, not on each pass.
        if (n < 0 && errno == EIO && s.open) {
          // The program closed the port: DTR drops, the modem goes on hook
          // and starts afresh.
          s.open = false;
          if (state_ == State::kConnected || (state_ == State::kRinging && side == caller_))
            HangUp(side);
          NewModem(side);
        }
        break;
      }
    }
    if (state_ == State::kRinging && --ring_timer_ <= 0) {
      ring_timer_ = kRingInterval;
      // With a limit of 10, rings go out at 0, 2, up to 18 seconds, and the check at 20 seconds
      // gives up.
      if (rings_++ >= ring_limit_) {
        sides_[caller_].event = AT_CALL_EVENT_NO_ANSWER;
        state_ = State::kIdle;
        caller_ = -1;
      } else if (NotFaxAt(1 - caller_)) {
        state_ = State::kConnected;
        ++calls_;
        sides_[caller_].event = AT_CALL_EVENT_CONNECTED;
      } else {
        t31_call_event(sides_[1 - caller_].t31, AT_CALL_EVENT_ALERTING);
      }
    }
    for (Side& s : sides_) {
      if (s.event != 0) {
        int event = s.event;
        // Cleared before delivery, so an event that the modem's reaction sets for this side is
        // kept for the next pass.
        s.event = 0;
        t31_call_event(s.t31, event);
      }
    }
    for (int side = 0; side < 2; ++side) {
      int produced = t31_tx(sides_[side].t31, audio[side], kBlock);
      if (produced < kBlock)
        std::memset(audio[side] + produced, 0, sizeof(int16_t) * (kBlock - produced));
      // Outside a call the line is dead: what the modems produce is blanked so that neither hears
      // the other.
      if (state_ != State::kConnected)
        std::memset(audio[side], 0, sizeof audio[side]);
      else if (NotFaxAt(side))
        NotFaxAudio(side, audio[side]);
    }
    // Both blocks were made before either is delivered, so the two directions have the same delay.
    t31_rx(sides_[0].t31, audio[1], kBlock);
    t31_rx(sides_[1].t31, audio[0], kBlock);

    // The deadline advances by fixed steps rather than from the time of waking, so small delays in
    // sleeping don't add up.
    next += std::chrono::milliseconds(20);
    auto now = Clock::now();
    // A short lag is made up by passes that don't sleep; beyond 200 ms, ten blocks, the backlog is
    // dropped instead of played in a rush.
    if (next < now - std::chrono::milliseconds(200))
      next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace telquin::test
