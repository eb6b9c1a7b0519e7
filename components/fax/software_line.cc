/*
 * Plays a whole fax call inside the process: two spandsp terminals, one sending tx_file and one
 * receiving into rx_image, exchange 20 ms audio blocks through memory. RunSoftwareLineCall sets up
 * both ends and passes blocks each way until the caller ends, the time limit is reached or a stop
 * is asked for. The spandsp callbacks only record state in their Terminal; the loop reads those
 * flags and acts on them. Afterwards both ends are closed, and their statistics become the
 * sender's outcome and, if a page came in, a received fax.
 */
#include "software_line.h"

#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "fax_image.h"

namespace telquin::fax {
namespace {

constexpr int kSampleRate = 8000;
constexpr int kBlock = 160;  // 20 ms of audio
// A stop is looked for once a second of line time (about a millisecond).
constexpr const char* kFarEndIdent = "TELQUIN SOFTLINE";

// One end of the call. spandsp holds its address as callback data, so a Terminal must not be moved
// or copied after SetUp; the destructor also copes with a fax that was never created.
struct Terminal {
  fax_state_t* fax = nullptr;
  t30_state_t* t30 = nullptr;
  bool ended = false;
  int completion = -1;
  t30_stats_t stats{};
  std::string remote_ident;
  // Negative means never hang up; 0 hangs up at the first phase D report.
  int hangup_after_pages = -1;
  bool hung_up = false;
  bool heard_far_end = false;  // a T.30 frame of the far end came in

  ~Terminal() {
    if (fax != nullptr)
      fax_free(fax);
  }
};

void PhaseE(t30_state_t* t30, void* user_data, int completion_code) {
  auto* terminal = static_cast<Terminal*>(user_data);
  terminal->ended = true;
  terminal->completion = completion_code;
  t30_get_transfer_statistics(t30, &terminal->stats);
  const char* ident = t30_get_rx_ident(t30);
  terminal->remote_ident = ident != nullptr ? ident : "";
}

int PhaseB(t30_state_t*, void* user_data, int) {
  static_cast<Terminal*>(user_data)->heard_far_end = true;
  return T30_ERR_OK;
}

int PhaseD(t30_state_t* t30, void* user_data, int) {
  auto* terminal = static_cast<Terminal*>(user_data);
  if (terminal->hangup_after_pages >= 0) {
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    // Only sets a flag; ending the T.30 session is left to the audio loop, outside spandsp's
    // callback.
    if (stats.pages_rx >= terminal->hangup_after_pages)
      terminal->hung_up = true;
  }
  return T30_ERR_OK;
}

void SetUp(Terminal& terminal, bool calling, const std::string& ident) {
  terminal.fax = fax_init(nullptr, calling ? 1 : 0);
  if (terminal.fax == nullptr)
    throw AppError(kFaxDeviceError, "software line: out of memory");
  fax_set_transmit_on_idle(terminal.fax, 1);
  terminal.t30 = fax_get_t30_state(terminal.fax);
  t30_set_tx_ident(terminal.t30, ident.c_str());
  t30_set_supported_modems(terminal.t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
  // T.6 compression, offered below, is used in T.30 only together with error correction.
  t30_set_ecm_capability(terminal.t30, 1);
  t30_set_supported_compressions(terminal.t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                                   T30_SUPPORT_T4_2D_COMPRESSION |
                                                   T30_SUPPORT_T6_COMPRESSION);
  t30_set_phase_e_handler(terminal.t30, PhaseE, &terminal);
}

std::string ResolutionText(int y_resolution) {
  // spandsp gives lines per metre: about 3850 is standard, 7700 fine and 15400 superfine, so each
  // limit sits below the nominal value. Zero, when nothing was negotiated, gives an empty text.
  if (y_resolution >= 15000)
    return "Superfine";
  if (y_resolution >= 7000)
    return "Fine";
  if (y_resolution > 0)
    return "Standard";
  return "";
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

LineOptions ParseLineOptions(const std::string& options) {
  LineOptions parsed;
  std::istringstream items(options);
  // An option given twice takes its last value, and blank items, as in "noanswer;;pace=4", are
  // skipped.
  for (std::string item; std::getline(items, item, ';');) {
    item = Trim(item);
    if (item.empty())
      continue;
    if (item == "noanswer") {
      parsed.answer = false;
    } else if (item.rfind("hangup=", 0) == 0) {
      std::string number = item.substr(7);
      // At most four digits keeps stoi within range; hangup=0 is allowed, whereas pace=0 is
      // refused below.
      if (number.empty() || number.size() > 4 ||
          number.find_first_not_of("0123456789") != std::string::npos)
        throw AppError(kInvalidProcedureCall,
                       "software line option \"" + item + "\": a page count is needed");
      parsed.hangup_after_pages = std::stoi(number);
    } else if (item.rfind("pace=", 0) == 0) {
      std::string number = item.substr(5);
      if (number.empty() || number.size() > 4 ||
          number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) < 1)
        throw AppError(kInvalidProcedureCall, "software line option \"" + item +
                                                  "\": a speed-up from 1 to 9999 is needed");
      parsed.pace = std::stoi(number);
    } else {
      throw AppError(
          kInvalidProcedureCall,
          "software line option \"" + item + "\" is unknown (known: noanswer, hangup=N, pace=N)");
    }
  }
  return parsed;
}

CallResult RunSoftwareLineCall(const std::string& tx_file, const std::string& station_id,
                               const std::string& rx_image, const LineOptions& options,
                               const CallBounds& bounds) {
  // A call that has not ended after this much line time never will.
  const double limit_seconds =
      bounds.line_seconds > 0 ? bounds.line_seconds : CallLineLimit(tx_file);
  const auto max_samples = static_cast<long>(limit_seconds * kSampleRate);
  Terminal caller, answerer;
  SetUp(caller, true, station_id.substr(0, 20));
  t30_set_phase_b_handler(caller.t30, PhaseB, &caller);
  t30_set_tx_file(caller.t30, tx_file.c_str(), -1, -1);
  SetUp(answerer, false, kFarEndIdent);
  t30_set_rx_file(answerer.t30, rx_image.c_str(), -1);
  // Sets how the received image is stored, whatever compression the two ends agree on for the
  // line.
  t30_set_rx_encoding(answerer.t30, T4_COMPRESSION_ITU_T6);
  answerer.hangup_after_pages = options.hangup_after_pages;
  t30_set_phase_d_handler(answerer.t30, PhaseD, &answerer);

  int16_t to_answerer[kBlock];
  int16_t to_caller[kBlock];
  long samples = 0;
  // The far end's line is live while it answers and has not hung up.
  auto far_end_live = [&] { return options.answer && !answerer.hung_up && !answerer.ended; };
  bool far_end_closed = false;
  bool stopped = false;
  bool not_reached = false;
  const auto started = std::chrono::steady_clock::now();
  while (!caller.ended && samples < max_samples) {
    // samples grows by 160, so it meets a multiple of 800 at every fifth block, each 100 ms of
    // line time, and also before the first block.
    if (bounds.stop != nullptr && samples % (kSampleRate / 10) == 0) {
      const CallStop stop = bounds.stop->load();
      // A drain lets a call run on once the far end was heard; a cut ends it at any point.
      if (stop == CallStop::kCut || (stop == CallStop::kDrain && !caller.heard_far_end)) {
        // Hanging up mid-call: the far end keeps what it has.
        t30_terminate(caller.t30);
        stopped = true;
        not_reached = !caller.heard_far_end;
        break;
      }
    }
    // The wake-up time is counted from the start, so oversleeping does not add up: with pace 10,
    // sample 8000 is due 100 ms in. Without a pace the call runs as fast as the processor allows.
    if (options.pace > 0 && samples % (kSampleRate / 10) == 0)
      std::this_thread::sleep_until(
          started + std::chrono::microseconds(samples * 1000000L / kSampleRate / options.pace));
    int produced = fax_tx(caller.fax, to_answerer, kBlock);
    // The rest of the buffer still holds older samples, which the other end would take for signal,
    // so it is silenced.
    if (produced < kBlock)
      std::memset(to_answerer + produced, 0, sizeof(int16_t) * (kBlock - produced));
    if (far_end_live()) {
      fax_rx(answerer.fax, to_answerer, kBlock);
      produced = fax_tx(answerer.fax, to_caller, kBlock);
      if (produced < kBlock)
        std::memset(to_caller + produced, 0, sizeof(int16_t) * (kBlock - produced));
    } else {
      // A far end that is gone sounds like silence; the caller goes on until its own T.30 timers
      // give up or the limit is reached.
      std::memset(to_caller, 0, sizeof to_caller);
      if (answerer.hung_up && !far_end_closed) {
        // Hanging up ends the far end's call: it closes what it received.
        t30_terminate(answerer.t30);
        far_end_closed = true;
      }
    }
    fax_rx(caller.fax, to_caller, kBlock);
    samples += kBlock;
  }
  // The far end sees the line go quiet after the sender's last frame.
  for (long extra = 0; options.answer && !answerer.ended && extra < 60L * kSampleRate;
       extra += kBlock) {
    // This silence, at most 60 seconds, is not added to samples, so the reported duration stays
    // that of the caller. The answerer's audio is fetched so that its sending side moves on, and
    // is then dropped.
    std::memset(to_answerer, 0, sizeof to_answerer);
    fax_rx(answerer.fax, to_answerer, kBlock);
    fax_tx(answerer.fax, to_caller, kBlock);
  }
  if (options.answer && !answerer.ended)
    t30_terminate(answerer.t30);
  if (!caller.ended) {
    t30_terminate(caller.t30);
    // t30_terminate may already have led to PhaseE; where it did, that code stands unless the call
    // was stopped.
    if (!caller.ended) {
      caller.ended = true;
      caller.completion = T30_ERR_CALLDROPPED;
    }
  }

  // Hanging up may end a terminal without its phase E report.
  t30_get_transfer_statistics(caller.t30, &caller.stats);
  t30_get_transfer_statistics(answerer.t30, &answerer.stats);
  // Overwritten only with a real ident, so one saved by PhaseE survives.
  if (const char* ident = t30_get_rx_ident(answerer.t30); ident != nullptr)
    answerer.remote_ident = ident;

  CallResult result;
  result.line_seconds = static_cast<double>(samples) / kSampleRate;
  SendOutcome& out = result.outcome;
  // A stopped call reports as dropped, whatever code the terminate left, so it cannot count as
  // sent.
  if (stopped)
    caller.completion = T30_ERR_CALLDROPPED;
  out.success = caller.completion == T30_ERR_OK;
  out.hangup_code = caller.completion;
  out.pages_sent = caller.stats.pages_tx;
  out.speed = caller.stats.bit_rate;
  out.resolution = ResolutionText(caller.stats.y_resolution);
  out.duration = static_cast<int>(std::lround(result.line_seconds));
  out.remote_id = caller.remote_ident;
  out.port = kSoftwareLineName;
  const char* text = t30_completion_code_to_str(caller.completion);
  out.status = out.success ? "Sent " + std::to_string(out.pages_sent) + " page(s)"
                           : std::string("Failed: ") + (text != nullptr ? text : "unknown error") +
                                 " (code " + std::to_string(caller.completion) + ")";
  if (stopped) {
    out.success = false;
    out.not_reached = not_reached;
    out.status = not_reached
                     ? "Failed: the call was given up before the far end answered, because the "
                       "fax server stopped"
                     : "Failed: the call was cut short because the fax server stopped";
  }

  // Judged by pages, not by the completion code: a broken call that got one page through still
  // gives a received fax, marked as partial.
  if (options.answer && answerer.stats.pages_rx > 0) {
    ReceivedFax received;
    received.remote_id = answerer.remote_ident;
    received.pages = answerer.stats.pages_rx;
    received.speed = answerer.stats.bit_rate;
    received.resolution = ResolutionText(answerer.stats.y_resolution);
    received.duration = out.duration;
    received.hangup_code = answerer.completion;
    received.port = kSoftwareLineName;
    received.image = rx_image;
    const char* rx_text = t30_completion_code_to_str(answerer.completion);
    received.status = answerer.completion == T30_ERR_OK
                          ? "Received"
                          : std::string("Received in part: ") + (rx_text ? rx_text : "");
    result.received = received;
  } else {
    // With no page received, the result does not refer to the image, so the file is removed.
    unlink(rx_image.c_str());
  }
  return result;
}

}  // namespace telquin::fax
