#pragma once
// Which job procedures this server is built with; the one place that wires
// document conversion and the fax road into TelquinSrv.

#include <memory>
#include <string>

#include "job_procedures.h"

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion();
std::unique_ptr<FaxRoad> MakeFaxRoad();
// `TelquinSrv --add-device NAME`: returns the exit status.
int AddDevice(const std::string& name);

}  // namespace telquin
