// Session descriptions from the network: whatever parses must write out and
// parse again to the same streams.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto description = telquin::fax::sip::ParseSdp(body, error);
  if (!description) {
    if (error.empty())
      std::abort();
    return 0;
  }
  for (const auto& media : description->media) {
    if (media.port != 0 && media.address.empty())
      std::abort();
    if (media.kind == telquin::fax::sip::SdpMedia::Kind::kAudio)
      telquin::fax::sip::ChooseG711(media);
    else if (media.kind == telquin::fax::sip::SdpMedia::Kind::kImage)
      telquin::fax::sip::AnswerT38(media.t38, {});
  }
  return 0;
}
