#pragma once
// Makes the program a service: it runs in the foreground under systemd (or the
// pidfile supervisor), SIGTERM/SIGINT raise Stop, SIGUSR1 Pause, SIGUSR2
// Continue, and Start follows StartService(). Events run on the loop's thread.

#include <functional>
#include <string>

#include "event_loop.h"

namespace telquin {

class ServiceHost {
 public:
  struct Handlers {
    std::function<void(bool& success)> on_start;
    std::function<void(bool& success)> on_pause;
    std::function<void(bool& success)> on_continue;
    std::function<void()> on_stop;
  };

  ServiceHost(EventLoop& loop, std::string service_name, std::string display_name);

  // Blocks the control signals in the calling thread, so threads started
  // afterwards inherit the block and the signals reach the loop only. Call it
  // first thing in main, before any component starts a thread.
  static void BlockControlSignals();

  void SetHandlers(Handlers handlers);
  // Begins running as a service: watches the control signals, raises Start on
  // the loop and tells systemd the service is ready (when NOTIFY_SOCKET is set).
  void StartService();
  // Raises the Stop event from the program itself (its work is done): unlike
  // a stop signal, nothing that runs meanwhile is told to stop early.
  void StopService();
  // The one-line status the service manager shows (sd_notify STATUS=).
  void SetStatus(const std::string& text);

  const std::string& service_name() const { return service_name_; }
  const std::string& display_name() const { return display_name_; }

 private:
  void OnSignal(int signal);
  void Stop();
  void Notify(const std::string& state);

  EventLoop& loop_;
  std::string service_name_;
  std::string display_name_;
  Handlers handlers_;
  bool stopping_ = false;
};

}  // namespace telquin
