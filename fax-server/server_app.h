#pragma once
// The server's main window stand-in: the service events, start-up and the
// scan timer, wired on one event loop.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_loop.h"
#include "job_procedures.h"
#include "scan.h"
#include "service_host.h"

namespace telquin {

struct ServerOptions {
  std::chrono::milliseconds tick_interval{5000};
  // 0: run until the Stop event; N: run N ticks, the first at once, then stop.
  int ticks = 0;
};

class ServerApp {
 public:
  ServerApp(EventLoop& loop, std::unique_ptr<DocumentConversion> conversion,
            std::unique_ptr<FaxRoad> fax_road, ServerOptions options);

  // Form_Load: starts the service and opens the message log.
  void Form_Load();
  // Runs the loop until the Stop event, then lets the calls under way
  // finish (see FinishCalls).
  int Run();
  // See Scanner::SetRunDirectoryGuard.
  void SetRunDirectoryGuard(std::function<void(const std::string&)> guard) {
    scanner_.SetRunDirectoryGuard(std::move(guard));
  }
  // Work run after the scan at every tick (inbound routing).
  void SetAfterScan(std::function<void()> work) { after_scan_ = std::move(work); }

 private:
  void OnTick();
  void OnStop();
  // After the Stop event: the fax queue claims nothing more and the calls
  // under way finish within the stop grace, told in the message log and in
  // the service's status. At the end of --ticks the faxes due go out first.
  void FinishCalls();
  bool LetEventsRun();
  // Writes the SIP lines' reports queued since the last tick.
  void WriteSipNotices();

  // The SIP threads' reports wait here for the loop's thread, which alone
  // writes the message log.
  struct SipNotices {
    std::mutex mutex;
    std::vector<std::string> texts;
  };

  EventLoop& loop_;
  std::unique_ptr<DocumentConversion> conversion_;
  std::unique_ptr<FaxRoad> fax_road_;
  ServerOptions options_;
  ServiceHost svcMain_;
  Scanner scanner_;
  int ticks_done_ = 0;
  bool ticks_ended_ = false;  // the stop is the end of --ticks
  std::function<void()> after_scan_;
  std::shared_ptr<SipNotices> sip_notices_ = std::make_shared<SipNotices>();
};

}  // namespace telquin
