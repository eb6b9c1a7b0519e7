#pragma once
// Error reports of a step that fails the same way at every tick (a job the
// store refuses, a full disk): the first is written in full, then only a
// short "still failing" entry at intervals that double, so a ring of 5,000
// records keeps its history. A report that differs, or one that comes back
// after the step worked, is written in full again. The job itself is left
// as its procedure leaves it (tried again at every tick).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace telquin {

class RepeatedReports {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The first "still failing" entry comes `first_interval` after the full
  // report; each later one twice as long after the one before, up to
  // kMaxIntervalFactor times the first.
  RepeatedReports(Clock clock, std::chrono::milliseconds first_interval);

  // What to write for this report of the step `key` (a procedure and the
  // job it works on; `what` names them for the short entry): the report
  // itself when it is new or changed, a short entry when one is due, or ""
  // when nothing is.
  std::string Filter(const std::string& key, const std::string& what, const std::string& report);
  // True while the last report of `key` was held back or written: a retry's
  // own entries may be held too until it is known to fail the same way.
  bool Repeating(const std::string& key) const { return failing_.count(key) != 0; }
  // The step worked: forgets its report. Returns a short entry to write when
  // reports were held back since the full one, else "".
  std::string Cleared(const std::string& key);

  static constexpr int kMaxIntervalFactor = 64;

 private:
  struct Failing {
    std::string what, report;
    std::chrono::steady_clock::time_point next_entry, last_seen;
    std::chrono::milliseconds interval{0};
    int64_t held = 0;  // reports held back since the last entry written
    int64_t held_total = 0;
    std::chrono::steady_clock::time_point reported_at;  // the full report
    std::chrono::steady_clock::time_point written_at;   // the last entry written
  };
  void Forget(std::chrono::steady_clock::time_point now);
  // The local time of day of a moment of the clock, for the entries.
  std::string ClockText(std::chrono::steady_clock::time_point when) const;

  Clock clock_;
  std::chrono::milliseconds first_interval_;
  std::map<std::string, Failing> failing_;
};

// The server's reports: the steady clock, a first interval of one minute
// (TELQUIN_REPORT_REPEAT_MS overrides, in milliseconds).
RepeatedReports& ServerReports();

}  // namespace telquin
