#pragma once
// Serial fax modems: the ports to look at, the AT probe that finds a fax
// class, and the UUCP lock files that keep two programs off one port.

#include <optional>
#include <string>
#include <vector>

namespace telquin::fax {

// /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, or the ':'-separated list in
// TELQUIN_FAX_PORTS.
std::vector<std::string> SerialPortCandidates();

// Sends AT and AT+FCLASS=? and returns the fax-capable class list the
// modem reports ("0,1,1.0"), or nothing when the port is no fax modem or
// stays silent. `timeout_ms` bounds each reply.
std::optional<std::string> ProbeFaxModem(const std::string& path, int timeout_ms = 1500);

// A UUCP lock file (LCK..name with the owner's PID, in TELQUIN_LOCK_DIR or
// /var/lock). Stale locks of dead processes are taken over.
class UucpLock {
 public:
  // Nothing when another live process holds the port; raises
  // kFaxDeviceError when the lock folder cannot be written.
  static std::optional<UucpLock> Acquire(const std::string& port_path);
  UucpLock(UucpLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  UucpLock& operator=(UucpLock&&) = delete;
  UucpLock(const UucpLock&) = delete;
  ~UucpLock();
  const std::string& path() const { return path_; }

 private:
  explicit UucpLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string UucpLockPath(const std::string& port_path);

}  // namespace telquin::fax
