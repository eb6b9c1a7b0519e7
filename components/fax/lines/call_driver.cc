/*
 * Drives one fax call over a line, from dialling or answering to a finished report. A start method
 * fixes the limits and gets the T.30 engine from the line, Step is repeated until it returns
 * false, and the matching finish method ends T.30, hangs up and turns the engine's statistics into
 * the result. All of them work on one State, which spandsp's phase handlers also write to. The
 * samples moved so far are the clock for time limits, stop checks and durations.
 */
#include "lines/call_driver.h"

#include <fcntl.h>
#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fax_image.h"
#include "lines/audio_line.h"

namespace telquin::fax::lines {

// Configure hands the line's modem bits to spandsp unconverted, so both sets of values must stay
// equal.
static_assert(kModemV27ter == T30_SUPPORT_V27TER && kModemV29 == T30_SUPPORT_V29 &&
              kModemV17 == T30_SUPPORT_V17);

namespace {

// A stop is looked for every tenth of a second of line time.
constexpr int kStopCheckSamples = kSampleRate / 10;
// The longest a reception may take when nothing else bounds it.
constexpr double kReceiveLimitSeconds = 3 * 3600;
constexpr const char* kCutShortText = "the call was cut short because the fax server stopped";
constexpr const char* kNotReachedText =
    "the call was given up before the far end answered, because the fax server stopped";

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string CompressionText(int encoding) {
  switch (encoding) {
    case T4_COMPRESSION_ITU_T4_1D:
      return "MH";
    case T4_COMPRESSION_ITU_T4_2D:
      return "MR";
    case T4_COMPRESSION_ITU_T6:
      return "MMR";
    default:
      return "";
  }
}

// T.30's text, or ours where its own does not name what happened on the
// line in words an office understands.
std::string CompletionText(int code, bool sending) {
  switch (code) {
    case T30_ERR_T0_EXPIRED:
    case T30_ERR_T1_EXPIRED:
      // A modem cannot tell a call nobody takes from one a person takes.
      return sending ? "no fax machine answered: no fax signal came from the far end (a person "
                       "or another device may have answered)"
                     : "the caller is not a fax machine: no fax signal came";
    case T30_ERR_CANNOT_TRAIN:
      return "the line is too poor for fax: training failed at every speed both ends offer, "
             "down to the slowest";
    case T30_ERR_TX_BADPG:
      return "the far end disconnected (DCN) after a page instead of confirming it";
    case T30_ERR_TX_GOTDCN:
      return "the far end disconnected (DCN) before the fax began";
    default:
      break;
  }
  const char* text = t30_completion_code_to_str(code);
  return text != nullptr ? text : "unknown error";
}

}  // namespace

// Takes spandsp's vertical resolution in pixels per metre: 3850 gives Standard, 7700 Fine and
// 15400 Superfine. The thresholds lie a little below the nominal values, so slightly lower ones
// still fall in the same class. Zero, as when nothing was transferred, gives an empty text.
std::string ResolutionText(int y_resolution) {
  if (y_resolution >= 15000)
    return "Superfine";
  if (y_resolution >= 7000)
    return "Fine";
  if (y_resolution > 0)
    return "Standard";
  return "";
}

// Shared by the driver and the phase handlers, which get its address as user data; it must
// therefore not move while an engine armed with it can still call back.
struct CallDriver::State {
  Line& line;
  t30_state_t* t30 = nullptr;
  bool sending = false;
  CallBounds bounds;
  std::string tx_file;
  std::string station_id;
  std::string rx_image;
  std::string rx_part;  // where the pages are written until the call is over
  // Negative means no page limit; 0 would end the call at the first phase D, whatever had arrived.
  int hangup_after_pages = -1;

  bool started = false;
  bool ended = false;      // T.30 or the line ended the call
  // Stays -1 until T.30 reports its end; EndCall goes by that to decide whether the engine still
  // has to be terminated.
  int completion = -1;     // T.30 completion code
  std::string failure;     // a failure outside T.30, without "Failed: "
  bool cut_short = false;  // a stop cut the call
  bool drained = false;    // a drain hung up before the far end answered
  bool reached = false;    // T.30 exchanged its first frames
  int64_t samples = 0;     // line time
  // The value of `samples` when the line was first seen connected; while it is -1 the reported
  // duration is 0.
  int64_t connected_at = -1;
  int64_t next_stop_check = 0;
  int64_t max_samples = 0;
  // Set by EndCall; keeps the destructor or a second finish call from ending the call again.
  bool finished = false;

  explicit State(Line& l) : line(l) {}
};

namespace {

// Once this has run, a drain no longer stops the call in Step; only a cut does.
int PhaseB(t30_state_t*, void* user_data, int) {
  static_cast<CallDriver::State*>(user_data)->reached = true;
  return T30_ERR_OK;
}

// Applies the page limit of a reception: with a limit of 2, the call goes on after page 1 and ends
// when the count reaches 2. It returns OK either way, so T.30 is not stopped here; the `ended`
// flag stops Step, and EndCall terminates the engine afterwards.
int PhaseD(t30_state_t* t30, void* user_data, int) {
  auto* state = static_cast<CallDriver::State*>(user_data);
  if (state->hangup_after_pages >= 0) {
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    if (stats.pages_rx >= state->hangup_after_pages) {
      // Hanging up ends this terminal's call: it closes what it received.
      state->failure = "the line hung up after " + std::to_string(stats.pages_rx) + " page(s)";
      state->ended = true;
    }
  }
  return T30_ERR_OK;
}

// Leaves `failure` empty, so the finish methods take their status text from the completion code.
void PhaseE(t30_state_t*, void* user_data, int completion_code) {
  auto* state = static_cast<CallDriver::State*>(user_data);
  state->ended = true;
  state->completion = completion_code;
}

}  // namespace

CallDriver::CallDriver(Line& line) : state_(std::make_unique<State>(line)) {}

// A call that was started but not finished is still ended here, which hangs up the line and, for a
// reception, publishes the pages that arrived or removes the part file. The report is dropped.
CallDriver::~CallDriver() {
  if (state_->started && !state_->finished) {
    if (state_->sending)
      FinishSend();
    else
      FinishReceive();
  }
}

namespace {

// What every call sets up the same way, from what the line offers.
void Configure(t30_state_t* t30, const LineOffer& offer, const std::string& station_id) {
  if (getenv("TELQUIN_FAX_TRACE") != nullptr)
    span_log_set_level(t30_get_logging_state(t30),
                       SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
  // A T.30 identification holds at most 20 characters, so a longer one is cut.
  t30_set_tx_ident(t30, station_id.substr(0, 20).c_str());
  t30_set_supported_modems(t30, offer.modems);
  t30_set_ecm_capability(t30, offer.ecm ? 1 : 0);
  // T.6 needs error correction; 2D goes either way.
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          (offer.mr ? T30_SUPPORT_T4_2D_COMPRESSION : 0) |
                                          (offer.ecm ? T30_SUPPORT_T6_COMPRESSION : 0));
}

// Sets up the call's engine for its direction: the first one, and one a
// line that changed its medium gives later.
void Arm(CallDriver::State& s) {
  Configure(s.t30, s.line.offer(), s.station_id);
  t30_set_phase_b_handler(s.t30, PhaseB, &s);
  t30_set_phase_e_handler(s.t30, PhaseE, &s);
  if (s.sending) {
    // The two -1 values set no first or last page, so the whole file is sent.
    t30_set_tx_file(s.t30, s.tx_file.c_str(), -1, -1);
  } else {
    t30_set_phase_d_handler(s.t30, PhaseD, &s);
    t30_set_rx_file(s.t30, s.rx_part.c_str(), -1);
    // Concerns the stored file only: pages are written as T.6 whatever compression the line used.
    t30_set_rx_encoding(s.t30, T4_COMPRESSION_ITU_T6);
  }
}

}  // namespace

bool CallDriver::StartSend(const SendRequest& request) {
  State& s = *state_;
  s.sending = true;
  // Set before dialling, so a driver whose dial failed is still finished, and its line hung up, by
  // the destructor.
  s.started = true;
  s.bounds = request.bounds;
  s.tx_file = request.tx_file;
  // A limit of zero or less in the request means the limit is derived from the file to be sent.
  const double limit = request.bounds.line_seconds > 0 ? request.bounds.line_seconds
                                                       : CallLineLimit(request.tx_file);
  // Limits are kept in samples: 300 seconds become 2,400,000.
  s.max_samples = static_cast<int64_t>(limit * kSampleRate);
  s.t30 = s.line.Dial(request.number);
  if (s.t30 == nullptr) {
    s.ended = true;
    s.failure = s.line.failure().text.empty() ? "the line could not dial" : s.line.failure().text;
    return false;
  }
  s.station_id = request.station_id;
  // Must follow Dial, since the engine to configure comes from the line.
  Arm(s);
  return true;
}

// Pages are collected under a ".part" name, and the final name is used only when FinishReceive
// publishes them, so an image under its final name is not one still being written.
bool CallDriver::StartReceive(const ReceiveRequest& request) {
  State& s = *state_;
  s.sending = false;
  s.started = true;
  s.bounds = request.bounds;
  s.rx_image = request.rx_image;
  s.rx_part = request.rx_image + ".part";
  s.hangup_after_pages = request.hangup_after_pages;
  const double limit =
      request.bounds.line_seconds > 0 ? request.bounds.line_seconds : kReceiveLimitSeconds;
  s.max_samples = static_cast<int64_t>(limit * kSampleRate);
  s.t30 = s.line.Answer();
  if (s.t30 == nullptr) {
    s.ended = true;
    s.failure = s.line.failure().text.empty() ? "the line could not answer" : s.line.failure().text;
    return false;
  }
  s.station_id = request.station_id;
  Arm(s);
  return true;
}

// Moves the call on by one pump and returns false once it is over, with the cause in `failure` or,
// where T.30 ended by itself, in `completion`. The finish method must still be called after that.
bool CallDriver::Step(int wait_ms) {
  State& s = *state_;
  if (s.ended || !s.started)
    return false;
  // The first check comes before any audio is moved; later ones are at least 800 samples apart.
  if (s.bounds.stop && s.samples >= s.next_stop_check) {
    s.next_stop_check = s.samples + kStopCheckSamples;
    const CallStop stop = s.bounds.stop();
    // Before a fax terminal answered nothing can have arrived: any stop
    // hangs up. After, only a cut does.
    if (stop == CallStop::kCut || (stop == CallStop::kDrain && !s.reached)) {
      // A cut that comes before a terminal answered also counts as drained, so the fax is reported
      // as not reached rather than cut short.
      s.drained = !s.reached;
      s.cut_short = !s.drained;
      s.failure = s.drained ? kNotReachedText : kCutShortText;
      s.ended = true;
      return false;
    }
  }
  s.samples += s.line.Pump(wait_ms);
  // A new engine has none of this call's settings, file or handlers. From here on the statistics
  // and the far end's identity are read from it as well.
  if (t30_state_t* replaced = s.line.TakeReplacedEngine()) {
    s.t30 = replaced;
    Arm(s);
  }
  // Read after the pump, so the block in which the connection was first seen is not part of the
  // duration.
  if (s.connected_at < 0 && s.line.state() == LinkState::kConnected)
    s.connected_at = s.samples;
  // T.30's own end is looked at before the line's state and the time limit, so a call that
  // completed in this pump does not get a failure text because the line closed with it.
  if (s.ended)
    return false;
  if (s.line.state() == LinkState::kEnded) {
    s.failure = s.line.failure().text.empty() ? "the line went dead" : s.line.failure().text;
    s.ended = true;
    return false;
  }
  if (s.samples >= s.max_samples) {
    // Whole minutes from two minutes up: 90 reads as "90 seconds", 150 as "2 minutes".
    const int64_t seconds = s.max_samples / kSampleRate;
    s.failure = seconds >= 120 ? "the call took longer than " + std::to_string(seconds / 60) +
                                     " minutes, the most a fax of this size can need"
                               : "the call took longer than " + std::to_string(seconds) +
                                     " seconds, the most it was given";
    s.ended = true;
    return false;
  }
  return true;
}

// Only marks the call; the hang-up happens in the finish method. A call that had already ended
// keeps its own result.
void CallDriver::Abort() {
  State& s = *state_;
  if (!s.ended) {
    s.cut_short = true;
    s.failure = kCutShortText;
    s.ended = true;
  }
}

// Without an engine, before the start or after a failed one, the count is 0.
int CallDriver::PagesSoFar() const {
  if (state_->t30 == nullptr)
    return 0;
  t30_stats_t stats{};
  t30_get_transfer_statistics(state_->t30, &stats);
  return state_->sending ? stats.pages_tx : stats.pages_rx;
}

bool CallDriver::ended() const {
  return state_->ended;
}

namespace {

// Ends T.30 where the line or a stop ended the call, hangs up, and gives
// what T.30 counted.
t30_stats_t EndCall(CallDriver::State& s) {
  if (s.t30 != nullptr && s.completion < 0) {
    // Terminating may run PhaseE, which stores a code of its own; the dropped-call code is used
    // only where none came.
    t30_terminate(s.t30);
    if (s.completion < 0)
      s.completion = T30_ERR_CALLDROPPED;
  }
  // A failure noted by the driver must not go out with a hangup code that says the call went well.
  if (!s.failure.empty() && s.completion == T30_ERR_OK)
    s.completion = T30_ERR_CALLDROPPED;
  if (s.t30 == nullptr)
    s.completion = T30_ERR_CALLDROPPED;
  // The statistics and the far end's identity are read after this, so a line must keep its engine
  // alive past HangUp.
  s.line.HangUp();
  s.finished = true;
  t30_stats_t stats{};
  if (s.t30 != nullptr)
    t30_get_transfer_statistics(s.t30, &stats);
  return stats;
}

CallDetails Details(const CallDriver::State& s, const t30_stats_t& stats, int pages) {
  CallDetails details;
  details.ecm = stats.error_correcting_mode != 0;
  // The encoding says something about the fax only when a page was transferred.
  details.compression = pages > 0 ? CompressionText(stats.encoding) : "";
  details.line_seconds = static_cast<double>(s.samples) / kSampleRate;
  details.reached = s.reached;
  return details;
}

// Rounded to the nearest second: 84,000 samples since the connection are 10.5 seconds and give 11.
int Duration(const CallDriver::State& s) {
  if (s.connected_at < 0)
    return 0;
  return static_cast<int>(
      std::lround(static_cast<double>(s.samples - s.connected_at) / kSampleRate));
}

}  // namespace

// Gives its result once; a later call returns a default report and leaves the line alone. It also
// works after a failed StartSend, whose failure text then becomes the status.
SendReport CallDriver::FinishSend() {
  State& s = *state_;
  SendReport report;
  if (s.finished)
    return report;
  const t30_stats_t stats = EndCall(s);
  SendOutcome& out = report.outcome;
  out.port = s.line.name();
  out.pages_sent = stats.pages_tx;
  const bool connected = s.connected_at >= 0;
  out.speed = connected ? stats.bit_rate : 0;
  out.resolution = stats.pages_tx > 0 ? ResolutionText(stats.y_resolution) : "";
  out.duration = Duration(s);
  if (s.t30 != nullptr)
    if (const char* ident = t30_get_rx_ident(s.t30); ident != nullptr)
      out.remote_id = Trim(ident);
  out.hangup_code = s.completion;
  out.not_reached = s.drained;
  // The driver's own failure text takes precedence over T.30's code, which may only reflect that
  // the driver ended the call.
  if (!s.failure.empty()) {
    out.success = false;
    out.status = "Failed: " + s.failure;
  } else {
    out.success = s.completion == T30_ERR_OK;
    out.status = out.success ? "Sent " + std::to_string(out.pages_sent) + " page(s)"
                             : "Failed: " + CompletionText(s.completion, true) + " (code " +
                                   std::to_string(s.completion) + ")";
  }
  // Gives, for example, "Failed: the line went dead; the far end confirmed 2 of 5 page(s)". Where
  // the file's page count is unknown, the confirmed count stands for both numbers.
  if (!out.success && out.pages_sent > 0)
    // Whoever sends it again must know the far end has part of it.
    out.status += "; the far end confirmed " + std::to_string(out.pages_sent) + " of " +
                  std::to_string(stats.pages_in_file > 0 ? stats.pages_in_file : out.pages_sent) +
                  " page(s)";
  report.details = Details(s, stats, stats.pages_tx);
  return report;
}

// Keeps what arrived even when the call failed: with at least one page the part file is published
// and `received` filled in, under a status that says whether the fax is whole. With no page,
// `received` stays unset.
ReceiveReport CallDriver::FinishReceive() {
  State& s = *state_;
  ReceiveReport report;
  if (s.finished)
    return report;
  const t30_stats_t stats = EndCall(s);
  report.completion = s.completion;
  report.details = Details(s, stats, stats.pages_rx);
  const bool whole = s.failure.empty() && s.completion == T30_ERR_OK;
  const std::string cause = !s.failure.empty() ? s.failure : CompletionText(s.completion, false);
  report.status = whole ? "Received" : "Received in part: " + cause;
  if (stats.pages_rx > 0 && PublishFile(s.rx_part, s.rx_image)) {
    ReceivedFax received;
    if (const char* ident = t30_get_rx_ident(s.t30); ident != nullptr)
      received.remote_id = Trim(ident);
    received.pages = stats.pages_rx;
    received.speed = stats.bit_rate;
    received.resolution = ResolutionText(stats.y_resolution);
    received.duration = Duration(s);
    received.hangup_code = s.completion;
    received.port = s.line.name();
    received.image = s.rx_image;
    received.called_number = s.line.called_number();
    received.status = report.status;
    report.received = received;
  } else {
    if (stats.pages_rx > 0)
      fprintf(stderr, "fax line %s: cannot rename the received fax %s to %s: %s\n",
              s.line.name().c_str(), s.rx_part.c_str(), s.rx_image.c_str(), strerror(errno));
    // Nothing was published, so the part file is not left behind.
    unlink(s.rx_part.c_str());
    // T.30 can end well without a page, and then there is no cause to quote; "no page arrived"
    // stands in.
    if (!whole || stats.pages_rx == 0)
      report.status = "Failed: " + (stats.pages_rx == 0 && whole ? "no page arrived" : cause);
  }
  return report;
}

// Blocks the calling thread until the call is over. FinishSend runs even when the start failed,
// since it turns that failure into the report.
SendReport SendOnLine(Line& line, const SendRequest& request) {
  CallDriver driver(line);
  if (driver.StartSend(request))
    while (driver.Step(10)) {
    }
  return driver.FinishSend();
}

ReceiveReport ReceiveOnLine(Line& line, const ReceiveRequest& request) {
  CallDriver driver(line);
  if (driver.StartReceive(request))
    while (driver.Step(10)) {
    }
  return driver.FinishReceive();
}

}  // namespace telquin::fax::lines
