/*
 * Builds the parts that main hands to the server and carries out the two set-up requests of the
 * command line. The functions that touch the fax store call UseFaxStoreSetting first, so that they
 * work on the store the settings name. The router is made before the fax road, which keeps a
 * reference to it. The set-up functions turn an AppError into a message and an exit status, while
 * the Make functions let it pass to the caller, except where the queue runner can't start.
 */
#include "server_modules.h"

#include <cstdio>
#include <ctime>

#include "app_error.h"
#include "conversion.h"
#include "fax_road.h"
#include "settings.h"
#include "system_log.h"

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion() {
  return MakeConversion();
}

std::unique_ptr<inbound::InboundRouter> MakeInboundRouter() {
  UseFaxStoreSetting();
  return inbound::InboundRouter::Create();
}

std::unique_ptr<FaxRoad> MakeFaxRoad(inbound::InboundRouter& router) {
  UseFaxStoreSetting();
  auto fxmSend = CreateFaxControl(FaxControlRole::kSend);
  // Until the first tick reads it again, the settings as the server started.
  fxmSend->SetAnswerFaxID(Settings().fax_id);
  try {
    fxmSend->StartQueueRunner();
  } catch (const AppError& error) {
    // Another server on the same fax store already sends; this one still
    // queues and checks.
    SystemLogError("TelquinSrv", "the fax queue is not run by this server: " + error.description());
  }
  // The road gets two separate controls, one for sending and one for checking; only the sending
  // one was asked to run the queue.
  auto road =
      std::make_unique<ServerFaxRoad>(std::move(fxmSend), CreateFaxControl(FaxControlRole::kCheck));
  // The callback holds the router by reference, so the router must live longer than the road. The
  // time is taken anew at each call.
  road->SetReceivedKeeper([&router] { return router.DeletableReceived(time(nullptr)); });
  return road;
}

int SetModemLineOptions(const std::string& port, const std::string& options) {
  try {
    UseFaxStoreSetting();
    SetModemOptions(port, options);
    std::printf("the fax modem on %s now has the options \"%s\" in %s\n", port.c_str(),
                options.c_str(), ShownFaxStorePath().c_str());
    return 0;
  } catch (const AppError& error) {
    std::fprintf(stderr, "TelquinSrv: cannot set the options \"%s\" of the fax modem on %s: %s\n",
                 options.c_str(), port.c_str(), error.description().c_str());
    return 1;
  }
}

int AddDevices(const std::vector<std::string>& names) {
  // "softline" or "softline:OPTIONS" (see SetSoftwareLines).
  const std::string kSoftline = "softline";
  std::vector<std::string> lines;
  std::vector<std::string> sip_accounts;
  for (const std::string& name : names) {
    // "sip:USER@HOST;..." (see AddSipAccount).
    if (name.rfind("sip:", 0) == 0) {
      sip_accounts.push_back(name);
      continue;
    }
    // "softline" and "softline:pace=4" pass, the second leaving "pace=4" as its options.
    // "softlines" is refused because the character after the prefix is not a colon. A refusal
    // returns before the store is touched, even if earlier names were good.
    if (name.compare(0, kSoftline.size(), kSoftline) != 0 ||
        (name.size() > kSoftline.size() && name[kSoftline.size()] != ':')) {
      std::fprintf(
          stderr,
          "TelquinSrv: unknown device '%s' (known: softline[:OPTIONS], sip:USER@HOST[;...])\n",
          name.c_str());
      return 2;
    }
    lines.push_back(name.size() > kSoftline.size() ? name.substr(kSoftline.size() + 1) : "");
  }
  try {
    UseFaxStoreSetting();
    // Skipped when only SIP accounts were given, because the call replaces the set of software
    // lines and an empty list must not stand for "none wanted".
    if (!lines.empty())
      for (const std::string& added : SetSoftwareLines(lines))
        std::printf("added %s to %s\n", added.c_str(), ShownFaxStorePath().c_str());
    for (const std::string& spec : sip_accounts)
      for (const std::string& added : AddSipAccount(spec))
        std::printf("added %s to %s\n", added.c_str(), ShownFaxStorePath().c_str());
    return 0;
  } catch (const AppError& error) {
    std::string given;
    for (const std::string& name : names)
      given += (given.empty() ? "'" : ", '") + name + "'";
    std::fprintf(stderr, "TelquinSrv: cannot add device %s: %s\n", given.c_str(),
                 error.description().c_str());
    return 1;
  }
}

}  // namespace telquin
