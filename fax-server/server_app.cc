#include "server_app.h"

#include "fax_control.h"
#include "page.h"
#include "run_directory.h"
#include "server_log.h"
#include "settings.h"
#include "system_log.h"

namespace telquin {

// The scanner keeps references to the two modules, so their members must stay declared before it;
// the parameters are already moved from when it is built.
ServerApp::ServerApp(EventLoop& loop, std::unique_ptr<DocumentConversion> conversion,
                     std::unique_ptr<FaxRoad> fax_road, ServerOptions options)
    : loop_(loop),
      conversion_(std::move(conversion)),
      fax_road_(std::move(fax_road)),
      options_(options),
      svcMain_(loop, "Telquin", "Send Faxes for Orbiston Programs"),
      scanner_(*conversion_, *fax_road_, [this] { return LetEventsRun(); }) {}

void ServerApp::Form_Load() {
  // Each service event writes its setting before its entry.
  auto event = [](const char* stop_timer, const char* entry) {
    return [stop_timer, entry](bool& success) {
      WriteSetting("Control", "StopTimer", stop_timer);
      WriteMessage(entry, false);
      success = true;
    };
  };
  auto guarded = [](const char* procedure, std::function<void(bool&)> handler) {
    return [procedure, handler](bool& success) {
      try {
        handler(success);
      } catch (const AppError& error) {
        SystemLogError("TelquinSrv", ErrorReportText("", procedure, error));
      }
    };
  };
  svcMain_.SetHandlers({
      guarded("svcMain_Start", event("False", "Telquin Service Started")),
      guarded("svcMain_Pause", event("True", "Telquin Service Paused")),
      guarded("svcMain_Continue", event("False", "Telquin Service Continued")),
      [this] { OnStop(); },
  });

  try {
    svcMain_.StartService();
    if (!OpenMessageFile()) {
      // Nothing can be logged: stop before the Start event runs.
      loop_.Quit(1);
      return;
    }
    // Job-file updates that must go without a lease say so here, once.
    SetJobFileNotice([](const std::string& text) {
      try {
        WriteMessage(text, false);
      } catch (const AppError&) {
        SystemLogError("TelquinSrv", text);
      }
    });
    // Held to a few a minute by the lines themselves; a long backlog
    // (the loop stuck in a call) keeps its newest entries.
    SetSipNotice([notices = sip_notices_](const std::string& text) {
      std::lock_guard lock(notices->mutex);
      if (notices->texts.size() >= 1000)
        notices->texts.erase(notices->texts.begin());
      notices->texts.push_back(text);
    });
  } catch (const AppError& error) {
    try {
      WriteMessage(ErrorReportText("", "Form_Load", error), false);
    } catch (const AppError&) {
      SystemLogError("TelquinSrv", ErrorReportText("", "Form_Load", error));
    }
  }
  // The server runs on (the store may be mended while it waits, and the
  // jobs wait at their state), but says at once what is wrong.
  try {
    fax_road_->CheckStore();
  } catch (const AppError& error) {
    const std::string text =
        "The fax store cannot be used: " + error.description() + "; faxes are queued once it can";
    SystemLogError("TelquinSrv", text);
    try {
      WriteMessage(text, false);
    } catch (const AppError&) {
      // Standard error and the system log have it.
    }
  }

  const auto first =
      options_.ticks > 0 ? EventLoop::FirstTick::kAtOnce : EventLoop::FirstTick::kAfterInterval;
  loop_.SetTimer(options_.tick_interval, first, [this] { OnTick(); });
}

void ServerApp::WriteSipNotices() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(sip_notices_->mutex);
    texts.swap(sip_notices_->texts);
  }
  if (texts.empty())
    return;
  try {
    WriteMessages(texts, false);
  } catch (const AppError&) {
    for (const auto& text : texts)
      SystemLogError("TelquinSrv", text);
  }
}

void ServerApp::OnTick() {
  WriteSipNotices();
  scanner_.tmrMain_Timer();
  if (after_scan_)
    after_scan_();
  if (options_.ticks > 0 && ++ticks_done_ >= options_.ticks && !ticks_ended_) {
    ticks_ended_ = true;
    svcMain_.StopService();
  }
}

int ServerApp::Run() {
  const int code = loop_.Run();
  FinishCalls();
  return code;
}

void ServerApp::FinishCalls() {
  const std::chrono::seconds grace = StopGrace();
  bool told = false;
  auto write = [](const std::string& text) {
    try {
      WriteMessage(text, false);
    } catch (const AppError& error) {
      SystemLogError("TelquinSrv", ErrorReportText("", "svcMain_Stop", error));
    }
  };
  const QueueDrain drained = fax_road_->FinishCalls(grace, ticks_ended_, [&](int calls) {
    if (calls == 0)
      return;
    const std::string count = std::to_string(calls) + (calls == 1 ? " call" : " calls");
    svcMain_.SetStatus("Stopping: " + count + " finishing");
    // One entry as the drain begins; the status follows each call's end.
    if (!told)
      write("Stopping: " + count + " finishing (for at most " + std::to_string(grace.count()) +
            " s; a second stop hangs up at once)");
    told = true;
  });
  if (told || drained.finished + drained.returned + drained.cut > 0)
    write("Stopping: calls ended (" + std::to_string(drained.finished) + " finished, " +
          std::to_string(drained.returned) + " back in the queue for the next start, " +
          std::to_string(drained.cut) + " cut off and failed as interrupted)");
}

void ServerApp::OnStop() {
  WriteSipNotices();
  try {
    WriteMessage("Telquin Service Stopped", false);
  } catch (const AppError& error) {
    SystemLogError("TelquinSrv", ErrorReportText("", "svcMain_Stop", error));
  }
}

bool ServerApp::LetEventsRun() {
  loop_.ProcessPending();
  fax_road_->ProcessEvents();
  // Asked last, so that a quit requested during either call above ends the scan at once.
  return !loop_.quitting();
}

}  // namespace telquin
