#include "inbound_router.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "fax_fields.h"
#include "fax_pdf.h"
#include "file_version.h"
#include "folder_delivery.h"
#include "page.h"
#include "server_log.h"
#include "settings.h"
#include "system_log.h"

namespace telquin::inbound {
namespace {

// Programs running for deliveries at once; more wait for a later tick.
constexpr size_t kMaxRunning = 8;
constexpr int64_t kMaxRetryDelay = 3600;
constexpr int kBatch = 100;
constexpr int64_t kDefaultRetentionDays = 90;
constexpr const char kMessageIdKey[] = "urn:schemas:mailheader:message-id";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file)
    throw AppError(kPathFileAccessError, "cannot write " + path);
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

// Letters, digits, '-' and '.' only: a part of a Message-ID or address.
std::string Token(const std::string& text) {
  std::string out;
  for (char c : text)
    out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '-';
  return out.empty() ? "telquin" : out;
}

int64_t SettingNumber(const char* name, int64_t fallback) {
  const std::string text = ReadSetting("Routing", name, "");
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return text.empty() || end == text.c_str() || value < 0 ? fallback : value;
}

}  // namespace

InboundRouter::InboundRouter(std::unique_ptr<fax::FaxStore> store, std::string spool)
    : store_(std::move(store)), spool_(std::move(spool)) {}

std::unique_ptr<InboundRouter> InboundRouter::Create() {
  return std::make_unique<InboundRouter>(fax::OpenFaxStore(FaxStorePath(), FaxServerName()),
                                         FaxSpoolFolder() + "/inbound");
}

int64_t InboundRouter::RetryDelay(int attempt, int64_t base) {
  int64_t delay = std::max<int64_t>(base, 1);
  for (int i = 1; i < attempt && delay < kMaxRetryDelay; ++i)
    delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

void InboundRouter::Tick(int64_t now) {
  retry_base_ = SettingNumber("RetryDelay", 60);
  std::string step = "Route received faxes";
  try {
    Route(now);
    step = "Deliver received faxes";
    Work(now);
  } catch (const std::exception& failure) {
    const AppError* error = dynamic_cast<const AppError*>(&failure);
    try {
      WriteMessage(
          ErrorReportText(step, "RouteReceivedFax",
                          error != nullptr ? *error : AppError(kFaxStoreError, failure.what())),
          false);
    } catch (const AppError&) {
    }
  }
}

void InboundRouter::Route(int64_t now) {
  std::vector<std::string> problems;
  std::vector<fax::ReceivedEntry> faxes = store_->UnroutedReceived(kBatch);
  if (faxes.empty())
    return;
  const RoutingTable table = LoadRoutingTable(&problems);
  for (const std::string& problem : problems)
    WriteMessage("Routing rule left out: " + problem, false);
  for (const fax::ReceivedEntry& fax : faxes) {
    const RouteQuery query{fax.called_number, fax.port, fax.remote_id,
                           MinuteOfDay(fax.received_at)};
    const RoutingRule* rule = SelectRule(table, query);
    std::vector<fax::Delivery> plan;
    if (rule != nullptr) {
      for (size_t i = 0; i < rule->destinations.size(); ++i) {
        fax::Delivery delivery;
        delivery.fax_id = fax.id;
        delivery.index = static_cast<int>(i + 1);
        delivery.target = DescribeDestination(rule->destinations[i]);
        delivery.destination = EncodeDestination(rule->destinations[i]);
        plan.push_back(std::move(delivery));
      }
    }
    if (!store_->PlanDeliveries(fax.id, rule != nullptr ? rule->name : "", plan, now))
      continue;
    const std::string what = "Received fax " + std::to_string(fax.id) + " from '" + fax.remote_id +
                             "' for '" + fax.called_number + "' on " + fax.port + ", " +
                             std::to_string(fax.pages) + " page(s): ";
    if (rule == nullptr)
      WriteMessage(what + "no routing rule matches; it stays in the received log", false);
    else
      WriteMessage(what + "routed by rule '" + rule->name + "' to " + std::to_string(plan.size()) +
                       " destination(s)",
                   false);
  }
}

void InboundRouter::CollectEnded(int64_t now) {
  ReapMonitors(monitors_);
  for (auto it = running_.begin(); it != running_.end();) {
    std::optional<ChildOutcome> outcome = CheckMonitored(it->second.work);
    if (!outcome) {
      ++it;
      continue;
    }
    const Running run = it->second;
    it = running_.erase(it);
    Finish(run, *outcome, now);
  }
}

void InboundRouter::FinishRunning(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  try {
    while (!running_.empty() && std::chrono::steady_clock::now() < end) {
      CollectEnded(time(nullptr));
      if (!running_.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& failure) {
    SystemLogError("TelquinSrv",
                   std::string("cannot record a delivery at the stop: ") + failure.what());
  }
}

void InboundRouter::Work(int64_t now) {
  CollectEnded(now);
  for (const fax::Delivery& delivery : store_->DeliveriesDue(now, kBatch)) {
    if (running_.count({delivery.fax_id, delivery.index}) != 0)
      continue;
    std::optional<fax::ReceivedEntry> fax = store_->ReceivedOf(delivery.fax_id);
    if (!fax)
      continue;
    const bool folder = DecodeDestination(delivery.destination).kind == DestinationKind::kFolder;
    if (!folder && running_.size() >= kMaxRunning)
      continue;
    if (delivery.state == "started")
      Resume(delivery, *fax, now);
    else
      Start(delivery, *fax, now);
  }
}

std::string InboundRouter::WorkFolder(const fax::Delivery& delivery) const {
  return spool_ + "/" + std::to_string(delivery.fax_id) + "-" + std::to_string(delivery.index) +
         "-" + std::to_string(delivery.attempts);
}

std::string InboundRouter::PostvaneProgram() const {
  std::string program = ReadSetting("Routing", "PostvaneProgram", "");
  if (!program.empty())
    return program;
  program = ExecutableFolder() + "/Postvane";
  return Exists(program) ? program : "Postvane";
}

void InboundRouter::Start(fax::Delivery delivery, const fax::ReceivedEntry& fax, int64_t now) {
  std::error_code ignored;
  if (delivery.attempts > 0)
    std::filesystem::remove_all(WorkFolder(delivery), ignored);
  ++delivery.attempts;
  delivery.state = "started";
  // Recorded before anything is delivered: a restart knows to look.
  store_->UpdateDelivery(delivery, now);
  Resume(delivery, fax, now);
}

void InboundRouter::Resume(const fax::Delivery& delivery, const fax::ReceivedEntry& fax,
                           int64_t now) {
  const Destination destination = DecodeDestination(delivery.destination);
  if (destination.kind == DestinationKind::kFolder) {
    // Renames onto names derived from the fax ID: doing it again after a
    // crash replaces the same files.
    try {
      DeliverToFolder(destination, fax);
      Done(delivery, now);
    } catch (const AppError& error) {
      Failed(delivery, error.description(), now);
    }
    return;
  }

  Running run{delivery, WorkFolder(delivery), "", ""};
  if (destination.kind == DestinationKind::kMail) {
    run.command = run.work + "/mail.cmd";
    run.command_text = ReadFile(run.work + "/mail.sent");
  }
  if (std::optional<ChildOutcome> before = CheckMonitored(run.work); !before) {
    running_[{delivery.fax_id, delivery.index}] = run;  // still running from before a restart
    return;
  } else if (before->kind != ChildOutcome::kNotStarted || before->code != 0) {
    if (before->kind == ChildOutcome::kLost && destination.kind == DestinationKind::kMail &&
        Exists(run.command) && ReadFile(run.command) == run.command_text) {
      // Postvane never finished: send again with the same Message-ID.
    } else if (before->kind == ChildOutcome::kLost && destination.kind != DestinationKind::kMail) {
      GiveUp(delivery,
             "the server stopped while " + DescribeDestination(destination) +
                 " ran and its outcome was lost; use \"deliver again\" to repeat it",
             now);
      return;
    } else {
      Finish(run, *before, now);
      return;
    }
  }

  try {
    std::error_code ignored;
    std::filesystem::create_directories(run.work, ignored);
    const FaxFields fields = FieldsOf(fax);
    const std::string pdf = run.work + "/fax-" + std::to_string(fax.id) + ".pdf";
    WriteFaxPdf(fax.image, pdf);
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    int timeout = destination.timeout_seconds > 0 ? destination.timeout_seconds : 60;
    switch (destination.kind) {
      case DestinationKind::kMail: {
        WriteFile(run.work + "/body.txt", Expand(destination.body, fields));
        std::string subject = OneLine(Expand(destination.subject, fields));
        if (subject.find_first_not_of(' ') == std::string::npos)
          subject = "Fax " + std::to_string(fax.id);
        const std::string from = destination.from.empty()
                                     ? "telquin@" + Token(HostName())
                                     : OneLine(Expand(destination.from, fields));
        // The Message-ID is the fax's and the destination's: a mail sent
        // again after a crash is the same mail to its readers' systems.
        const std::string message_id = "<telquin-fax-" + std::to_string(fax.id) + "-" +
                                       std::to_string(delivery.index) + "@" +
                                       Token(store_->server()) + ">";
        run.command_text = "Recipient=" + OneLine(destination.recipient) + "\r\nFrom=" + from +
                           "\r\nSubject=" + subject + "\r\nMessageFile=" + run.work +
                           "/body.txt\r\nAttachment=" + pdf + "\r\n" + kMessageIdKey + "=" +
                           message_id + "\r\n";
        WriteFile(run.work + "/mail.sent", run.command_text);
        WriteFile(run.command, run.command_text);
        argv = {PostvaneProgram(), run.command};
        timeout = 600;
        break;
      }
      case DestinationKind::kPrinter:
        argv = {ReadSetting("Routing", "PrintProgram", "lp"),
                "-d",
                destination.printer,
                "-t",
                "Fax " + std::to_string(fax.id) + " from " + OneLine(fax.remote_id),
                "--",
                pdf};
        break;
      case DestinationKind::kProgram: {
        FaxFields with_files = fields;
        with_files["tiff"] = fax.image;
        with_files["pdf"] = pdf;
        for (const std::string& arg : destination.program)
          argv.push_back(Expand(arg, with_files));
        environment = {"TELQUIN_FAX_ID=" + fields.at("id"),
                       "TELQUIN_FAX_DATE=" + fields.at("date"),
                       "TELQUIN_FAX_TIME=" + fields.at("time"),
                       "TELQUIN_FAX_TSI=" + OneLine(fax.remote_id),
                       "TELQUIN_FAX_DID=" + OneLine(fax.called_number),
                       "TELQUIN_FAX_PAGES=" + fields.at("pages"),
                       "TELQUIN_FAX_LINE=" + OneLine(fax.port),
                       "TELQUIN_FAX_TIFF=" + fax.image,
                       "TELQUIN_FAX_PDF=" + pdf};
        break;
      }
      case DestinationKind::kFolder:
        break;
    }
    monitors_.push_back(StartMonitored(run.work, argv, environment, timeout));
    running_[{delivery.fax_id, delivery.index}] = run;
  } catch (const AppError& error) {
    Failed(delivery, error.description(), now);
  }
}

void InboundRouter::Finish(const Running& run, const ChildOutcome& outcome, int64_t now) {
  const Destination destination = DecodeDestination(run.delivery.destination);
  if (destination.kind == DestinationKind::kMail) {
    // Postvane's answer is at the command file's path: gone means sent.
    if (outcome.kind != ChildOutcome::kNotStarted && !Exists(run.command)) {
      Done(run.delivery, now);
      return;
    }
    std::string result = Exists(run.command) ? ReadFile(run.command) : "";
    if (outcome.kind == ChildOutcome::kNotStarted)
      result = "Postvane " + outcome.Describe();
    else if (result == run.command_text)
      result = "Postvane left the command file as it was (" + outcome.Describe() +
               "; see its debug log)";
    Failed(run.delivery, OneLine(result), now);
    return;
  }
  if (outcome.kind == ChildOutcome::kExited && outcome.code == 0) {
    Done(run.delivery, now);
    return;
  }
  Failed(run.delivery, OneLine(DescribeDestination(destination) + ": " + outcome.Describe()), now);
}

void InboundRouter::Done(fax::Delivery delivery, int64_t now) {
  delivery.state = "done";
  delivery.last_error.clear();
  store_->UpdateDelivery(delivery, now);
  std::error_code ignored;
  std::filesystem::remove_all(WorkFolder(delivery), ignored);
  WriteMessage("Fax " + std::to_string(delivery.fax_id) + " delivered to " + delivery.target,
               false);
}

void InboundRouter::Failed(fax::Delivery delivery, const std::string& error, int64_t now) {
  const int64_t delay = RetryDelay(delivery.attempts, retry_base_);
  delivery.state = "retry";
  delivery.next_try = now + delay;
  delivery.last_error = error;
  store_->UpdateDelivery(delivery, now);
  WriteMessage("Delivery of fax " + std::to_string(delivery.fax_id) + " to " + delivery.target +
                   " failed (attempt " + std::to_string(delivery.attempts) + "): " + error +
                   "; next try in " + std::to_string(delay) + " seconds",
               false);
}

void InboundRouter::GiveUp(fax::Delivery delivery, const std::string& error, int64_t now) {
  delivery.state = "failed";
  delivery.last_error = error;
  store_->UpdateDelivery(delivery, now);
  WriteMessage("Delivery of fax " + std::to_string(delivery.fax_id) + " to " + delivery.target +
                   " stopped: " + error,
               false);
}

std::unordered_set<std::string> InboundRouter::DeletableReceived(int64_t now) {
  const int64_t days = SettingNumber("RetentionDays", kDefaultRetentionDays);
  std::unordered_set<std::string> ids;
  for (int64_t id : store_->ReceivedPastRetention(now - days * 86400))
    ids.insert(std::to_string(id));
  return ids;
}

}  // namespace telquin::inbound
