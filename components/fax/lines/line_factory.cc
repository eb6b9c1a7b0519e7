/*
 * Turns a device record into the line object that carries its calls, and answers questions about a
 * device from its record alone. Each function branches on the device's kind. Opening a modem line
 * copies the record and its parsed options into settings, while a SIP device is passed on whole to
 * its own opener. The predicates open no line.
 */
#include "lines/line_factory.h"

#include "app_error.h"
#include "fax_control.h"
#include "lines/class1_line.h"
#include "lines/software_line.h"
#include "sip/sip_lines.h"

namespace telquin::fax::lines {
namespace {

// Compares whole items of the comma-separated list, so "2.1" does not pass for "1". Spaces are
// dropped, and the loop runs one step past the end so that the last item is checked too: "0, 1.0"
// gives "0", then "1.0", and returns true.
bool SpeaksClass1(const std::string& classes) {
  std::string item;
  for (size_t i = 0; i <= classes.size(); ++i) {
    if (i == classes.size() || classes[i] == ',') {
      if (item == "1" || item == "1.0")
        return true;
      item.clear();
    } else if (classes[i] != ' ') {
      item += classes[i];
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<Line> OpenLine(const Device& device, const LineContext& context) {
  if (device.kind == kSoftwareLineKind)
    return std::make_unique<SoftwareLine>(device.name, ParseLineOptions(device.options),
                                          context.rx_image, context.file_received);
  if (device.kind == kModemKind) {
    Class1Settings settings;
    settings.port_path = device.path;
    settings.port_name = device.name;
    settings.init = device.init;
    // An unknown option raises here, before a line object exists.
    const ModemOptions options = ParseModemOptions(device.options);
    settings.answers = options.answers;
    settings.rings = options.rings;
    settings.ecm = options.ecm;
    return std::make_unique<Class1Line>(settings);
  }
  if (device.kind == sip::kSipKind) {
    // Dropped input and refused calls, rate-limited by the agent, go to
    // whatever the process set (the server's message log).
    return sip::OpenSipLine(device, context.store_folder, sip::SipNotice);
  }
  throw AppError(kFaxDeviceError, "the fax device \"" + device.name +
                                      "\" is of an unknown kind \"" + device.kind + "\"");
}

bool LineUsable(const Device& device) {
  if (device.kind == kModemKind)
    return SpeaksClass1(device.classes);
  return device.kind == kSoftwareLineKind || device.kind == sip::kSipKind;
}

bool IsRealLine(const Device& device) {
  return device.kind == kModemKind || device.kind == sip::kSipKind;
}

bool NeedsPortLock(const Device& device) {
  return device.kind == kModemKind;
}

bool Answers(const Device& device) {
  // A SIP channel takes the calls its account is sent.
  if (device.kind == sip::kSipKind)
    return true;
  // Software lines and modems without a suitable class stop here, before their options are parsed.
  if (device.kind != kModemKind || !LineUsable(device))
    return false;
  try {
    return ParseModemOptions(device.options).answers;
  } catch (const AppError&) {
    return false;  // checked when they were set; a hand-edited store answers nothing
  }
}

}  // namespace telquin::fax::lines
