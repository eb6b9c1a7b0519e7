#include "server_modules.h"

#include <cstdio>

#include "app_error.h"
#include "conversion.h"
#include "fax_road.h"
#include "system_log.h"

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion() {
  return MakeConversion();
}

std::unique_ptr<FaxRoad> MakeFaxRoad() {
  auto fxmSend = CreateFaxControl(FaxControlRole::kSend);
  try {
    fxmSend->StartQueueRunner();
  } catch (const AppError& error) {
    // Another server on the same fax store already sends; this one still
    // queues and checks.
    SystemLogError("TelquinSrv", "the fax queue is not run by this server: " + error.description());
  }
  return std::make_unique<ServerFaxRoad>(std::move(fxmSend),
                                         CreateFaxControl(FaxControlRole::kCheck));
}

int AddDevice(const std::string& name) {
  // "softline" or "softline:OPTIONS" (see AddSoftwareLine).
  const std::string kSoftline = "softline";
  if (name.compare(0, kSoftline.size(), kSoftline) != 0 ||
      (name.size() > kSoftline.size() && name[kSoftline.size()] != ':')) {
    std::fprintf(stderr, "TelquinSrv: unknown device '%s' (known: softline[:OPTIONS])\n",
                 name.c_str());
    return 2;
  }
  const std::string options =
      name.size() > kSoftline.size() ? name.substr(kSoftline.size() + 1) : "";
  try {
    std::printf("added %s to %s\n", AddSoftwareLine(options).c_str(), FaxStorePath().c_str());
    return 0;
  } catch (const AppError& error) {
    std::fprintf(stderr, "TelquinSrv: cannot add device '%s': %s\n", name.c_str(),
                 error.description().c_str());
    return 1;
  }
}

}  // namespace telquin
