#pragma once
// Which job procedures this server is built with; the one place that wires
// document conversion and the fax road into TelquinSrv.

#include <memory>
#include <string>
#include <vector>

#include "inbound_router.h"
#include "job_procedures.h"

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion();
// Received faxes go where the routing rules say.
std::unique_ptr<inbound::InboundRouter> MakeInboundRouter();
// ClearLog keeps the received faxes `router` does not let go.
std::unique_ptr<FaxRoad> MakeFaxRoad(inbound::InboundRouter& router);
// `TelquinSrv --add-device NAME ...`: the software lines named become the
// store's software lines. Returns the exit status.
int AddDevices(const std::vector<std::string>& names);
// `TelquinSrv --modem-options PORT OPTIONS`: how the modem on PORT takes
// calls. Returns the exit status.
int SetModemLineOptions(const std::string& port, const std::string& options);

}  // namespace telquin
