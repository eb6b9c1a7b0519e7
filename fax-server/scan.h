#pragma once
// The scan of the run directory: one tick reloads the settings, lists the job
// files, clears finished fax-log entries and moves every job one step.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "job_procedures.h"

namespace telquin {

class Scanner {
 public:
  // let_events_run is called between jobs (after each job that acts, and
  // every few milliseconds while idle jobs are passed, always before the next
  // job that acts); it returns false once the program is stopping, and the
  // tick then visits no further job.
  Scanner(DocumentConversion& conversion, FaxRoad& fax_road, std::function<bool()> let_events_run);

  void tmrMain_Timer();
  // Called with the run directory before each scan of it; raises AppError
  // when this server may not serve it (another one does).
  void SetRunDirectoryGuard(std::function<void(const std::string&)> guard) {
    run_directory_guard_ = std::move(guard);
  }

  int32_t restart_counter() const { return restart_counter_; }

 private:
  void Scan();
  // Builds an entry from its parts (the tick's progress text, in a buffer
  // kept from entry to entry) and writes it.
  void Log(std::initializer_list<std::string_view> parts, bool detail = true);

  DocumentConversion& conversion_;
  FaxRoad& fax_road_;
  std::function<bool()> let_events_run_;
  std::function<void(const std::string&)> run_directory_guard_;
  int32_t restart_counter_ = 0;
  std::string progress_;
};

// After this many ticks in the stopped state RestartServer resumes faxing.
inline constexpr int32_t kRestartTicks = 119;

}  // namespace telquin
