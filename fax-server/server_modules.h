#pragma once
// Which job procedures this server is built with; the one place that wires
// document conversion and the fax road into TelquinSrv.

#include <memory>
#include <string>
#include <vector>

#include "job_procedures.h"

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion();
std::unique_ptr<FaxRoad> MakeFaxRoad();
// `TelquinSrv --add-device NAME ...`: the software lines named become the
// store's software lines. Returns the exit status.
int AddDevices(const std::vector<std::string>& names);
// `TelquinSrv --modem-options PORT OPTIONS`: how the modem on PORT takes
// calls. Returns the exit status.
int SetModemLineOptions(const std::string& port, const std::string& options);

}  // namespace telquin
