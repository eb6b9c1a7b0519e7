#pragma once
// Makes the line a configured fax device stands for. The only place that
// maps a device's kind to a kind of line.

#include <functional>
#include <memory>
#include <string>

#include "fax_store.h"
#include "lines/line.h"

namespace telquin::fax::lines {

struct LineContext {
  // A fresh path for a fax the line's far end receives (software line).
  std::function<std::string()> rx_image;
  // Takes a fax received on the line, to be filed.
  std::function<void(const ReceivedFax&)> file_received;
  // The folder of the store, where SIP accounts keep their secrets.
  std::string store_folder;
};

// Raises error 5 for options the line does not know, kFaxDeviceError for a
// device kind no line is known for.
std::unique_ptr<Line> OpenLine(const Device& device, const LineContext& context);

// Whether the device can carry calls at all (a modem must speak Class 1 or
// 1.0).
bool LineUsable(const Device& device);

// Whether the device is a real line (a fax modem): where one is, test lines
// stay idle.
bool IsRealLine(const Device& device);

// Whether the device's port is shared with other programs and must be
// locked for a call.
bool NeedsPortLock(const Device& device);

// Whether the device takes calls that ring in (its line then stays open and
// its port locked while the runner runs).
bool Answers(const Device& device);

}  // namespace telquin::fax::lines
