#pragma once
// A serial Class 1 (or Class 1.0) fax modem as a line. The modem only
// modulates: T.30 runs here on a bare spandsp engine whose modem hooks
// become AT commands (AT+FTH=3 / AT+FRH=3 for V.21 frames, AT+FTM=n /
// AT+FRM=n for page data, AT+FTS / AT+FRS for silence), paced by the wall
// clock. With ECM the image frames are HDLC-framed here (spandsp's framer)
// and go through AT+FTM/AT+FRM as plain bits.

#include <memory>
#include <string>

#include "lines/line.h"

namespace telquin::fax::lines {

struct Class1Settings {
  std::string port_path;  // /dev/ttyS0
  std::string port_name;  // the device name shown in the log's Port column
  std::string init;       // the device's init string (DeviceInit), sent first
  bool ecm = true;        // offer error correction (and with it T.6)
  bool mr = true;         // offer 2D coding
  bool answers = false;   // takes calls that ring in
  int rings = 1;
};

class Class1Line : public Line {
 public:
  explicit Class1Line(Class1Settings settings);
  ~Class1Line() override;

  std::string name() const override;
  LineOffer offer() const override;
  // Opens the port, wakes and sets up the modem (init string, AT+FCLASS=1
  // or 1.0, its modulations from AT+FTM=?) and dials. Raises AppError when
  // the port cannot be opened.
  t30_state_s* Dial(const std::string& number) override;
  bool WaitForCall(int wait_ms) override;
  t30_state_s* Answer() override;
  int Pump(int wait_ms) override;
  LinkState state() const override;
  void HangUp() override;

  class Modem;

 private:
  std::unique_ptr<Modem> modem_;
};

// The device options of a modem line ("answer", "rings=N", "noecm",
// separated by ';'). Raises error 5 naming an option it does not know.
struct ModemOptions {
  bool answers = false;
  int rings = 1;
  bool ecm = true;
};
ModemOptions ParseModemOptions(const std::string& options);

// What the dial command gets from a fax number: digits and the dial
// modifiers + * # , W P T; spaces, dashes, brackets and dots are dropped.
// Empty when nothing is left to dial.
std::string DialString(const std::string& number);

}  // namespace telquin::fax::lines
