// Stand-ins for job procedures this server is built without: an always entry
// says so, and the job stays as it is, so a later server picks it up.
#include "job_file.h"
#include "job_procedures.h"
#include "server_log.h"

namespace telquin {
namespace {

void ReportUnavailable(const std::string& procedure) {
  WriteMessage(procedure + " is not available in this server: '" + CurrentJob().job_name +
                   "' is left as it is",
               false);
}

class UnavailableConversion : public DocumentConversion {
 public:
  void SaveFax() override { ReportUnavailable("SaveFax"); }
};

class UnavailableFaxRoad : public FaxRoad {
 public:
  void SendFax() override { ReportUnavailable("SendFax"); }
  std::optional<FaxStatus> GetFaxStatus() override {
    ReportUnavailable("GetFaxStatus");
    // Nothing is written: the job stays at "Check".
    return std::nullopt;
  }
  void ClearLog(const std::string&) override {}
};

}  // namespace

std::unique_ptr<DocumentConversion> MakeUnavailableConversion() {
  return std::make_unique<UnavailableConversion>();
}

std::unique_ptr<FaxRoad> MakeUnavailableFaxRoad() {
  return std::make_unique<UnavailableFaxRoad>();
}

}  // namespace telquin
