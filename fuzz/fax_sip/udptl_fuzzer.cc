// Datagrams from the network through the UDPTL decoder and the receiver that
// orders them. Every IFP packet handed on must lie inside the datagram, and
// what decodes must encode to a datagram that decodes the same. The bytes
// also make an honest FEC stream with losses: whatever the receiver delivers
// of it, rebuilt or not, must be exactly what was sent.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "udptl.h"

using telquin::fax::sip::Bytes;

namespace {

// The input read as: span, entries, then per packet a length byte (its low
// bit drops the packet), that many bytes of IFP.
void HonestFecStream(const uint8_t* data, size_t size) {
  if (size < 2)
    return;
  const int span = 1 + data[0] % 4, entries = 1 + data[1] % 4;
  std::vector<std::vector<uint8_t>> ifps;
  std::vector<bool> dropped;
  size_t at = 2;
  while (at < size && ifps.size() < 300) {
    uint8_t head = data[at++];
    size_t length = 1 + (head >> 1) % 24;
    std::vector<uint8_t> ifp(length);
    for (size_t i = 0; i < length; ++i)
      ifp[i] = at < size ? data[at++] : static_cast<uint8_t>(i);
    ifps.push_back(ifp);
    dropped.push_back((head & 1) != 0);
  }
  telquin::fax::sip::UdptlReceiver receiver;
  int last = -1;
  std::vector<uint8_t> datagram;
  for (size_t seq = 0; seq < ifps.size(); ++seq) {
    if (dropped[seq])
      continue;
    std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(entries));
    for (int m = 0; m < entries; ++m) {
      for (int k = 1; k <= span; ++k) {
        long p = static_cast<long>(seq) + m - entries * k;
        if (p < 0)
          continue;
        const auto& ifp = ifps[static_cast<size_t>(p)];
        auto& entry = parity[static_cast<size_t>(m)];
        if (entry.size() < ifp.size())
          entry.resize(ifp.size(), 0);
        for (size_t b = 0; b < ifp.size(); ++b)
          entry[b] ^= ifp[b];
      }
    }
    std::vector<Bytes> spans(parity.begin(), parity.end());
    datagram.clear();
    telquin::fax::sip::EncodeUdptlFec(static_cast<uint16_t>(seq), ifps[seq], span, spans, datagram);
    auto verdict = receiver.Accept(datagram, [&](uint16_t got, Bytes ifp) {
      if (got >= ifps.size())
        std::abort();
      const auto& sent = ifps[got];
      if (static_cast<int>(got) <= last ||
          !std::equal(ifp.begin(), ifp.end(), sent.begin(), sent.end()))
        std::abort();
      last = got;
    });
    if (verdict != telquin::fax::sip::UdptlReceiver::Verdict::kAccepted ||
        receiver.stats().fec_inconsistent != 0)
      std::abort();
  }
}

}  // namespace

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
      // Rebuilt packets live in the receiver, never longer than the parity.
      if (ifp.empty() || ifp.size() > length)
        std::abort();
    });
    at += length;
  }
  HonestFecStream(data, size);
  return 0;
}
