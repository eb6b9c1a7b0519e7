#include "lines/class1_line.h"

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
#include <thread>
#include <vector>

#include "app_error.h"
#include "fax_control.h"

namespace telquin::fax::lines {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
constexpr char kSub = 0x1A;
constexpr char kCan = 0x18;
// T.30 control fields of the image frames of error correction.
constexpr uint8_t kFcdFrame = 0x06;
constexpr uint8_t kRcpFrame = 0x86;
constexpr int kSampleRate = 8000;
// Gap before every transmission, as T.30 wants between two signals
// (75 +- 20 ms), in AT+FTS/AT+FRS units of 10 ms. The commands around the
// silence add the modem's own turnaround to it, so 60 ms keeps the gap
// within the window for any modem that answers a command within 35 ms.
constexpr int kTurnaroundSilence = 6;
constexpr auto kCommandTimeout = 5s;
constexpr auto kDialTimeout = 100s;  // the modem gives up after its S7 (60 s)
constexpr auto kFrameTimeout = 10s;  // a V.21 frame with its preamble takes ~2 s
constexpr auto kDataStallTimeout = 60s;
// Page data kept ready ahead of the modem; flow control holds the rest.
constexpr size_t kDataAhead = 2048;
// What a modem and the port between may hold of the data sent to it.
constexpr int64_t kModemHeldBytes = 8192;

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

// Preamble flags before the first image frame: 200 ms at the bit rate.
int PreambleFlags(int bit_rate) {
  return std::max(1, bit_rate / (8 * 5));
}

bool TraceOn() {
  return getenv("TELQUIN_FAX_TRACE") != nullptr;
}

// Milliseconds on the monotonic clock, for the trace.
long long TraceMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
             .count() %
         1000000;
}

}  // namespace

class Class1Line::Modem {
 public:
  Modem(Class1Line& owner, Class1Settings settings)
      : owner_(owner), settings_(std::move(settings)) {}
  ~Modem() {
    Close();
    FreeEngine();
  }
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  t30_state_t* Dial(const std::string& number);
  bool WaitForCall(int wait_ms);
  t30_state_t* Answer();
  int Pump(int wait_ms);
  LinkState state() const { return state_; }
  void HangUp();
  int modems() const { return modems_; }
  bool ecm() const { return settings_.ecm; }
  const Class1Settings& settings() const { return settings_; }

 private:
  // Where the conversation with the modem stands.
  enum class Link {
    kSetup,         // before the call: commands run one by one
    kCommand,       // command mode, nothing outstanding
    kDialling,      // ATD sent: CONNECT comes with the far end's first frame
    kAnswering,     // ATA sent: CONNECT when the modem sends V.21 for us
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
    kDataTx,        // page data, TCF or image frames streaming
    kDataTxEnd,     // <DLE><ETX> sent, OK when the modem has sent it all
    kDataRxWait,    // AT+FRM sent
    kDataRx,        // page data, TCF or image frames until <DLE><ETX>
    kDataRxEnd,     // NO CARRIER or OK after the data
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
  static void HdlcTxUnderflow(void* user_data);

  // Opens the port and sets the modem up for fax (raises on an open error).
  bool Prepare();
  void OpenPort();
  void Close();
  void FreeEngine();
  t30_state_t* NewEngine(bool calling);
  // The T.30 modems the modem can send with, from AT+FTM=?.
  int SupportedModems();
  void Write(const std::string& data) { out_ += data; }
  void Command(const std::string& command, Link next, Clock::duration timeout);
  // Runs one command outside the call and returns its final result line.
  std::string SetupCommand(const std::string& command, Clock::duration timeout);
  void Drive();
  void StartTransmission(const TxRequest& request);
  void FillData();
  void PumpIo(int timeout_ms);
  void Input(const char* data, size_t size);
  void DataRxByte(uint8_t byte);
  void Line(const std::string& line);
  void StepComplete() { t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE); }
  void CarrierDown();
  void DataCarrierDown();
  void FaxCommandRefused(const std::string& line);
  void Fail(LineFault fault, const std::string& status);
  std::string Where() const { return "the fax modem on " + settings_.port_path; }

  Class1Line& owner_;
  Class1Settings settings_;
  int fd_ = -1;
  bool prepared_ = false;  // the modem is set up for fax
  t30_state_t* t30_ = nullptr;
  hdlc_tx_state_t* hdlc_tx_ = nullptr;
  hdlc_rx_state_t* hdlc_rx_ = nullptr;
  LinkState state_ = LinkState::kIdle;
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
  Clock::time_point last_tick_;
  int modems_ = kAllModems;
  int rings_ = 0;
  Clock::time_point last_ring_;
  std::string wait_trouble_;  // why the last wait for calls could not run
  bool ended_ = false;

  // What T.30 asked for.
  int rx_type_ = T30_MODEM_NONE;
  int rx_bit_rate_ = 0;
  int rx_short_train_ = 0;
  bool rx_hdlc_ = false;
  std::optional<TxRequest> tx_request_;
  std::deque<std::string> frames_;
  bool shutdown_requested_ = false;
  int pending_steps_ = 0;  // send-step completions owed to T.30
  bool carrier_up_ = false;
  bool final_frame_sent_ = false;
  bool data_ended_ = false;
  bool data_hdlc_ = false;     // the data carries image frames (ECM)
  bool ecm_burst_ = false;     // image frames are being framed for a burst
  bool data_carrier_ = false;  // a fast carrier is being received
  int data_bit_rate_ = 2400;
  int64_t data_bytes_ = 0;        // data bytes of this AT+FTM
  bool heard_last_ = true;        // the last thing on the line came from the far end
  bool fast_rx_issued_ = false;   // AT+FRM ran for what T.30 asked last
  bool v21_fallback_ = false;     // AT+FRM found V.21 instead: frames first
  bool no_carrier_seen_ = false;  // NO CARRIER since the last CONNECT
};

void Class1Line::Modem::SetRxType(void* user_data, int type, int bit_rate, int short_train,
                                  int use_hdlc) {
  auto* self = static_cast<Modem*>(user_data);
  self->rx_type_ = type;
  self->rx_bit_rate_ = bit_rate;
  self->rx_short_train_ = short_train;
  self->rx_hdlc_ = use_hdlc != 0;
  self->fast_rx_issued_ = false;
  self->v21_fallback_ = false;
}

void Class1Line::Modem::SetTxType(void* user_data, int type, int bit_rate, int short_train,
                                  int use_hdlc) {
  auto* self = static_cast<Modem*>(user_data);
  switch (type) {
    case T30_MODEM_CED:
      // The modem sends CED itself when it answers: done at once.
      self->tx_request_.reset();
      ++self->pending_steps_;
      return;
    case T30_MODEM_NONE:
    case T30_MODEM_DONE:
    case T30_MODEM_CNG:  // the modem sends CNG itself after ATD
      self->tx_request_.reset();
      return;
    default:
      self->tx_request_ = TxRequest{type, bit_rate, short_train, use_hdlc != 0};
  }
}

void Class1Line::Modem::SendHdlc(void* user_data, const uint8_t* msg, int len) {
  auto* self = static_cast<Modem*>(user_data);
  // Image frames (FCD, RCP) go at the fast rate, framed here; T.30 hands
  // over the first one before it asks for the modulation.
  const bool image_frame =
      msg != nullptr && len >= 3 && (msg[2] == kFcdFrame || msg[2] == kRcpFrame);
  if (image_frame || (msg == nullptr && self->ecm_burst_)) {
    if (!self->ecm_burst_) {
      hdlc_tx_init(self->hdlc_tx_, 0, 2, 0, HdlcTxUnderflow, self);
      self->ecm_burst_ = true;
    }
    hdlc_tx_frame(self->hdlc_tx_, msg, image_frame ? static_cast<size_t>(len) : 0);
    return;
  }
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

void Class1Line::Modem::HdlcTxUnderflow(void* user_data) {
  // T.30 hands over the next image frame (or the end) from inside this.
  static_cast<Modem*>(user_data)->StepComplete();
}

void Class1Line::Modem::OpenPort() {
  fd_ = open(settings_.port_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    throw AppError(kFaxDeviceError,
                   "cannot open " + settings_.port_path + ": " + std::string(strerror(errno)));
  termios port{};
  if (tcgetattr(fd_, &port) != 0) {
    Close();
    throw AppError(kFaxDeviceError, settings_.port_path + " is not a serial port");
  }
  cfmakeraw(&port);
  // Hardware flow control: the modem holds the page data back with CTS.
  port.c_cflag |= CLOCAL | CREAD | CRTSCTS | HUPCL;  // HUPCL: DTR drops at close
  cfsetispeed(&port, B38400);
  cfsetospeed(&port, B38400);
  if (tcsetattr(fd_, TCSANOW, &port) != 0) {
    std::string why = strerror(errno);
    Close();
    throw AppError(kFaxDeviceError, "cannot set up " + settings_.port_path + ": " + why);
  }
  tcflush(fd_, TCIOFLUSH);
}

void Class1Line::Modem::Close() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  prepared_ = false;
}

void Class1Line::Modem::FreeEngine() {
  if (t30_ != nullptr)
    t30_free(t30_);
  t30_ = nullptr;
  if (hdlc_tx_ != nullptr)
    hdlc_tx_free(hdlc_tx_);
  hdlc_tx_ = nullptr;
  if (hdlc_rx_ != nullptr)
    hdlc_rx_free(hdlc_rx_);
  hdlc_rx_ = nullptr;
}

int Class1Line::Modem::SupportedModems() {
  if (SetupCommand("AT+FTM=?", kCommandTimeout) != "OK")
    return kAllModems;  // it does not say: let T.30 find out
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
  if (TraceOn())
    fprintf(stderr, "%s: AT+FTM=? gives %s, T.30 modems 0x%x\n", settings_.port_path.c_str(),
            setup_info_.empty() ? "nothing" : setup_info_.front().c_str(), modems);
  return modems != 0 ? modems : kAllModems;
}

void Class1Line::Modem::Command(const std::string& command, Link next, Clock::duration timeout) {
  last_command_ = command;
  if (TraceOn())
    fprintf(stderr, "%s %06lld > %s\n", settings_.port_path.c_str(), TraceMs(), command.c_str());
  Write(command + "\r");
  link_ = next;
  deadline_ = Clock::now() + timeout;
}

std::string Class1Line::Modem::SetupCommand(const std::string& command, Clock::duration timeout) {
  setup_done_ = false;
  setup_result_.clear();
  setup_info_.clear();
  Command(command, Link::kSetup, timeout);
  while (!setup_done_ && owner_.failure().fault == LineFault::kNone) {
    if (Clock::now() > deadline_)
      return "";
    PumpIo(50);
  }
  return setup_result_;
}

bool Class1Line::Modem::Prepare() {
  if (prepared_)
    return true;
  if (fd_ < 0)
    OpenPort();
  // Wake the modem (some need two tries after power-up), then set it up.
  std::string result = SetupCommand("AT", kCommandTimeout);
  if (result != "OK")
    result = SetupCommand("AT", kCommandTimeout);
  if (result != "OK") {
    Fail(LineFault::kTimedOut, Where() + " does not answer AT commands");
    return false;
  }
  std::string init = Trim(settings_.init);
  if (!init.empty()) {
    if (Upper(init.substr(0, 2)) != "AT")
      init = "AT" + init;
    result = SetupCommand(init, kCommandTimeout + 5s);
    if (result != "OK") {
      Fail(LineFault::kRefused, Where() + " refused its init string " + init + " (" +
                                    (result.empty() ? "no answer" : result) + ")");
      return false;
    }
  }
  result = SetupCommand("AT+FCLASS=1", kCommandTimeout);
  if (result != "OK") {
    // Some modems know only the later name of the same class.
    std::string class10 = SetupCommand("AT+FCLASS=1.0", kCommandTimeout);
    if (class10 != "OK") {
      Fail(LineFault::kRefused, Where() + " cannot switch to fax class 1 (" +
                                    (result.empty() ? "no answer" : result) + ")");
      return false;
    }
  }
  modems_ = SupportedModems();
  // The host answers, when it does, after its own count of rings.
  SetupCommand("ATS0=0", kCommandTimeout);
  prepared_ = true;
  return true;
}

t30_state_t* Class1Line::Modem::NewEngine(bool calling) {
  FreeEngine();
  hdlc_tx_ = hdlc_tx_init(nullptr, 0, 2, 0, HdlcTxUnderflow, this);
  hdlc_rx_ = hdlc_rx_init(nullptr, 0, 1, 5, t30_hdlc_accept, nullptr);
  t30_ = t30_init(nullptr, calling ? 1 : 0, SetRxType, this, SetTxType, this, SendHdlc, this);
  if (t30_ == nullptr || hdlc_tx_ == nullptr || hdlc_rx_ == nullptr)
    throw AppError(kFaxDeviceError, "fax modem call: out of memory");
  hdlc_rx_set_frame_handler(hdlc_rx_, t30_hdlc_accept, t30_);
  return t30_;
}

t30_state_t* Class1Line::Modem::Dial(const std::string& number) {
  ended_ = false;
  state_ = LinkState::kConnecting;
  std::string dial = DialString(number);
  if (dial.empty()) {
    Fail(LineFault::kRefused, "the fax number \"" + number + "\" has nothing to dial");
    return nullptr;
  }
  if (!Prepare())
    return nullptr;
  NewEngine(true);
  Command("ATD" + dial, Link::kDialling, kDialTimeout);
  last_tick_ = Clock::now();
  return t30_;
}

bool Class1Line::Modem::WaitForCall(int wait_ms) {
  if (!settings_.answers)
    return false;
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  // A port that cannot be used is said once, and waited on like a quiet one.
  auto trouble = [&](const std::string& why) {
    if (why != wait_trouble_)
      fprintf(stderr, "fax line %s: cannot wait for calls: %s\n", settings_.port_name.c_str(),
              why.c_str());
    wait_trouble_ = why;
    Close();
    std::this_thread::sleep_until(until);
    return false;
  };
  if (!prepared_) {
    owner_.ClearFailure();
    try {
      if (!Prepare())
        return trouble(owner_.failure().text);
    } catch (const AppError& error) {
      return trouble(error.description());
    }
    link_ = Link::kSetup;
  }
  do {
    PumpIo(std::max(
        1,
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count())));
    if (owner_.failure().fault != LineFault::kNone)
      return trouble(owner_.failure().text);  // set up afresh next time
  } while (rings_ < std::max(1, settings_.rings) && Clock::now() < until);
  wait_trouble_.clear();
  return rings_ >= std::max(1, settings_.rings);
}

t30_state_t* Class1Line::Modem::Answer() {
  ended_ = false;
  rings_ = 0;
  state_ = LinkState::kConnecting;
  if (!Prepare())
    return nullptr;
  NewEngine(false);
  Command("ATA", Link::kAnswering, kDialTimeout);
  last_tick_ = Clock::now();
  return t30_;
}

void Class1Line::Modem::PumpIo(int timeout_ms) {
  if (fd_ < 0)
    return;
  pollfd ready{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  int rc = poll(&ready, 1, timeout_ms);
  if (rc < 0 && errno != EINTR) {
    Fail(LineFault::kLost, "lost " + Where() + " (" + strerror(errno) + ")");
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
      Fail(LineFault::kLost,
           "lost " + Where() + " during the call (" +
               (n == 0 ? std::string("the port closed") : std::string(strerror(errno))) + ")");
      return;
    }
  } else if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    Fail(LineFault::kLost, "lost " + Where() + " during the call (the port hung up)");
    return;
  }
  if ((ready.revents & POLLOUT) && !out_.empty()) {
    ssize_t n = write(fd_, out_.data(), out_.size());
    if (n > 0)
      out_.erase(0, static_cast<size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      Fail(LineFault::kLost, "lost " + Where() + " during the call (" + strerror(errno) + ")");
  }
}

void Class1Line::Modem::Input(const char* data, size_t size) {
  for (size_t i = 0; i < size && owner_.failure().fault == LineFault::kNone; ++i) {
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
    if (link_ == Link::kDataRx) {
      if (dle_) {
        dle_ = false;
        if (c == kEtx) {
          link_ = Link::kDataRxEnd;
          deadline_ = Clock::now() + kFrameTimeout;
          DataCarrierDown();
        } else if (c == kDle) {
          DataRxByte(kDle);
        } else if (c == kSub) {
          DataRxByte(kDle);
          DataRxByte(kDle);
        }
      } else if (c == kDle) {
        dle_ = true;
      } else {
        DataRxByte(static_cast<uint8_t>(c));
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

void Class1Line::Modem::DataRxByte(uint8_t byte) {
  deadline_ = Clock::now() + kDataStallTimeout;
  if (data_hdlc_) {
    for (int bit = 0; bit < 8; ++bit)  // first bit on the line is the lowest
      hdlc_rx_put_bit(hdlc_rx_, (byte >> bit) & 1);
  } else {
    for (int bit = 0; bit < 8; ++bit)
      t30_non_ecm_put_bit(t30_, (byte >> bit) & 1);
  }
}

void Class1Line::Modem::DataCarrierDown() {
  if (!data_carrier_)
    return;
  data_carrier_ = false;
  if (data_hdlc_)
    hdlc_rx_put_bit(hdlc_rx_, SIG_STATUS_CARRIER_DOWN);
  else
    t30_non_ecm_put_bit(t30_, SIG_STATUS_CARRIER_DOWN);
  heard_last_ = true;
}

void Class1Line::Modem::Line(const std::string& line) {
  if (line == last_command_)
    return;  // echo
  if (TraceOn())
    fprintf(stderr, "%s %06lld < %s\n", settings_.port_path.c_str(), TraceMs(), line.c_str());
  const bool ok = line == "OK";
  const bool connect = line == "CONNECT";
  const bool error = line == "ERROR" || line == "+FCERROR";
  const bool no_carrier = line == "NO CARRIER";
  const bool refused =
      line == "BUSY" || line == "NO DIALTONE" || line == "NO DIAL TONE" || line == "NO ANSWER";
  if (line == "RING") {
    // Rings of one call come a few seconds apart.
    const auto now = Clock::now();
    if (now - last_ring_ > 10s)
      rings_ = 0;
    last_ring_ = now;
    ++rings_;
    return;
  }
  if (no_carrier && state_ == LinkState::kConnected)
    no_carrier_seen_ = true;
  else if (connect)
    no_carrier_seen_ = false;
  if (!(ok || connect || error || no_carrier || refused)) {
    if (link_ == Link::kSetup && setup_info_.size() < 16)
      setup_info_.push_back(line);
    return;  // information text (+FRH:3, ...)
  }
  switch (link_) {
    case Link::kSetup:
      setup_result_ = line;
      setup_done_ = true;
      break;
    case Link::kDialling:
      if (connect) {
        state_ = LinkState::kConnected;
        link_ = Link::kHdlcRxData;
        frame_.clear();
        dle_ = false;
        carrier_up_ = true;
        t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_UP, 1);
        t30_hdlc_accept(t30_, nullptr, SIG_STATUS_FRAMING_OK, 1);
        deadline_ = Clock::now() + kFrameTimeout;
      } else if (line == "BUSY") {
        Fail(LineFault::kBusy, "the line is busy (the modem answered BUSY)");
      } else if (line == "NO ANSWER") {
        Fail(LineFault::kNoAnswer, "no answer (the modem answered NO ANSWER)");
      } else if (no_carrier) {
        Fail(LineFault::kNoCarrier, "no fax machine answered (the modem answered NO CARRIER)");
      } else if (refused) {
        Fail(LineFault::kNoDialTone,
             "no dial tone on the modem's line (the modem answered " + line + ")");
      } else {
        Fail(LineFault::kRefused,
             "the modem refused the dial command " + last_command_ + " (" + line + ")");
      }
      break;
    case Link::kAnswering:
      if (connect) {
        // The modem sent CED and waits, in V.21, for our first frames.
        state_ = LinkState::kConnected;
        link_ = Link::kHdlcTxReady;
        heard_last_ = false;
        if (tx_request_ && tx_request_->hdlc && tx_request_->type == T30_MODEM_V21)
          tx_request_.reset();
        deadline_ = Clock::now() + kFrameTimeout;
      } else if (no_carrier) {
        Fail(LineFault::kNoCarrier, "the caller hung up before the modem answered (NO CARRIER)");
      } else {
        Fail(LineFault::kRefused, Where() + " could not answer the call (" + line + ")");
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
        StartTransmission(request);
      }
      break;
    case Link::kHdlcTxStart:
      if (connect) {
        link_ = Link::kHdlcTxReady;
        deadline_ = Clock::now() + kFrameTimeout;
      } else {
        FaxCommandRefused(line);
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
        Fail(LineFault::kRefused, Where() + " could not send a frame (" + line + ")");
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
        FaxCommandRefused(line);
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
        if (final && ok)
          CarrierDown();
        if (v21_fallback_) {
          // T.30 may still want the fast carrier after that frame.
          v21_fallback_ = false;
          fast_rx_issued_ = false;
        }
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
        FaxCommandRefused(line);
      }
      break;
    case Link::kDataTx:
    case Link::kDataTxEnd:
      if (ok && link_ == Link::kDataTxEnd) {
        link_ = Link::kCommand;
        data_hdlc_ = false;
        ecm_burst_ = false;
        StepComplete();
      } else if (!ok) {
        Fail(LineFault::kLost, Where() + " stopped sending the page data (" + line + ")");
      }
      break;
    case Link::kDataRxWait:
      if (connect) {
        link_ = Link::kDataRx;
        dle_ = false;
        data_carrier_ = true;
        if (data_hdlc_) {
          hdlc_rx_restart(hdlc_rx_);
          hdlc_rx_put_bit(hdlc_rx_, SIG_STATUS_TRAINING_SUCCEEDED);
        } else {
          t30_non_ecm_put_bit(t30_, SIG_STATUS_TRAINING_SUCCEEDED);
        }
        deadline_ = Clock::now() + kDataStallTimeout;
      } else if (line == "+FCERROR") {
        // The far end speaks V.21 instead: take its frames.
        link_ = Link::kCommand;
        data_hdlc_ = false;
        v21_fallback_ = true;
        Command("AT+FRH=3", Link::kHdlcRxWait, Clock::duration::max() / 2);
      } else if (line == "ERROR") {
        FaxCommandRefused(line);
      } else {
        link_ = Link::kCommand;
        data_hdlc_ = false;
      }
      break;
    case Link::kDataRx:
    case Link::kDataRxEnd:
      // NO CARRIER (or OK) once the data is over.
      DataCarrierDown();
      link_ = Link::kCommand;
      data_hdlc_ = false;
      break;
    case Link::kAborting:
      if (!connect) {
        link_ = Link::kCommand;
        CarrierDown();
        DataCarrierDown();
        data_hdlc_ = false;
      }
      break;
    case Link::kCommand:
    case Link::kHdlcTxReady:
    case Link::kHdlcRxData:
      if (no_carrier && state_ == LinkState::kConnected) {
        // The far end went away: T.30 times out on its own.
        link_ = Link::kCommand;
        CarrierDown();
      }
      break;
  }
}

void Class1Line::Modem::FaxCommandRefused(const std::string& line) {
  // A modem that has gone on hook refuses fax commands: after the far
  // end's carrier vanished, that is the far end hanging up.
  if (no_carrier_seen_)
    Fail(LineFault::kHungUp, "the far end hung up during the call (the modem lost its carrier)");
  else
    Fail(LineFault::kRefused, Where() + " refused " + last_command_ + " (" + line + ")");
}

void Class1Line::Modem::CarrierDown() {
  if (!carrier_up_)
    return;
  carrier_up_ = false;
  t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_DOWN, 1);
}

void Class1Line::Modem::Fail(LineFault fault, const std::string& status) {
  owner_.Fail(fault, status);
  state_ = LinkState::kEnded;
  ended_ = true;
}

void Class1Line::Modem::StartTransmission(const TxRequest& request) {
  if (request.hdlc && request.type == T30_MODEM_V21) {
    Command("AT+FTH=3", Link::kHdlcTxStart, kCommandTimeout);
    return;
  }
  data_hdlc_ = request.hdlc;
  if (data_hdlc_)
    hdlc_tx_flags(hdlc_tx_, PreambleFlags(request.bit_rate));
  data_bit_rate_ = std::max(2400, request.bit_rate);
  data_bytes_ = 0;
  Command("AT+FTM=" + std::to_string(
                          ModulationCode(request.type, request.bit_rate, request.short_train != 0)),
          Link::kDataTxStart, kCommandTimeout);
}

void Class1Line::Modem::Drive() {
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
        } else if (tx_request_->type != T30_MODEM_V21 &&
                   ModulationCode(tx_request_->type, tx_request_->bit_rate, false) < 0) {
          Fail(LineFault::kRefused,
               "T.30 asked for an unknown modulation " + std::to_string(tx_request_->type));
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
      } else if ((rx_type_ == T30_MODEM_V27TER || rx_type_ == T30_MODEM_V29 ||
                  rx_type_ == T30_MODEM_V17) &&
                 !fast_rx_issued_) {
        int code = ModulationCode(rx_type_, rx_bit_rate_, rx_short_train_ != 0);
        data_hdlc_ = rx_hdlc_;
        // One receive for each thing T.30 asks for.
        fast_rx_issued_ = true;
        if (code < 0)
          Fail(LineFault::kRefused,
               "T.30 asked for an unknown modulation " + std::to_string(rx_type_));
        else
          Command("AT+FRM=" + std::to_string(code), Link::kDataRxWait, kFrameTimeout * 3);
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
        if (TraceOn())
          fprintf(stderr, "%s %06lld > (a frame of %zu bytes)\n", settings_.port_path.c_str(),
                  TraceMs(), frame.size());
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
      if (tx_request_ || (rx_type_ != T30_MODEM_V21 && !v21_fallback_)) {
        Write(std::string(1, kCan));
        link_ = Link::kAborting;
        deadline_ = Clock::now() + kCommandTimeout;
      }
      break;
    case Link::kDataRxWait:
    case Link::kDataRx:
      if (tx_request_) {
        Write(std::string(1, kCan));
        link_ = Link::kAborting;
        deadline_ = Clock::now() + kCommandTimeout;
      }
      break;
    case Link::kDataTx:
      FillData();
      break;
    default:
      break;
  }
}

void Class1Line::Modem::FillData() {
  while (out_.size() < kDataAhead && !data_ended_) {
    int byte = 0;
    int bits = 0;
    for (; bits < 8; ++bits) {
      int bit = data_hdlc_ ? hdlc_tx_get_bit(hdlc_tx_) : t30_non_ecm_get_bit(t30_);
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

int Class1Line::Modem::Pump(int wait_ms) {
  if (ended_ || t30_ == nullptr)
    return 0;
  Drive();
  if (!ended_)
    PumpIo(std::max(1, wait_ms));
  const auto now = Clock::now();
  int64_t samples =
      std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick_).count() *
      kSampleRate / 1000000;
  samples = std::min<int64_t>(samples, kSampleRate);
  if (samples > 0) {
    last_tick_ += std::chrono::microseconds(samples * 1000000 / kSampleRate);
    t30_timer_update(t30_, static_cast<int>(samples));
  }
  if (!ended_ && now > deadline_) {
    if (link_ == Link::kDialling)
      Fail(LineFault::kNoAnswer,
           "no answer from " + Where() + " within " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(kDialTimeout).count()) +
               " s of dialling");
    else
      Fail(LineFault::kTimedOut, Where() + " stopped answering (after " + last_command_ + ")");
  }
  return static_cast<int>(samples);
}

void Class1Line::Modem::HangUp() {
  if (fd_ < 0) {
    state_ = LinkState::kIdle;
    return;
  }
  LineFailure saved = owner_.failure();
  owner_.ClearFailure();
  out_.clear();
  // Leave a data mode first: the end of the data, or any byte to stop a
  // receive; the modem answers with a result code.
  if (link_ != Link::kCommand && link_ != Link::kSetup) {
    const bool data =
        link_ == Link::kDataTxStart || link_ == Link::kDataTx || link_ == Link::kDataTxEnd;
    const bool sending = data || link_ == Link::kHdlcTxStart || link_ == Link::kHdlcTxReady ||
                         link_ == Link::kHdlcTxSent || link_ == Link::kHdlcTxEnding;
    link_ = Link::kSetup;
    setup_done_ = false;
    Write(sending ? std::string{kDle, kEtx} : std::string(1, kCan));
    // A modem sends what it holds before it answers: its buffer and the
    // port's, some 8 KB, take seconds at a slow rate.
    auto until = Clock::now() + 3s +
                 (data ? std::chrono::milliseconds(kModemHeldBytes * 8 * 1000 / data_bit_rate_)
                       : std::chrono::milliseconds(0));
    while (owner_.failure().fault == LineFault::kNone && Clock::now() < until) {
      PumpIo(50);
      if (setup_done_ && setup_result_ == "CONNECT") {
        // It asks for the next frame (or has just started): end it.
        setup_done_ = false;
        Write(std::string{kDle, kEtx});
      } else if (setup_done_) {
        break;
      }
    }
  }
  link_ = Link::kSetup;
  bool port_ok = owner_.failure().fault == LineFault::kNone;
  if (port_ok)
    SetupCommand("ATH0", kCommandTimeout);
  port_ok = port_ok && owner_.failure().fault == LineFault::kNone;
  owner_.ClearFailure();
  if (saved.fault != LineFault::kNone)
    owner_.Fail(saved.fault, saved.text);
  // A line that answers keeps its port; one that only sends lets it go.
  if (!settings_.answers || !port_ok)
    Close();
  carrier_up_ = data_carrier_ = data_hdlc_ = ecm_burst_ = false;
  frames_.clear();
  tx_request_.reset();
  rx_type_ = T30_MODEM_NONE;
  fast_rx_issued_ = v21_fallback_ = no_carrier_seen_ = false;
  pending_steps_ = 0;
  shutdown_requested_ = final_frame_sent_ = false;
  heard_last_ = true;
  rings_ = 0;
  state_ = state_ == LinkState::kEnded ? LinkState::kEnded : LinkState::kIdle;
}

Class1Line::Class1Line(Class1Settings settings)
    : modem_(std::make_unique<Modem>(*this, std::move(settings))) {}

Class1Line::~Class1Line() = default;

std::string Class1Line::name() const {
  return modem_->settings().port_name;
}

LineOffer Class1Line::offer() const {
  LineOffer offer;
  offer.modems = modem_->modems();
  offer.ecm = modem_->ecm();
  offer.mr = modem_->settings().mr;
  offer.answers = modem_->settings().answers;
  offer.rings = modem_->settings().rings;
  return offer;
}

t30_state_t* Class1Line::Dial(const std::string& number) {
  ClearFailure();
  return modem_->Dial(number);
}

bool Class1Line::WaitForCall(int wait_ms) {
  return modem_->WaitForCall(wait_ms);
}

t30_state_t* Class1Line::Answer() {
  ClearFailure();
  return modem_->Answer();
}

int Class1Line::Pump(int wait_ms) {
  return modem_->Pump(wait_ms);
}

LinkState Class1Line::state() const {
  return modem_->state();
}

void Class1Line::HangUp() {
  modem_->HangUp();
}

ModemOptions ParseModemOptions(const std::string& options) {
  ModemOptions parsed;
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(';', start);
    if (end == std::string::npos)
      end = options.size();
    const std::string item = Trim(options.substr(start, end - start));
    start = end + 1;
    if (item.empty())
      continue;
    if (item == "answer") {
      parsed.answers = true;
    } else if (item == "noecm") {
      parsed.ecm = false;
    } else if (item.rfind("rings=", 0) == 0) {
      const std::string number = item.substr(6);
      if (number.empty() || number.size() > 2 ||
          number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) < 1 ||
          std::stoi(number) > 20)
        throw AppError(kInvalidProcedureCall,
                       "modem option \"" + item + "\": a ring count from 1 to 20 is needed");
      parsed.answers = true;
      parsed.rings = std::stoi(number);
    } else {
      throw AppError(kInvalidProcedureCall,
                     "modem option \"" + item + "\" is unknown (known: answer, rings=N, noecm)");
    }
  }
  return parsed;
}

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

}  // namespace telquin::fax::lines
