#include "sdp.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace telquin::fax::sip {
namespace {

constexpr size_t kMaxSdpLines = 256;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size() && words.size() <= kMaxSdpPayloads + 4) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > at)
      words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

template <typename T>
bool Number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A number attribute within [low, high]; anything else keeps the value.
void BoundedNumber(std::string_view text, int low, int high, int& value) {
  int parsed = 0;
  if (Number(text, parsed) && parsed >= low && parsed <= high)
    value = parsed;
}

// A T.38 flag attribute: present alone means set, ":0" clears it.
bool Flag(std::string_view value, bool has_value) {
  return !has_value || value != "0";
}

void ReadT38Attribute(std::string_view name, std::string_view value, bool has_value,
                      T38Params& t38) {
  if (EqualNoCase(name, "T38FaxVersion")) {
    BoundedNumber(value, 0, 3, t38.version);
  } else if (EqualNoCase(name, "T38MaxBitRate")) {
    BoundedNumber(value, 2400, 33600, t38.max_bit_rate);
  } else if (EqualNoCase(name, "T38FaxRateManagement")) {
    if (EqualNoCase(value, "localTCF"))
      t38.rate_management = T38RateManagement::kLocalTcf;
    else if (EqualNoCase(value, "transferredTCF"))
      t38.rate_management = T38RateManagement::kTransferredTcf;
  } else if (EqualNoCase(name, "T38FaxMaxBuffer")) {
    BoundedNumber(value, 0, 65535, t38.max_buffer);
  } else if (EqualNoCase(name, "T38FaxMaxDatagram")) {
    BoundedNumber(value, 0, 65535, t38.max_datagram);
  } else if (EqualNoCase(name, "T38FaxUdpEC")) {
    if (EqualNoCase(value, "t38UDPFEC"))
      t38.error_correction = T38ErrorCorrection::kFec;
    else if (EqualNoCase(value, "t38UDPRedundancy"))
      t38.error_correction = T38ErrorCorrection::kRedundancy;
    else if (EqualNoCase(value, "t38UDPNoEC"))
      t38.error_correction = T38ErrorCorrection::kNone;
  } else if (EqualNoCase(name, "T38FaxFillBitRemoval")) {
    t38.fill_bit_removal = Flag(value, has_value);
  } else if (EqualNoCase(name, "T38FaxTranscodingMMR")) {
    t38.transcoding_mmr = Flag(value, has_value);
  } else if (EqualNoCase(name, "T38FaxTranscodingJBIG")) {
    t38.transcoding_jbig = Flag(value, has_value);
  }
}

// "IN IP4 192.0.2.1": the address, or empty when the line is not that.
std::string ConnectionAddress(std::string_view value) {
  auto words = Words(value);
  if (words.size() < 3 || words[0] != "IN" || (words[1] != "IP4" && words[1] != "IP6"))
    return {};
  std::string_view address = words[2];
  // A multicast TTL or count after a slash is not part of the address.
  address = address.substr(0, address.find('/'));
  if (address.empty() || address.size() > 64)
    return {};
  return std::string(address);
}

bool ParseMediaLine(std::string_view value, SdpMedia& media, std::string& error) {
  auto words = Words(value);
  if (words.size() < 4) {
    error = "an m= line with fewer than four fields";
    return false;
  }
  std::string_view port_text = words[1].substr(0, words[1].find('/'));
  if (!Number(port_text, media.port)) {
    error = "an m= line with a bad port";
    return false;
  }
  media.protocol = std::string(words[2]);
  if (words[0] == "audio") {
    media.kind = SdpMedia::Kind::kAudio;
    for (size_t i = 3; i < words.size() && media.payloads.size() < kMaxSdpPayloads; ++i) {
      int payload = 0;
      if (Number(words[i], payload) && payload >= 0 && payload <= 127)
        media.payloads.push_back(payload);
    }
  } else if (words[0] == "image") {
    media.kind = SdpMedia::Kind::kImage;
    for (size_t i = 3; i < words.size(); ++i)
      media.is_t38 = media.is_t38 || EqualNoCase(words[i], "t38");
    // T.38 Annex D: absent attributes mean no stated limit and no EC.
    media.t38.error_correction = T38ErrorCorrection::kNone;
    media.t38.max_buffer = 0;
    media.t38.max_datagram = 0;
  }
  return true;
}

}  // namespace

const SdpMedia* SessionDescription::Find(SdpMedia::Kind kind) const {
  for (const auto& stream : media) {
    if (stream.kind == kind && stream.port != 0)
      return &stream;
  }
  return nullptr;
}

std::optional<SessionDescription> ParseSdp(std::string_view body, std::string& error) {
  if (body.size() > kMaxSdpBody) {
    error = "the body is longer than " + std::to_string(kMaxSdpBody) + " bytes";
    return std::nullopt;
  }
  SessionDescription description;
  size_t line_number = 0;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos)
      end = body.size();
    std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      continue;
    if (++line_number > kMaxSdpLines) {
      error = "more than " + std::to_string(kMaxSdpLines) + " lines";
      return std::nullopt;
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      error = "line " + std::to_string(line_number) + " is not type=value";
      return std::nullopt;
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    if (line_number == 1 && (type != 'v' || value != "0")) {
      error = "it does not begin with v=0";
      return std::nullopt;
    }
    SdpMedia* media = description.media.empty() ? nullptr : &description.media.back();
    switch (type) {
      case 'o': {
        auto words = Words(value);
        if (words.size() >= 6) {
          Number(words[1], description.session_id);
          Number(words[2], description.session_version);
          description.origin_address = std::string(words[5].substr(0, 64));
        }
        break;
      }
      case 'c': {
        std::string address = ConnectionAddress(value);
        if (address.empty()) {
          error = "a bad c= line";
          return std::nullopt;
        }
        (media != nullptr ? media->address : description.address) = address;
        break;
      }
      case 'm': {
        if (description.media.size() == kMaxSdpMedia) {
          error = "more than " + std::to_string(kMaxSdpMedia) + " streams";
          return std::nullopt;
        }
        SdpMedia stream;
        if (!ParseMediaLine(value, stream, error))
          return std::nullopt;
        description.media.push_back(std::move(stream));
        break;
      }
      case 'a': {
        if (media == nullptr || media->kind != SdpMedia::Kind::kImage)
          break;
        size_t colon = value.find(':');
        bool has_value = colon != std::string_view::npos;
        std::string_view name = value.substr(0, colon);
        std::string_view attribute_value = has_value ? value.substr(colon + 1) : "";
        while (!attribute_value.empty() && attribute_value.back() == ' ')
          attribute_value.remove_suffix(1);
        ReadT38Attribute(name, attribute_value, has_value, media->t38);
        break;
      }
      default:
        break;
    }
  }
  if (line_number == 0) {
    error = "the body is empty";
    return std::nullopt;
  }
  for (auto& stream : description.media) {
    if (stream.address.empty())
      stream.address = description.address;
    if (stream.port != 0 && stream.address.empty()) {
      error = "a stream without a c= address";
      return std::nullopt;
    }
  }
  return description;
}

std::string WriteSdp(const SessionDescription& description) {
  std::ostringstream out;
  out << "v=0\r\n"
      << "o=- " << description.session_id << ' ' << description.session_version << " IN IP4 "
      << description.origin_address << "\r\n"
      << "s=-\r\n"
      << "c=IN IP4 " << description.address << "\r\n"
      << "t=0 0\r\n";
  for (const auto& media : description.media) {
    if (media.kind == SdpMedia::Kind::kAudio) {
      out << "m=audio " << media.port << ' ' << media.protocol;
      for (int payload : media.payloads)
        out << ' ' << payload;
      out << "\r\n";
      if (!media.address.empty() && media.address != description.address)
        out << "c=IN IP4 " << media.address << "\r\n";
      for (int payload : media.payloads) {
        if (payload == kPayloadPcmu)
          out << "a=rtpmap:0 PCMU/8000\r\n";
        else if (payload == kPayloadPcma)
          out << "a=rtpmap:8 PCMA/8000\r\n";
      }
      out << "a=ptime:20\r\n";
    } else if (media.kind == SdpMedia::Kind::kImage) {
      const T38Params& t38 = media.t38;
      out << "m=image " << media.port << " udptl t38\r\n";
      if (!media.address.empty() && media.address != description.address)
        out << "c=IN IP4 " << media.address << "\r\n";
      out << "a=T38FaxVersion:" << t38.version << "\r\n"
          << "a=T38MaxBitRate:" << t38.max_bit_rate << "\r\n";
      if (t38.fill_bit_removal)
        out << "a=T38FaxFillBitRemoval\r\n";
      if (t38.transcoding_mmr)
        out << "a=T38FaxTranscodingMMR\r\n";
      if (t38.transcoding_jbig)
        out << "a=T38FaxTranscodingJBIG\r\n";
      out << "a=T38FaxRateManagement:"
          << (t38.rate_management == T38RateManagement::kLocalTcf ? "localTCF" : "transferredTCF")
          << "\r\n";
      if (t38.max_buffer > 0)
        out << "a=T38FaxMaxBuffer:" << t38.max_buffer << "\r\n";
      if (t38.max_datagram > 0)
        out << "a=T38FaxMaxDatagram:" << t38.max_datagram << "\r\n";
      if (t38.error_correction == T38ErrorCorrection::kRedundancy)
        out << "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
      else if (t38.error_correction == T38ErrorCorrection::kFec)
        out << "a=T38FaxUdpEC:t38UDPFEC\r\n";
    }
  }
  return out.str();
}

std::optional<int> ChooseG711(const SdpMedia& audio) {
  for (int payload : audio.payloads) {
    if (payload == kPayloadPcmu || payload == kPayloadPcma)
      return payload;
  }
  return std::nullopt;
}

T38Params AnswerT38(const T38Params& offer, const T38Params& ours) {
  T38Params answer = ours;
  answer.version = std::min(offer.version, ours.version);
  answer.max_bit_rate = std::min(offer.max_bit_rate, ours.max_bit_rate);
  answer.rate_management = offer.rate_management;
  answer.error_correction = offer.error_correction == T38ErrorCorrection::kNone
                                ? T38ErrorCorrection::kNone
                                : T38ErrorCorrection::kRedundancy;
  // Transcoding and fill-bit removal are taken only where both ends offer.
  answer.fill_bit_removal = offer.fill_bit_removal && ours.fill_bit_removal;
  answer.transcoding_mmr = offer.transcoding_mmr && ours.transcoding_mmr;
  answer.transcoding_jbig = offer.transcoding_jbig && ours.transcoding_jbig;
  return answer;
}

}  // namespace telquin::fax::sip
