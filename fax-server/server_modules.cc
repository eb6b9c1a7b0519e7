#include "server_modules.h"

#include <cstdio>

namespace telquin {

std::unique_ptr<DocumentConversion> MakeDocumentConversion() {
  return MakeUnavailableConversion();
}

std::unique_ptr<FaxRoad> MakeFaxRoad() {
  return MakeUnavailableFaxRoad();
}

int AddDevice(const std::string& name) {
  std::fprintf(stderr, "TelquinSrv: cannot add device '%s': this server has no fax control\n",
               name.c_str());
  return 1;
}

}  // namespace telquin
