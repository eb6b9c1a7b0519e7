#pragma once
// Inbound routing, run by the server at every tick beside the scan: each
// received fax of this server is routed by the rules (the plan recorded in
// the delivery journal before anything is delivered), then each destination
// is delivered and recorded once. A delivery that fails is tried again with
// a growing delay and reported in the message log; the other destinations
// go on. A server killed at any point finishes at its next start what was
// not done, and delivers nothing twice: files go onto names derived from the
// fax ID, a mail carries a Message-ID derived from it, and a program's
// monitor (child_run.h) tells a restarted server how its run ended.
//
// Settings (SOFTWARE\Orbiston\Telquin\Routing): RetentionDays (90),
// RetryDelay (seconds before the first retry, doubled each time up to an
// hour; 60), PostvaneProgram (Postvane beside the server, else on PATH),
// PrintProgram ("lp").

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "child_run.h"
#include "fax_store.h"
#include "routing_rules.h"

namespace telquin::inbound {

class InboundRouter {
 public:
  // Works on `store` (its own connection) with work folders under `spool`.
  InboundRouter(std::unique_ptr<fax::FaxStore> store, std::string spool);
  // On the server's fax store, in its spool folder.
  static std::unique_ptr<InboundRouter> Create();

  // Routes new faxes and works on due deliveries; reports its own failures
  // in the message log and never throws.
  void Tick(int64_t now);
  // At a stop: waits up to `seconds` for the programs delivering now and
  // records how they ended (none is started), so a stop or restart of the
  // service cuts no delivery short. Never throws.
  void FinishRunning(int seconds);
  // IDs (as text) of received faxes that ClearLog may delete: routed, every
  // delivery done, older than the retention period.
  std::unordered_set<std::string> DeletableReceived(int64_t now);
  // Seconds before retry `attempt` (1 = the first retry).
  static int64_t RetryDelay(int attempt, int64_t base);

 private:
  struct Running {
    fax::Delivery delivery;
    std::string work;
    std::string command;  // the command file written for a mail ("" otherwise)
    std::string command_text;
  };

  void Route(int64_t now);
  // Records the outcome of every program that has ended.
  void CollectEnded(int64_t now);
  void Work(int64_t now);
  void Start(fax::Delivery delivery, const fax::ReceivedEntry& fax, int64_t now);
  void Resume(const fax::Delivery& delivery, const fax::ReceivedEntry& fax, int64_t now);
  void Finish(const Running& run, const ChildOutcome& outcome, int64_t now);
  void Done(fax::Delivery delivery, int64_t now);
  void Failed(fax::Delivery delivery, const std::string& error, int64_t now);
  void GiveUp(fax::Delivery delivery, const std::string& error, int64_t now);
  std::string WorkFolder(const fax::Delivery& delivery) const;
  std::string PostvaneProgram() const;

  std::unique_ptr<fax::FaxStore> store_;
  std::string spool_;
  std::map<std::pair<int64_t, int>, Running> running_;
  std::vector<pid_t> monitors_;
  int64_t retry_base_ = 60;
};

}  // namespace telquin::inbound
