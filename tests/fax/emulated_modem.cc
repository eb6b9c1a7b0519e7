/*
 * Serves a modem emulator on a pseudo-terminal, so that a host program can open its path and drive
 * it with AT commands. One thread, Serve, carries host bytes into spandsp's T.31 state and swaps
 * audio blocks between that modem and a fax terminal created when a dial is to be answered.
 * spandsp reports back through callbacks inside those calls. Test threads read results through
 * atomics or under mutex_. The constructor starts the thread last and the destructor joins it
 * first, so the spandsp states need no lock of their own.
 */
#include "emulated_modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
// Must precede spandsp.h: defining it, whatever the value, exposes the structure whose rx_queue
// the destructor reads.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace telquin::test {

struct ModemCallbacks {
  // The master is non-blocking, so a full terminal buffer is waited out in 20 ms polls. The stop_
  // test lets the destructor's join finish even when the host reads nothing. The full length is
  // reported even if bytes were dropped.
  static int AtTx(at_state_t*, void* user_data, const uint8_t* buf, size_t len) {
    auto* modem = static_cast<EmulatedModem*>(user_data);
    size_t done = 0;
    while (done < len && !modem->stop_) {
      ssize_t n = write(modem->master_, buf + done, len - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd ready{modem->master_, POLLOUT, 0};
        poll(&ready, 1, 20);
      } else {
        break;
      }
    }
    return static_cast<int>(len);
  }

  static int ModemControl(t31_state_t*, void* user_data, int op, const char* num) {
    auto* modem = static_cast<EmulatedModem*>(user_data);
    switch (op) {
      case AT_MODEM_CONTROL_CALL: {
        // This runs inside t31_at_rx, so Serve must have released mutex_ before that call; the
        // mutex is not recursive.
        std::lock_guard<std::mutex> lock(modem->mutex_);
        modem->dialled_ = num != nullptr ? num : "";
        modem->dial_seen_ = true;
        // The result is only noted here; Serve passes it to t31_call_event after the AT parser has
        // returned.
        switch (modem->dial_) {
          case EmulatedModem::Dial::kFaxAnswers:
            modem->pending_event_ = AT_CALL_EVENT_CONNECTED;
            break;
          case EmulatedModem::Dial::kBusy:
            modem->pending_event_ = AT_CALL_EVENT_BUSY;
            break;
          case EmulatedModem::Dial::kNoCarrier:
            // Answered by no fax machine: the modem hears nothing and gives
            // up after its S7 seconds.
            modem->pending_event_ = AT_CALL_EVENT_CONNECTED;
            break;
        }
        break;
      }
      case AT_MODEM_CONTROL_HANGUP:
      case AT_MODEM_CONTROL_ONHOOK:
        // Going on hook before a dial, as a reset may cause, does not count as hanging up.
        if (modem->dial_seen_)
          modem->hung_up_ = true;
        break;
      case AT_MODEM_CONTROL_CTS:
        // Flow control: stop taking data from the host while the modem's
        // buffer is full, as a real modem drops CTS.
        modem->cts_held_ = num == nullptr;
        break;
      default:
        break;
    }
    return 0;
  }

  static void FarEndPhaseE(t30_state_t* t30, void* user_data, int completion_code) {
    auto* modem = static_cast<EmulatedModem*>(user_data);
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    // Stored before the completion code, so a test that sees a code of 0 or more also reads the
    // final page count.
    modem->far_end_pages_ = stats.pages_rx;
    modem->far_end_completion_ = completion_code;
  }
};

EmulatedModem::EmulatedModem(Dial dial, std::string rx_image)
    : dial_(dial), rx_image_(std::move(rx_image)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("no pseudo-terminal");
  path_ = ptsname(master_);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Kept open so the master never sees a hang-up between the host's opens.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
  t31_ = t31_init(nullptr, ModemCallbacks::AtTx, this, ModemCallbacks::ModemControl, this, nullptr,
                  nullptr);
  if (t31_ == nullptr)
    throw std::runtime_error("t31_init failed");
  t31_set_transmit_on_idle(t31_, 1);
  // Comes last because Serve uses master_ and t31_ at once.
  thread_ = std::thread([this] { Serve(); });
}

EmulatedModem::~EmulatedModem() {
  stop_ = true;
  thread_.join();
  if (far_end_ != nullptr)
    fax_free(far_end_);
  // spandsp 0.0.6 frees the modem but not its receive queue.
  queue_state_t* rx_queue = t31_->rx_queue;
  t31_free(t31_);
  queue_free(rx_queue);
  close(slave_);
  close(master_);
}

std::string EmulatedModem::Dialled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialled_;
}

std::string EmulatedModem::TextBeforeDial() {
  std::lock_guard<std::mutex> lock(mutex_);
  return before_dial_;
}

void EmulatedModem::StartFarEnd() {
  // The 0 makes this terminal the answering side of the call.
  far_end_ = fax_init(nullptr, 0);
  fax_set_transmit_on_idle(far_end_, 1);
  t30_state_t* t30 = fax_get_t30_state(far_end_);
  t30_set_tx_ident(t30, "EMULATED FAR END");
  if (getenv("TELQUIN_FAX_TRACE") != nullptr) {
    span_log_set_level(t30_get_logging_state(t30), SPAN_LOG_SHOW_TAG | SPAN_LOG_SHOW_SEVERITY |
                                                       SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
    span_log_set_tag(t30_get_logging_state(t30), "FAR END");
    span_log_set_level(fax_get_logging_state(far_end_), SPAN_LOG_SHOW_TAG | SPAN_LOG_SHOW_SEVERITY |
                                                            SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
    span_log_set_tag(fax_get_logging_state(far_end_), "FAR END");
  }
  t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
  t30_set_ecm_capability(t30, 1);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  // The -1 sets no last page, so the whole call is stored.
  t30_set_rx_file(t30, rx_image_.c_str(), -1);
  t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  t30_set_phase_e_handler(t30, ModemCallbacks::FarEndPhaseE, this);
}

void EmulatedModem::Serve() {
  using Clock = std::chrono::steady_clock;
  // 160 samples at 8000 per second are 20 ms, the step by which the clock below advances.
  constexpr int kBlock = 160;
  auto next = Clock::now();
  while (!stop_) {
    // What the host wrote, unless flow control holds it back.
    for (int chunk = 0; chunk < 8 && !cts_held_; ++chunk) {
      char buffer[128];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the modem parses the chunk, so the text includes the dial command
        // itself.
        if (!dial_seen_ && before_dial_.size() < 4096)
          before_dial_.append(buffer, static_cast<size_t>(n));
      }
      t31_at_rx(t31_, buffer, static_cast<int>(n));
    }
    int event = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The swap also clears the pending event, so each is delivered once.
      std::swap(event, pending_event_);
    }
    // kNoCarrier also arrives here as connected, but gets no far end and hears the zeros written
    // below.
    if (event == AT_CALL_EVENT_CONNECTED && far_end_ == nullptr && dial_ == Dial::kFaxAnswers)
      StartFarEnd();
    if (event != 0)
      t31_call_event(t31_, event);

    int16_t to_line[kBlock];
    int16_t from_line[kBlock];
    int produced = t31_tx(t31_, to_line, kBlock);
    if (produced < kBlock)
      std::memset(to_line + produced, 0, sizeof(int16_t) * (kBlock - produced));
    if (far_end_ != nullptr && far_end_completion_ < 0) {
      fax_rx(far_end_, to_line, kBlock);
      produced = fax_tx(far_end_, from_line, kBlock);
      if (produced < kBlock)
        std::memset(from_line + produced, 0, sizeof(int16_t) * (kBlock - produced));
    } else {
      std::memset(from_line, 0, sizeof from_line);
    }
    t31_rx(t31_, from_line, kBlock);

    // Real time: the host's T.30 timers run on the wall clock.
    next += std::chrono::milliseconds(20);
    auto now = Clock::now();
    // A short delay is caught up: 100 ms late, about five blocks run without sleeping. Beyond 200
    // ms the schedule restarts from now instead of sending a long burst.
    if (next < now - std::chrono::milliseconds(200))
      next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace telquin::test
