#pragma once
// Sending through a serial Class 1 fax modem. The modem only modulates:
// T.30 runs here, and each of its steps becomes an AT command (AT+FTH=3 and
// AT+FRH=3 for V.21 HDLC frames, AT+FTM=n for the page data, AT+FTS=n for
// silence), paced by the wall clock.

#include <string>

#include "call_stop.h"
#include "fax_store.h"

namespace telquin::fax {

struct ModemCall {
  std::string port_path;  // /dev/ttyS0
  std::string port_name;  // the device name shown in the log's Port column
  std::string init;       // the device's init string (DeviceInit), sent before dialling
  std::string number;     // the fax number as queued
  std::string tx_file;    // the fax file that goes out
  std::string station_id;
  // Set by another thread when the runner stops (null: never). kDrain hangs
  // up a call that has no CONNECT yet (outcome not_reached); kCut hangs up
  // any call, which fails as cut short.
  const CallStopFlag* stop = nullptr;
  // Time after which the call is given up; 0: the longest the fax file can
  // need (CallLineLimit).
  double line_seconds = 0;
};

// Dials, sends and hangs up; every failure (modem silent or gone, dial
// refused, T.30 failure) is an unsuccessful outcome with its status text.
SendOutcome RunClass1ModemCall(const ModemCall& call);

// What the dial command gets from a fax number: digits and the dial
// modifiers + * # , W P T; spaces, dashes, brackets and dots are dropped.
// Empty when nothing is left to dial.
std::string DialString(const std::string& number);

}  // namespace telquin::fax
