// Datagrams from the network through the UDPTL decoder and the receiver that
// orders them. Every IFP packet handed on must lie inside the datagram, and
// what decodes must encode to a datagram that decodes the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "udptl.h"

using telquin::fax::sip::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes datagram(data, size);
  auto inside = [&](Bytes ifp) {
    if (!ifp.empty() && (ifp.data() < data || ifp.data() + ifp.size() > data + size))
      std::abort();
  };
  telquin::fax::sip::UdptlPacket packet;
  if (telquin::fax::sip::DecodeUdptl(datagram, packet) == telquin::fax::sip::UdptlError::kNone) {
    inside(packet.primary);
    for (size_t i = 0; i < packet.secondary_count; ++i)
      inside(packet.secondaries[i]);
    for (size_t i = 0; i < packet.fec_count; ++i)
      inside(packet.fec_entries[i]);
    if (!packet.fec) {
      std::vector<uint8_t> again;
      telquin::fax::sip::EncodeUdptl(
          packet.seq, packet.primary,
          std::span<const Bytes>(packet.secondaries.data(), packet.secondary_count), again);
      // What we write of it reads back as the same packet.
      telquin::fax::sip::UdptlPacket back;
      auto same = [](Bytes a, Bytes b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
      };
      if (telquin::fax::sip::DecodeUdptl(again, back) != telquin::fax::sip::UdptlError::kNone ||
          back.seq != packet.seq || !same(back.primary, packet.primary) ||
          back.secondary_count != packet.secondary_count)
        std::abort();
      for (size_t i = 0; i < packet.secondary_count; ++i) {
        if (!same(back.secondaries[i], packet.secondaries[i]))
          std::abort();
      }
    }
  }
  // The same bytes split into several datagrams, as a stream would bring them.
  telquin::fax::sip::UdptlReceiver receiver;
  size_t at = 0;
  while (at < size) {
    size_t length = 1 + data[at] % 64;
    ++at;
    if (length > size - at)
      length = size - at;
    receiver.Accept(Bytes(data + at, length), [&](uint16_t, Bytes ifp) {
      if (ifp.empty())
        std::abort();
      inside(ifp);
    });
    at += length;
  }
  return 0;
}
