/*
 * Keeps one entry per failing step in a map and decides, report by report, what gets written.
 * Filter adds or updates the entry, Cleared removes it once the step works, and Forget drops
 * entries gone quiet. Callers write whatever text comes back and skip an empty one.
 */
#include "repeated_reports.h"

#include <cstdlib>
#include <ctime>

namespace telquin {
namespace {

std::string TimeOfDay(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string Times(int64_t count) {
  return std::to_string(count) + (count == 1 ? " time" : " times");
}

}  // namespace

RepeatedReports::RepeatedReports(Clock clock, std::chrono::milliseconds first_interval)
    : clock_(std::move(clock)), first_interval_(first_interval) {}

std::string RepeatedReports::Filter(const std::string& key, const std::string& what,
                                    const std::string& report) {
  const auto now = clock_();
  // Runs before the lookup, so no iterator is held across its erasures and a stale step is
  // reported in full again.
  Forget(now);
  auto found = failing_.find(key);
  if (found == failing_.end() || found->second.report != report) {
    Failing& entry = failing_[key];
    entry = Failing{what, report, now + first_interval_, now, first_interval_, 0, 0, now, now};
    return report;
  }
  Failing& entry = found->second;
  entry.last_seen = now;
  // Counted before the due check, so a short entry includes the report that triggers it: with a 60
  // s interval and a failure every 10 s, the first says 6 times.
  ++entry.held;
  ++entry.held_total;
  if (now < entry.next_entry)
    return "";
  std::string text = "Still failing: " + entry.what + ": the same error " + Times(entry.held) +
                     " more since " + ClockText(entry.written_at);
  if (entry.written_at != entry.reported_at)
    text += " (first reported at " + ClockText(entry.reported_at) + ")";
  entry.written_at = now;
  entry.held = 0;
  // From 60 s the gaps run 120 s, 240 s and so on, capped at 3840 s.
  entry.interval = std::min(entry.interval * 2, first_interval_ * kMaxIntervalFactor);
  entry.next_entry = now + entry.interval;
  return text;
}

std::string RepeatedReports::Cleared(const std::string& key) {
  auto found = failing_.find(key);
  if (found == failing_.end())
    return "";
  const Failing entry = std::move(found->second);
  failing_.erase(found);
  // The total is tested because held returns to 0 at each short entry.
  if (entry.held_total == 0)
    return "";
  return "No longer failing: " + entry.what + ", after the same error " + Times(entry.held_total) +
         " more since its report at " + ClockText(entry.reported_at);
}

// A steady clock has no time of day, so the moment's age is subtracted from the present wall time.
std::string RepeatedReports::ClockText(std::chrono::steady_clock::time_point when) const {
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(clock_() - when);
  return TimeOfDay(std::time(nullptr) - static_cast<std::time_t>(ago.count()));
}

void RepeatedReports::Forget(std::chrono::steady_clock::time_point now) {
  // A step not tried for long (its job was taken away) starts afresh.
  const auto stale = first_interval_ * kMaxIntervalFactor * 2;
  for (auto it = failing_.begin(); it != failing_.end();)
    it = now - it->second.last_seen > stale ? failing_.erase(it) : std::next(it);
}

RepeatedReports& ServerReports() {
  static RepeatedReports reports(std::chrono::steady_clock::now, [] {
    const char* text = std::getenv("TELQUIN_REPORT_REPEAT_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    // Unset, non-numeric, zero or negative values all give the one-minute default.
    return std::chrono::milliseconds(ms > 0 ? ms : 60000);
  }());
  return reports;
}

}  // namespace telquin
