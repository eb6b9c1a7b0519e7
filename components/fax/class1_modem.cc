#include "class1_modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "app_error.h"
#include "fax_control.h"
#include "fax_image.h"

namespace telquin::fax {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
constexpr char kSub = 0x1A;
constexpr char kCan = 0x18;
constexpr int kSampleRate = 8000;
// Gap before every transmission, as T.30 wants between receiving and
// sending (75 +- 20 ms), in AT+FTS/AT+FRS units of 10 ms.
constexpr int kTurnaroundSilence = 8;
constexpr auto kCommandTimeout = 5s;
constexpr auto kDialTimeout = 100s;  // the modem gives up after its S7 (60 s)
constexpr auto kFrameTimeout = 10s;  // a V.21 frame with its preamble takes ~2 s
constexpr auto kDataStallTimeout = 60s;
// Page data kept ready ahead of the modem; flow control holds the rest.
constexpr size_t kDataAhead = 2048;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// AT+FTM/AT+FRM modulation codes of T.31.
int ModulationCode(int type, int bit_rate, bool short_train) {
  switch (type) {
    case T30_MODEM_V27TER:
      return bit_rate >= 4800 ? 48 : 24;
    case T30_MODEM_V29:
      return bit_rate >= 9600 ? 96 : 72;
    case T30_MODEM_V17:
      switch (bit_rate) {
        case 14400:
          return short_train ? 146 : 145;
        case 12000:
          return short_train ? 122 : 121;
        case 9600:
          return short_train ? 98 : 97;
        default:
          return short_train ? 74 : 73;
      }
    default:
      return -1;
  }
}

std::string ResolutionText(int y_resolution) {
  if (y_resolution >= 15000)
    return "Superfine";
  if (y_resolution >= 7000)
    return "Fine";
  if (y_resolution > 0)
    return "Standard";
  return "";
}

class Class1Call {
 public:
  explicit Class1Call(const ModemCall& call) : call_(call) {}
  ~Class1Call() {
    if (t30_ != nullptr)
      t30_free(t30_);
    if (fd_ >= 0)
      close(fd_);
  }
  Class1Call(const Class1Call&) = delete;
  Class1Call& operator=(const Class1Call&) = delete;

  SendOutcome Run();

 private:
  // Where the conversation with the modem stands.
  enum class Link {
    kSetup,         // before dialling: commands run one by one
    kCommand,       // command mode, nothing outstanding
    kDialling,      // ATD sent: CONNECT comes with the far end's first frame
    kSilence,       // AT+FTS sent for a pause T.30 asked for
    kGapBeforeTx,   // AT+FTS or AT+FRS sent before a transmission
    kHdlcTxStart,   // AT+FTH=3 sent
    kHdlcTxReady,   // the modem waits for a frame
    kHdlcTxSent,    // a frame is out: CONNECT (more) or OK (final, carrier off)
    kHdlcTxEnding,  // <DLE><ETX> alone: carrier off, then OK
    kHdlcRxWait,    // AT+FRH=3 sent
    kHdlcRxData,    // frame bytes until <DLE><ETX>
    kHdlcRxResult,  // OK or ERROR for the frame just read
    kDataTxStart,   // AT+FTM sent
    kDataTx,        // page data (or TCF) streaming
    kDataTxEnd,     // <DLE><ETX> sent, OK when the modem has sent it all
    kAborting,      // a receive cut short: OK follows
  };

  struct TxRequest {
    int type = T30_MODEM_NONE;
    int bit_rate = 0;
    int short_train = 0;
    bool hdlc = false;
  };

  static void SetRxType(void* user_data, int type, int bit_rate, int short_train, int use_hdlc);
  static void SetTxType(void* user_data, int type, int bit_rate, int short_train, int use_hdlc);
  static void SendHdlc(void* user_data, const uint8_t* msg, int len);
  static void PhaseE(t30_state_t* t30, void* user_data, int completion_code);

  void OpenPort();
  // The T.30 modems the modem can send with, from AT+FTM=?.
  int SupportedModems();
  void Write(const std::string& data) { out_ += data; }
  void Command(const std::string& command, Link next, Clock::duration timeout);
  // Runs one command before the call and returns its final result line.
  std::string SetupCommand(const std::string& command, Clock::duration timeout);
  void Drive();
  void FillPageData();
  void PumpIo(int timeout_ms);
  void Input(const char* data, size_t size);
  void Line(const std::string& line);
  void StepComplete() { t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE); }
  void CarrierDown();
  // Ends the call as failed with `status` (without "Failed: ").
  void Fail(const std::string& status);
  void HangUp();
  std::string Where() const { return "the fax modem on " + call_.port_path; }

  ModemCall call_;
  int fd_ = -1;
  t30_state_t* t30_ = nullptr;
  Link link_ = Link::kSetup;
  std::string out_;      // bytes waiting for the port
  std::string in_line_;  // a text line being read
  std::string frame_;    // a received HDLC frame being read
  bool dle_ = false;     // the previous received byte was a DLE
  bool setup_done_ = false;
  std::string setup_result_;
  std::vector<std::string> setup_info_;  // text before the result
  std::string last_command_;
  Clock::time_point deadline_ = Clock::time_point::max();

  // What T.30 asked for.
  int rx_type_ = T30_MODEM_NONE;
  bool rx_hdlc_ = false;
  std::optional<TxRequest> tx_request_;
  std::deque<std::string> frames_;
  bool shutdown_requested_ = false;
  int pending_steps_ = 0;  // send-step completions owed to T.30
  bool carrier_up_ = false;
  bool final_frame_sent_ = false;
  bool data_ended_ = false;
  int data_bit_rate_ = 2400;
  int64_t data_bytes_ = 0;  // page data bytes of this AT+FTM
  bool heard_last_ = true;  // the last thing on the line came from the far end

  bool connected_ = false;
  Clock::time_point connected_at_;
  bool ended_ = false;
  int completion_ = -1;
  std::string failure_;  // set when the call failed outside T.30
};

void Class1Call::SetRxType(void* user_data, int type, int, int, int use_hdlc) {
  auto* self = static_cast<Class1Call*>(user_data);
  self->rx_type_ = type;
  self->rx_hdlc_ = use_hdlc != 0;
}

void Class1Call::SetTxType(void* user_data, int type, int bit_rate, int short_train, int use_hdlc) {
  auto* self = static_cast<Class1Call*>(user_data);
  switch (type) {
    case T30_MODEM_NONE:
    case T30_MODEM_DONE:
    case T30_MODEM_CNG:  // the modem sends CNG itself after ATD
    case T30_MODEM_CED:
      self->tx_request_.reset();
      return;
    default:
      self->tx_request_ = TxRequest{type, bit_rate, short_train, use_hdlc != 0};
  }
}

void Class1Call::SendHdlc(void* user_data, const uint8_t* msg, int len) {
  auto* self = static_cast<Class1Call*>(user_data);
  if (msg != nullptr && len > 0) {
    self->frames_.emplace_back(reinterpret_cast<const char*>(msg), static_cast<size_t>(len));
    return;
  }
  // End of the frame sequence. After a final frame the modem has already
  // dropped its carrier and said OK.
  if (self->final_frame_sent_ && self->link_ != Link::kHdlcTxReady &&
      self->link_ != Link::kHdlcTxSent) {
    self->final_frame_sent_ = false;
    ++self->pending_steps_;
  } else {
    self->shutdown_requested_ = true;
  }
}

void Class1Call::PhaseE(t30_state_t*, void* user_data, int completion_code) {
  auto* self = static_cast<Class1Call*>(user_data);
  self->ended_ = true;
  self->completion_ = completion_code;
}

void Class1Call::OpenPort() {
  fd_ = open(call_.port_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    throw AppError(kFaxDeviceError,
                   "cannot open " + call_.port_path + ": " + std::string(strerror(errno)));
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0)
    throw AppError(kFaxDeviceError, call_.port_path + " is not a serial port");
  cfmakeraw(&settings);
  // Hardware flow control: the modem holds the page data back with CTS.
  settings.c_cflag |= CLOCAL | CREAD | CRTSCTS | HUPCL;  // HUPCL: DTR drops at close
  cfsetispeed(&settings, B38400);
  cfsetospeed(&settings, B38400);
  if (tcsetattr(fd_, TCSANOW, &settings) != 0)
    throw AppError(kFaxDeviceError,
                   "cannot set up " + call_.port_path + ": " + std::string(strerror(errno)));
  tcflush(fd_, TCIOFLUSH);
}

int Class1Call::SupportedModems() {
  constexpr int kAll = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
  if (SetupCommand("AT+FTM=?", kCommandTimeout) != "OK")
    return kAll;  // it does not say: let T.30 find out
  int modems = 0;
  for (std::string text : setup_info_) {
    if (text.rfind("+FTM:", 0) == 0)
      text = text.substr(5);
    std::string item;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        item += text[i];
        continue;
      }
      if (!item.empty() && item.size() < 4) {
        int code = std::stoi(item);
        if (code == 24 || code == 48)
          modems |= T30_SUPPORT_V27TER;
        else if (code == 72 || code == 96)
          modems |= T30_SUPPORT_V29;
        else if (code == 73 || code == 74 || code == 97 || code == 98 ||
                 (code >= 121 && code <= 146))
          modems |= T30_SUPPORT_V17;
      }
      item.clear();
    }
  }
  if (getenv("TELQUIN_FAX_TRACE") != nullptr)
    fprintf(stderr, "%s: AT+FTM=? gives %s, T.30 modems 0x%x\n", call_.port_path.c_str(),
            setup_info_.empty() ? "nothing" : setup_info_.front().c_str(), modems);
  return modems != 0 ? modems : kAll;
}

void Class1Call::Command(const std::string& command, Link next, Clock::duration timeout) {
  last_command_ = command;
  Write(command + "\r");
  link_ = next;
  deadline_ = Clock::now() + timeout;
}

std::string Class1Call::SetupCommand(const std::string& command, Clock::duration timeout) {
  setup_done_ = false;
  setup_result_.clear();
  setup_info_.clear();
  Command(command, Link::kSetup, timeout);
  while (!setup_done_ && failure_.empty()) {
    if (Clock::now() > deadline_)
      return "";
    PumpIo(50);
  }
  return setup_result_;
}

void Class1Call::PumpIo(int timeout_ms) {
  pollfd ready{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  int rc = poll(&ready, 1, timeout_ms);
  if (rc < 0 && errno != EINTR) {
    Fail("lost " + Where() + " (" + strerror(errno) + ")");
    return;
  }
  if (rc <= 0)
    return;
  if (ready.revents & POLLIN) {
    char buffer[1024];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      Input(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      Fail("lost " + Where() + " during the call (" +
           (n == 0 ? std::string("the port closed") : std::string(strerror(errno))) + ")");
      return;
    }
  } else if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    Fail("lost " + Where() + " during the call (the port hung up)");
    return;
  }
  if ((ready.revents & POLLOUT) && !out_.empty()) {
    ssize_t n = write(fd_, out_.data(), out_.size());
    if (n > 0)
      out_.erase(0, static_cast<size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      Fail("lost " + Where() + " during the call (" + strerror(errno) + ")");
  }
}

void Class1Call::Input(const char* data, size_t size) {
  for (size_t i = 0; i < size && failure_.empty(); ++i) {
    char c = data[i];
    if (link_ == Link::kHdlcRxData) {
      // The line end after CONNECT; a frame itself starts with 0xFF.
      if (frame_.empty() && !dle_ && (c == '\r' || c == '\n'))
        continue;
      if (dle_) {
        dle_ = false;
        if (c == kEtx) {
          link_ = Link::kHdlcRxResult;
          deadline_ = Clock::now() + kFrameTimeout;
        } else if (c == kDle) {
          frame_ += kDle;
        } else if (c == kSub) {
          frame_ += std::string(2, kDle);
        }
      } else if (c == kDle) {
        dle_ = true;
      } else if (frame_.size() < 512) {
        frame_ += c;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      std::string line = Trim(in_line_);
      in_line_.clear();
      if (!line.empty())
        Line(line);
    } else if (in_line_.size() < 256) {
      in_line_ += c;
    }
  }
}

void Class1Call::Line(const std::string& line) {
  if (line == last_command_)
    return;  // echo
  const bool ok = line == "OK";
  const bool connect = line == "CONNECT";
  const bool error = line == "ERROR" || line == "+FCERROR";
  const bool no_carrier = line == "NO CARRIER";
  const bool refused =
      line == "BUSY" || line == "NO DIALTONE" || line == "NO DIAL TONE" || line == "NO ANSWER";
  if (!(ok || connect || error || no_carrier || refused)) {
    if (link_ == Link::kSetup && setup_info_.size() < 16)
      setup_info_.push_back(line);
    return;  // information text (+FRH:3, RING, ...)
  }
  switch (link_) {
    case Link::kSetup:
      setup_result_ = line;
      setup_done_ = true;
      break;
    case Link::kDialling:
      if (connect) {
        connected_ = true;
        connected_at_ = Clock::now();
        link_ = Link::kHdlcRxData;
        frame_.clear();
        dle_ = false;
        carrier_up_ = true;
        t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_UP, 1);
        t30_hdlc_accept(t30_, nullptr, SIG_STATUS_FRAMING_OK, 1);
        deadline_ = Clock::now() + kFrameTimeout;
      } else if (line == "BUSY") {
        Fail("the line is busy (the modem answered BUSY)");
      } else if (line == "NO ANSWER") {
        Fail("no answer (the modem answered NO ANSWER)");
      } else if (no_carrier) {
        Fail("no fax machine answered (the modem answered NO CARRIER)");
      } else if (refused) {
        Fail("no dial tone on the modem's line (the modem answered " + line + ")");
      } else {
        Fail("the modem refused the dial command " + last_command_ + " (" + line + ")");
      }
      break;
    case Link::kSilence:
      link_ = Link::kCommand;
      StepComplete();
      break;
    case Link::kGapBeforeTx:
      link_ = Link::kCommand;
      if (tx_request_) {
        TxRequest request = *tx_request_;
        tx_request_.reset();
        if (request.hdlc) {
          Command("AT+FTH=3", Link::kHdlcTxStart, kCommandTimeout);
        } else {
          data_bit_rate_ = std::max(2400, request.bit_rate);
          data_bytes_ = 0;
          Command("AT+FTM=" + std::to_string(ModulationCode(request.type, request.bit_rate,
                                                            request.short_train != 0)),
                  Link::kDataTxStart, kCommandTimeout);
        }
      }
      break;
    case Link::kHdlcTxStart:
      if (connect) {
        link_ = Link::kHdlcTxReady;
        deadline_ = Clock::now() + kFrameTimeout;
      } else {
        Fail(Where() + " refused AT+FTH=3 (" + line + ")");
      }
      break;
    case Link::kHdlcTxSent:
      if (connect) {
        link_ = Link::kHdlcTxReady;
        deadline_ = Clock::now() + kFrameTimeout;
        StepComplete();
      } else if (ok) {
        link_ = Link::kCommand;
        final_frame_sent_ = true;
        StepComplete();
      } else {
        Fail(Where() + " could not send a frame (" + line + ")");
      }
      break;
    case Link::kHdlcTxEnding:
      link_ = Link::kCommand;
      StepComplete();
      break;
    case Link::kHdlcRxWait:
      if (connect) {
        link_ = Link::kHdlcRxData;
        frame_.clear();
        dle_ = false;
        if (!carrier_up_) {
          carrier_up_ = true;
          t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_UP, 1);
        }
        t30_hdlc_accept(t30_, nullptr, SIG_STATUS_FRAMING_OK, 1);
        deadline_ = Clock::now() + kFrameTimeout;
      } else if (line == "ERROR") {
        Fail(Where() + " refused AT+FRH=3 (ERROR)");
      } else {
        // No carrier, or the wrong one: listen again if T.30 still wants to.
        link_ = Link::kCommand;
        CarrierDown();
      }
      break;
    case Link::kHdlcRxResult:
      if (ok || error) {
        link_ = Link::kCommand;
        heard_last_ = true;
        // Read before the move: GCC 12 at -O2 takes a byte of a moved-to
        // short string for uninitialised (a false -Wmaybe-uninitialized).
        const bool final = frame_.size() >= 2 && (static_cast<uint8_t>(frame_[1]) & 0x10) != 0;
        std::string frame = std::move(frame_);
        frame_.clear();
        if (frame.size() > 2)  // the last two bytes are the FCS
          t30_hdlc_accept(t30_, reinterpret_cast<const uint8_t*>(frame.data()),
                          static_cast<int>(frame.size() - 2), ok ? 1 : 0);
        // A modem reports the final frame once its carrier is gone.
        if (final && ok && !ended_)
          CarrierDown();
      } else {
        link_ = Link::kCommand;
        CarrierDown();
      }
      break;
    case Link::kDataTxStart:
      if (connect) {
        link_ = Link::kDataTx;
        data_ended_ = false;
        deadline_ = Clock::now() + kDataStallTimeout;
      } else {
        Fail(Where() + " refused " + last_command_ + " (" + line + ")");
      }
      break;
    case Link::kDataTx:
    case Link::kDataTxEnd:
      if (ok && link_ == Link::kDataTxEnd) {
        link_ = Link::kCommand;
        StepComplete();
      } else if (!ok) {
        Fail(Where() + " stopped sending the page data (" + line + ")");
      }
      break;
    case Link::kAborting:
      if (!connect) {
        link_ = Link::kCommand;
        CarrierDown();
      }
      break;
    case Link::kCommand:
    case Link::kHdlcTxReady:
    case Link::kHdlcRxData:
      if (no_carrier && connected_) {
        // The far end went away: T.30 times out on its own.
        link_ = Link::kCommand;
        CarrierDown();
      }
      break;
  }
}

void Class1Call::CarrierDown() {
  if (!carrier_up_)
    return;
  carrier_up_ = false;
  t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_DOWN, 1);
}

void Class1Call::Fail(const std::string& status) {
  if (failure_.empty())
    failure_ = status;
  ended_ = true;
}

void Class1Call::Drive() {
  while (pending_steps_ > 0 && !ended_) {
    --pending_steps_;
    StepComplete();
  }
  switch (link_) {
    case Link::kCommand:
      if (tx_request_) {
        if (tx_request_->type == T30_MODEM_PAUSE) {
          int units = std::max(1, (tx_request_->short_train + 9) / 10);
          tx_request_.reset();
          Command("AT+FTS=" + std::to_string(units), Link::kSilence, kCommandTimeout + 3s);
        } else if (tx_request_->hdlc && tx_request_->type != T30_MODEM_V21) {
          Fail("T.30 asked for fast HDLC frames, which a Class 1 link does not carry");
        } else if (!tx_request_->hdlc &&
                   ModulationCode(tx_request_->type, tx_request_->bit_rate, false) < 0) {
          Fail("T.30 asked for an unknown modulation " + std::to_string(tx_request_->type));
        } else {
          final_frame_sent_ = false;
          // After listening, wait until the far end's carrier is gone;
          // between two sends, a short silence.
          Command(heard_last_ ? "AT+FRS=" + std::to_string(kTurnaroundSilence)
                              : "AT+FTS=" + std::to_string(kTurnaroundSilence),
                  Link::kGapBeforeTx, kCommandTimeout);
          heard_last_ = false;
        }
      } else if (rx_type_ == T30_MODEM_V21 && rx_hdlc_) {
        Command("AT+FRH=3", Link::kHdlcRxWait, Clock::duration::max() / 2);
      }
      break;
    case Link::kHdlcTxReady:
      if (!frames_.empty()) {
        const std::string frame = frames_.front();
        frames_.pop_front();
        std::string stuffed;
        for (char c : frame) {
          if (c == kDle)
            stuffed += kDle;
          stuffed += c;
        }
        stuffed += kDle;
        stuffed += kEtx;
        Write(stuffed);
        link_ = Link::kHdlcTxSent;
        deadline_ = Clock::now() + kFrameTimeout;
      } else if (shutdown_requested_) {
        shutdown_requested_ = false;
        Write(std::string{kDle, kEtx});
        link_ = Link::kHdlcTxEnding;
        deadline_ = Clock::now() + kFrameTimeout;
      }
      break;
    case Link::kHdlcRxWait:
    case Link::kHdlcRxData:
      // T.30 has moved on (a timeout, or its turn to speak): stop listening.
      if (tx_request_ || rx_type_ != T30_MODEM_V21) {
        Write(std::string(1, kCan));
        link_ = Link::kAborting;
        deadline_ = Clock::now() + kCommandTimeout;
      }
      break;
    case Link::kDataTx:
      FillPageData();
      break;
    default:
      break;
  }
}

void Class1Call::FillPageData() {
  while (out_.size() < kDataAhead && !data_ended_) {
    int byte = 0;
    int bits = 0;
    for (; bits < 8; ++bits) {
      int bit = t30_non_ecm_get_bit(t30_);
      if (bit < 0) {
        data_ended_ = true;
        break;
      }
      byte |= (bit & 1) << bits;  // first bit on the line is the lowest
    }
    if (bits > 0) {
      if (static_cast<char>(byte) == kDle)
        out_ += kDle;
      out_ += static_cast<char>(byte);
      ++data_bytes_;
    }
    // The port took what came before: the modem is moving.
    deadline_ = Clock::now() + kDataStallTimeout;
  }
  if (data_ended_) {
    out_ += kDle;
    out_ += kEtx;
    link_ = Link::kDataTxEnd;
    // Ports and modems buffer: the modem may still have all of it to send.
    deadline_ =
        Clock::now() + kDataStallTimeout + std::chrono::seconds(data_bytes_ * 8 / data_bit_rate_);
  }
}

void Class1Call::HangUp() {
  if (fd_ < 0)
    return;
  std::string saved = failure_;
  failure_.clear();
  out_.clear();
  // Leave a data mode first: the end of the data, or any byte to stop a
  // receive; the modem answers with a result code.
  if (link_ != Link::kCommand && link_ != Link::kSetup) {
    // After an HDLC frame the modem still transmits, waiting for the next:
    // only <DLE><ETX> ends that (its CONNECT asks for more).
    bool sending =
        link_ == Link::kDataTx || link_ == Link::kHdlcTxReady || link_ == Link::kHdlcTxSent;
    link_ = Link::kSetup;
    for (int tries = 0; tries < 2; ++tries) {
      setup_done_ = false;
      setup_result_.clear();
      Write(sending ? std::string{kDle, kEtx} : std::string(1, kCan));
      auto until = Clock::now() + 3s;
      while (!setup_done_ && failure_.empty() && Clock::now() < until)
        PumpIo(50);
      if (setup_result_ != "CONNECT")
        break;
      sending = true;
    }
  }
  link_ = Link::kSetup;
  if (failure_.empty())
    SetupCommand("ATH0", kCommandTimeout);
  failure_ = saved;
}

SendOutcome Class1Call::Run() {
  SendOutcome out;
  out.port = call_.port_name;
  std::string dial = DialString(call_.number);
  auto finish_failed = [&](const std::string& status, int code) {
    out.success = false;
    out.status = "Failed: " + status;
    out.hangup_code = code;
    return out;
  };
  if (dial.empty())
    return finish_failed("the fax number \"" + call_.number + "\" has nothing to dial",
                         T30_ERR_CALLDROPPED);
  OpenPort();

  // Wake the modem (some need two tries after power-up), then set it up.
  std::string result = SetupCommand("AT", kCommandTimeout);
  if (result != "OK")
    result = SetupCommand("AT", kCommandTimeout);
  if (result != "OK")
    return finish_failed(Where() + " does not answer AT commands", T30_ERR_CALLDROPPED);
  std::string init = Trim(call_.init);
  if (!init.empty()) {
    if (Upper(init.substr(0, 2)) != "AT")
      init = "AT" + init;
    result = SetupCommand(init, kCommandTimeout + 5s);
    if (result != "OK")
      return finish_failed(Where() + " refused its init string " + init + " (" +
                               (result.empty() ? "no answer" : result) + ")",
                           T30_ERR_CALLDROPPED);
  }
  result = SetupCommand("AT+FCLASS=1", kCommandTimeout);
  if (result != "OK")
    return finish_failed(
        Where() + " cannot switch to fax class 1 (" + (result.empty() ? "no answer" : result) + ")",
        T30_ERR_CALLDROPPED);

  const int modems = SupportedModems();

  t30_ = t30_init(nullptr, 1, SetRxType, this, SetTxType, this, SendHdlc, this);
  if (t30_ == nullptr)
    throw AppError(kFaxDeviceError, "fax modem call: out of memory");
  if (getenv("TELQUIN_FAX_TRACE") != nullptr)
    span_log_set_level(t30_get_logging_state(t30_),
                       SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
  t30_set_tx_ident(t30_, call_.station_id.substr(0, 20).c_str());
  t30_set_supported_modems(t30_, modems);
  // ECM needs HDLC at the fast rates, which AT+FTH only offers on some modems.
  t30_set_ecm_capability(t30_, 0);
  t30_set_supported_compressions(t30_,
                                 T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION);
  t30_set_phase_e_handler(t30_, PhaseE, this);
  t30_set_tx_file(t30_, call_.tx_file.c_str(), -1, -1);

  // The whole call's limit follows the fax: a long fax takes long.
  const auto call_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      call_.line_seconds > 0 ? call_.line_seconds : CallLineLimit(call_.tx_file)));
  Command("ATD" + dial, Link::kDialling, kDialTimeout);
  const auto start = Clock::now();
  auto last_tick = start;
  while (!ended_) {
    Drive();
    if (ended_)
      break;
    PumpIo(10);
    auto now = Clock::now();
    auto samples = std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick).count() *
                   kSampleRate / 1000000;
    if (samples > 0) {
      last_tick += std::chrono::microseconds(samples * 1000000 / kSampleRate);
      t30_timer_update(t30_, static_cast<int>(std::min<int64_t>(samples, kSampleRate)));
    }
    if (ended_)
      break;
    const CallStop stop = call_.stop != nullptr ? call_.stop->load() : CallStop::kNone;
    if (stop != CallStop::kNone && !connected_) {
      // No CONNECT: no fax terminal has answered, nothing can have arrived.
      out.not_reached = true;
      Fail("the call was given up before the far end answered, because the fax server stopped");
    } else if (stop == CallStop::kCut) {
      Fail("the call was cut short because the fax server stopped");
    } else if (now > deadline_) {
      if (link_ == Link::kDialling)
        Fail(
            "no answer from " + Where() + " within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDialTimeout).count()) +
            " s of dialling");
      else
        Fail(Where() + " stopped answering (after " + last_command_ + ")");
    } else if (now - start > call_limit) {
      Fail("the call took longer than " +
           std::to_string(std::chrono::duration_cast<std::chrono::minutes>(call_limit).count()) +
           " minutes, the most a fax of this size can need");
    }
  }
  if (!failure_.empty()) {
    // T.30 closes its side and reports what it got through.
    int before = completion_;
    t30_terminate(t30_);
    if (completion_ == before || completion_ < 0)
      completion_ = T30_ERR_CALLDROPPED;
  }
  HangUp();

  t30_stats_t stats{};
  t30_get_transfer_statistics(t30_, &stats);
  out.pages_sent = stats.pages_tx;
  out.speed = connected_ ? stats.bit_rate : 0;
  out.resolution = stats.pages_tx > 0 ? ResolutionText(stats.y_resolution) : "";
  out.duration = connected_
                     ? static_cast<int>(std::lround(
                           std::chrono::duration<double>(Clock::now() - connected_at_).count()))
                     : 0;
  if (const char* ident = t30_get_rx_ident(t30_); ident != nullptr)
    out.remote_id = Trim(ident);
  out.hangup_code = completion_;
  if (!failure_.empty()) {
    out.success = false;
    out.status = "Failed: " + failure_;
  } else {
    out.success = completion_ == T30_ERR_OK;
    const char* text = t30_completion_code_to_str(completion_);
    out.status = out.success
                     ? "Sent " + std::to_string(out.pages_sent) + " page(s)"
                     : std::string("Failed: ") + (text != nullptr ? text : "unknown error") +
                           " (code " + std::to_string(completion_) + ")";
  }
  return out;
}

}  // namespace

std::string DialString(const std::string& number) {
  std::string dial;
  for (char c : number) {
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        std::string("+*#,WPT").find(upper) != std::string::npos)
      dial += upper;
  }
  return dial;
}

SendOutcome RunClass1ModemCall(const ModemCall& call) {
  Class1Call modem_call(call);
  return modem_call.Run();
}

}  // namespace telquin::fax
