/*
 * Tests the UDPTL codec, and the sender and receiver built on it, purely in memory. Datagrams
 * written out byte by byte pin down each decode error, and round trips check the encoder against
 * the decoder. The receiver tests pass datagrams through Feed, which collects what comes out in a
 * Delivered, and then compare order, bytes and counters. A receiver keeps state between calls, so
 * the order of the Feed calls is the scenario: a number left out is a lost packet, one fed again a
 * duplicate. FecDatagram computes parity on its own and is checked against a datagram worked out
 * by hand.
 */
#include "udptl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace telquin::fax::sip {
namespace {

// Takes ints so that the tables can mix decimal and hex without casts; each value is cut to its
// low eight bits.
std::vector<uint8_t> Of(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Gives a vector of its own, which can be compared with the expected vectors and kept after the
// packet is gone.
std::vector<uint8_t> Copy(Bytes bytes) {
  return {bytes.begin(), bytes.end()};
}

// The layout behind the table: two bytes of sequence number, high byte first; the primary with its
// length; then 0x00, a count and the earlier packets, or 0x80, npackets with its own length byte,
// a count and the parity entries.
TEST(Udptl, DecodesATableOfDatagrams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    UdptlError error;
  };
  // One byte over the limit. Its zeros would otherwise read as an empty primary, so kTooLong also
  // shows that the size is judged first.
  std::vector<uint8_t> too_long(kMaxUdptlDatagram + 1, 0);
  // All 17 entries are really there, one byte each, so that the count is at fault and not a
  // missing byte.
  std::vector<uint8_t> many = Of({0, 1, 1, 0x42, 0x00, 17});
  for (int i = 0; i < 17; ++i) {
    many.push_back(1);
    many.push_back(static_cast<uint8_t>(i));
  }
  // The same for parity: npackets is a valid 3 (the bytes 1, 3), which leaves the 17 entries as
  // the only error.
  std::vector<uint8_t> many_fec = Of({0, 1, 1, 0x42, 0x80, 1, 3, 17});
  for (int i = 0; i < 17; ++i) {
    many_fec.push_back(1);
    many_fec.push_back(static_cast<uint8_t>(i));
  }
  // In lengths, a top bit of 1 marks a two-byte form: 0x80 0x01 is 1. Both top bits set, as in
  // 0xC1, mean a fragmented length, which is refused. Rows 0 and 2 are decoded again by index
  // below, so new rows belong at the end.
  const Case cases[] = {
      {"redundancy", Of({0x01, 0x02, 2, 0x00, 0x01, 0x00, 1, 1, 0x03}), UdptlError::kNone},
      {"no secondaries", Of({0x00, 0x00, 1, 0x80, 0x00, 0}), UdptlError::kNone},
      {"fec", Of({0x00, 0x05, 1, 0xAA, 0x80, 1, 3, 2, 1, 0x11, 2, 0x22, 0x33}), UdptlError::kNone},
      {"two-byte length", Of({0x00, 0x01, 0x80, 0x01, 0x55, 0x00, 0}), UdptlError::kNone},
      {"empty", {}, UdptlError::kTruncated},
      {"sequence number only", Of({0x00, 0x01}), UdptlError::kTruncated},
      {"primary past the end", Of({0x00, 0x01, 5, 1, 2}), UdptlError::kTruncated},
      {"two-byte length cut", Of({0x00, 0x01, 0x81}), UdptlError::kTruncated},
      {"no error recovery", Of({0x00, 0x01, 1, 0x42}), UdptlError::kTruncated},
      {"fragmented length", Of({0x00, 0x01, 0xC1, 0x00}), UdptlError::kFragmented},
      {"empty primary", Of({0x00, 0x01, 0, 0x00, 0}), UdptlError::kEmptyPrimary},
      {"empty secondary", Of({0x00, 0x01, 1, 0x42, 0x00, 1, 0}), UdptlError::kEmptyPrimary},
      {"secondary past the end", Of({0x00, 0x01, 1, 0x42, 0x00, 2, 1, 7, 9}),
       UdptlError::kTruncated},
      {"17 secondaries", many, UdptlError::kTooManyEntries},
      {"trailing byte", Of({0x00, 0x01, 1, 0x42, 0x00, 0, 0xFF}), UdptlError::kTrailingBytes},
      {"fec npackets 0", Of({0x00, 0x01, 1, 0x42, 0x80, 1, 0, 0}), UdptlError::kBadFec},
      {"fec npackets without octets", Of({0x00, 0x01, 1, 0x42, 0x80, 0, 0}), UdptlError::kBadFec},
      {"fec npackets negative", Of({0x00, 0x01, 1, 0x42, 0x80, 1, 0xFF, 0}), UdptlError::kBadFec},
      {"fec npackets huge", Of({0x00, 0x01, 1, 0x42, 0x80, 2, 0x7F, 0xFF, 0}), UdptlError::kBadFec},
      {"fec entry past the end", Of({0x00, 0x01, 1, 0x42, 0x80, 1, 2, 1, 9, 1}),
       UdptlError::kTruncated},
      {"too long", too_long, UdptlError::kTooLong},
      {"fec npackets 17", Of({0x00, 0x01, 1, 0x42, 0x80, 1, 17, 0}), UdptlError::kBadFec},
      {"17 fec entries", many_fec, UdptlError::kTooManyEntries},
      {"fec entry length past the end", Of({0x00, 0x01, 1, 0x42, 0x80, 1, 2, 1, 0x81}),
       UdptlError::kTruncated},
  };
  // The decode in the message is evaluated only when the check fails, to name the error that came
  // instead.
  for (const auto& c : cases) {
    UdptlPacket packet;
    EXPECT_EQ(DecodeUdptl(c.bytes, packet), c.error)
        << c.name << ": " << UdptlErrorText(DecodeUdptl(c.bytes, packet));
  }

  UdptlPacket packet;
  ASSERT_EQ(DecodeUdptl(cases[0].bytes, packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 0x0102);
  EXPECT_EQ(Copy(packet.primary), Of({0x00, 0x01}));
  ASSERT_EQ(packet.secondary_count, 1u);
  EXPECT_EQ(Copy(packet.secondaries[0]), Of({0x03}));
  // The same packet object is decoded into again, so this also checks that the FEC fields take the
  // place of the redundancy ones.
  ASSERT_EQ(DecodeUdptl(cases[2].bytes, packet), UdptlError::kNone);
  EXPECT_TRUE(packet.fec);
  EXPECT_EQ(packet.fec_npackets, 3);
  ASSERT_EQ(packet.fec_count, 2u);
  EXPECT_EQ(Copy(packet.fec_entries[1]), Of({0x22, 0x33}));
}

// Picks values at the edges: the highest sequence number, a primary and a secondary too long for a
// one-byte length (above 127), and a secondary that still fits one.
TEST(Udptl, EncodesWhatItDecodes) {
  std::vector<uint8_t> primary(300);
  for (size_t i = 0; i < primary.size(); ++i)
    primary[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> first = Of({1, 2, 3}), second(130, 0x77);
  std::vector<Bytes> secondaries = {first, second};
  std::vector<uint8_t> out;
  EncodeUdptl(65535, primary, secondaries, out);
  // seq, 2-byte length, 300 bytes, choice, count, 1+3, 2+130
  EXPECT_EQ(out.size(), 2u + 2 + 300 + 1 + 1 + 4 + 132);
  UdptlPacket packet;
  ASSERT_EQ(DecodeUdptl(out, packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 65535);
  EXPECT_EQ(Copy(packet.primary), primary);
  ASSERT_EQ(packet.secondary_count, 2u);
  EXPECT_EQ(Copy(packet.secondaries[0]), first);
  EXPECT_EQ(Copy(packet.secondaries[1]), second);
}

TEST(UdptlSender, CarriesTheLastPacketsUpToTheDepthAndTheDatagramLimit) {
  // 40 bytes is the datagram limit, set low so that the limit and not the requested depth decides
  // how many earlier packets fit.
  UdptlSender sender(40);
  std::vector<std::vector<uint8_t>> ifps;
  for (int i = 0; i < 5; ++i)
    ifps.push_back(std::vector<uint8_t>(8, static_cast<uint8_t>(i)));
  UdptlPacket packet;
  // Depth 3 is asked for, but nothing was sent before, so the first packet goes out without
  // secondaries.
  ASSERT_EQ(DecodeUdptl(sender.Build(ifps[0], 3), packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 0);
  EXPECT_EQ(packet.secondary_count, 0u);
  // Sent with depth 1, yet the sender must remember more than that: the next packet asks for four
  // earlier ones.
  for (int i = 1; i < 4; ++i)
    sender.Build(ifps[i], 1);
  // 2+1+8+1+1 = 13 bytes, each earlier packet 9 more: three fit in 40.
  ASSERT_EQ(DecodeUdptl(sender.Build(ifps[4], 4), packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 4);
  // 13 + 3 x 9 = 40 fills the datagram exactly; the fourth earlier packet would make it 49.
  ASSERT_EQ(packet.secondary_count, 3u);
  // Secondaries run from the newest back: entry 0 is packet 3, entry 2 is packet 1.
  EXPECT_EQ(Copy(packet.secondaries[0]), ifps[3]);
  EXPECT_EQ(Copy(packet.secondaries[2]), ifps[1]);
  // An IFP packet bigger than the datagram is not sent, and not numbered.
  EXPECT_TRUE(sender.Build(std::vector<uint8_t>(50, 1), 0).empty());
  // Packets 0 to 4 were numbered, so 5 is next. Using up a number for the refused packet would
  // look like a loss to the far end.
  EXPECT_EQ(sender.next_seq(), 5);
}

// Runs datagrams through a receiver and lists what it delivered.
struct Delivered {
  // Parallel lists: ifps[i] is the packet delivered under seqs[i].
  std::vector<uint16_t> seqs;
  std::vector<std::vector<uint8_t>> ifps;
};

// One datagram can call back several times, first for the recovered packets and then for its own
// primary, so the lists show the order of delivery. The verdict is about the datagram itself.
UdptlReceiver::Verdict Feed(UdptlReceiver& receiver, const std::vector<uint8_t>& datagram,
                            Delivered& delivered) {
  return receiver.Accept(datagram, [&](uint16_t seq, Bytes ifp) {
    delivered.seqs.push_back(seq);
    delivered.ifps.push_back(Copy(ifp));
  });
}

TEST(UdptlReceiver, FillsGapsFromRedundancyAndDropsDuplicates) {
  UdptlSender sender;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 10; ++i) {
    // The first byte names the packet, 0x10 for packet 0 up to 0x19 for packet 9, so a recovered
    // packet under the wrong number would show.
    std::vector<uint8_t> ifp = {static_cast<uint8_t>(0x10 + i), 0x01};
    sent.push_back(sender.Build(ifp, i < 5 ? 3 : 1));
  }
  UdptlReceiver receiver;
  Delivered delivered;
  using V = UdptlReceiver::Verdict;
  // 1 and 2 lost (packet 3 carries them), 4 before 3 arrives again,
  // 6 lost (7 carries it with depth 1), 8 lost and 9 carries it.
  EXPECT_EQ(Feed(receiver, sent[0], delivered), V::kAccepted);
  // Packet 3 carries 2, 1 and 0. Packet 0 is already delivered and must not come out again.
  EXPECT_EQ(Feed(receiver, sent[3], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[4], delivered), V::kAccepted);
  // Counted as a duplicate; neither its primary nor its secondaries are delivered a second time.
  EXPECT_EQ(Feed(receiver, sent[3], delivered), V::kDuplicate);
  EXPECT_EQ(Feed(receiver, sent[5], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[7], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[9], delivered), V::kAccepted);
  EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(delivered.ifps[i][0], 0x10 + i);
  // The four are 1 and 2 from packet 3, 6 from packet 7, and 8 from packet 9.
  EXPECT_EQ(receiver.stats().recovered, 4u);
  EXPECT_EQ(receiver.stats().lost, 0u);
  EXPECT_EQ(receiver.stats().duplicates, 1u);

  // Two lost in a row at depth 1: one is gone, and counted.
  UdptlSender image;
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 4; ++i)
    burst.push_back(image.Build(std::vector<uint8_t>{static_cast<uint8_t>(i)}, 1));
  UdptlReceiver second;
  Delivered got;
  Feed(second, burst[0], got);
  Feed(second, burst[3], got);
  // Packet 3 carries only packet 2. The receiver does not hold 2 and 3 back for the missing 1; it
  // goes on and counts it as lost.
  EXPECT_EQ(got.seqs, (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_EQ(second.stats().lost, 1u);
}

TEST(UdptlReceiver, IgnoresStraySequenceNumbersButFollowsARestartedStream) {
  // Built without secondaries, so nothing can be recovered and only the handling of the numbers is
  // tested.
  auto datagram = [](uint16_t seq) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> ifp = {static_cast<uint8_t>(seq & 0xFF)};
    EncodeUdptl(seq, ifp, {}, out);
    return out;
  };
  using V = UdptlReceiver::Verdict;
  UdptlReceiver receiver;
  Delivered delivered;
  // The first datagram sets the starting point, whatever its number.
  EXPECT_EQ(Feed(receiver, datagram(65534), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(65535), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(0), delivered), V::kAccepted);  // wraps
  // A single stray number is refused and must not move the expected position, or packet 1 below
  // would be taken for far off.
  EXPECT_EQ(Feed(receiver, datagram(30000), delivered), V::kFarOff);
  EXPECT_EQ(Feed(receiver, datagram(1), delivered), V::kAccepted);
  // Sequence number 2, then a primary length of 9 with no bytes behind it.
  EXPECT_EQ(Feed(receiver, std::vector<uint8_t>{0, 2, 9}, delivered), V::kMalformed);
  EXPECT_EQ(receiver.last_error(), UdptlError::kTruncated);
  // A far end that starts again at 1000: followed after a run of four.
  for (uint16_t seq = 1000; seq < 1003; ++seq)
    EXPECT_EQ(Feed(receiver, datagram(seq), delivered), V::kFarOff);
  // The fourth consecutive number makes the receiver follow. 1000 to 1002 were refused and are not
  // delivered afterwards, so the list goes from 1 to 1003.
  EXPECT_EQ(Feed(receiver, datagram(1003), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(1004), delivered), V::kAccepted);
  EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{65534, 65535, 0, 1, 1003, 1004}));
  // 30000, 1000, 1001 and 1002.
  EXPECT_EQ(receiver.stats().far_off, 4u);
  EXPECT_EQ(receiver.stats().malformed, 1u);
}

// The FEC datagram of packet `seq` of `ifps` (ifps[i] is packet i): entry m
// is the XOR of packets seq+m-entries*k, k = 1..span, zero-padded.
std::vector<uint8_t> FecDatagram(const std::vector<std::vector<uint8_t>>& ifps, int seq, int span,
                                 int entries) {
  // An entry that covers no packet stays empty. That is the case for all entries of packet 0, and
  // the receiver has to accept such a datagram.
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(entries));
  for (int m = 0; m < entries; ++m) {
    for (int k = 1; k <= span; ++k) {
      // With seq 5, 2 entries and span 2, entry 1 covers 5+1-2 = 4 and 5+1-4 = 2. As m is below
      // `entries`, p is always below seq: a packet is not part of its own parity.
      int p = seq + m - entries * k;
      // Near the start of the stream the span reaches back before packet 0; those packets do not
      // exist and add nothing.
      if (p < 0)
        continue;
      const auto& ifp = ifps[static_cast<size_t>(p)];
      auto& entry = parity[static_cast<size_t>(m)];
      // The entry grows to the longest packet it covers. XOR with the zero padding changes
      // nothing, so the order of the packets does not matter.
      if (entry.size() < ifp.size())
        entry.resize(ifp.size(), 0);
      for (size_t b = 0; b < ifp.size(); ++b)
        entry[b] ^= ifp[b];
    }
  }
  std::vector<Bytes> spans(parity.begin(), parity.end());
  std::vector<uint8_t> out;
  EncodeUdptlFec(static_cast<uint16_t>(seq), ifps[static_cast<size_t>(seq)], span, spans, out);
  return out;
}

TEST(UdptlReceiver, RebuildsOneLostPacketFromFecByHand) {
  std::vector<std::vector<uint8_t>> ifps = {Of({0x01}), Of({0x11, 0x22}),       Of({0x33}),
                                            Of({0x44}), Of({0x55, 0x66, 0x77}), Of({0xAA})};
  // Packet 5 with span 2 and 2 entries: entry 0 = 3^1, entry 1 = 4^2.
  const std::vector<uint8_t> by_hand =
      Of({0x00, 0x05, 1, 0xAA, 0x80, 1, 2, 2, 2, 0x55, 0x22, 3, 0x66, 0x66, 0x77});
  // Checks the helper before the other tests rely on it. Entry 0 is 44 ^ 11 22 = 55 22, entry 1 is
  // 55 66 77 ^ 33 = 66 66 77, all in hex.
  ASSERT_EQ(FecDatagram(ifps, 5, 2, 2), by_hand);
  UdptlReceiver receiver;
  Delivered delivered;
  for (int seq = 0; seq < 4; ++seq)
    Feed(receiver, FecDatagram(ifps, seq, 2, 2), delivered);
  // 4 is lost; 5 rebuilds it from entry 1 and the kept packet 2.
  EXPECT_EQ(Feed(receiver, by_hand, delivered), UdptlReceiver::Verdict::kAccepted);
  // Entry 1 XOR packet 2 gives 55 66 77 back, and packet 4 is delivered before the 5 that carried
  // its parity.
  EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(delivered.ifps, ifps);
  EXPECT_EQ(receiver.stats().recovered, 1u);
  EXPECT_EQ(receiver.stats().lost, 0u);
}

TEST(UdptlReceiver, RebuildsOnePacketPerFecGroupAndCountsTheRestLost) {
  // 3 entries over 3 packets each: packets p and p+3 share a group. Page
  // data comes in packets of one size; a last byte that is not zero gives the
  // rebuilt length.
  std::vector<std::vector<uint8_t>> ifps;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> ifp(8);
    // The | 1 makes each byte odd, so no packet ends in zero and the rebuilt length is certain.
    for (size_t j = 0; j < ifp.size(); ++j)
      ifp[j] = static_cast<uint8_t>(((i * 31 + static_cast<int>(j) * 17) & 0xFF) | 1);
    ifps.push_back(ifp);
  }
  struct Case {
    const char* name;
    // Numbers that are never fed to the receiver.
    std::vector<int> dropped;
    std::vector<int> missing;  // never delivered
  };
  // Each datagram covers the nine packets before it. After 20 to 23 are lost, packet 24 brings the
  // groups 21/18/15, 22/19/16 and 23/20/17: 21 and 22 each miss alone and come back, while 23 and
  // 20 share a group and stay lost. After a burst of ten, packet 20 reaches back to 11 only, and
  // each of its groups is missing all three packets.
  const Case cases[] = {
      {"one lost", {20}, {}},
      {"two lost, two groups", {20, 21}, {}},
      {"three lost, three groups", {20, 21, 22}, {}},
      // Separate gaps: the rebuilt 20 is kept and helps rebuild 23.
      {"one group, two gaps", {20, 23}, {}},
      {"one group twice in one gap", {20, 21, 22, 23}, {20, 23}},
      {"a burst longer than the span",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"lost apart", {9, 15, 30}, {}},
  };
  for (const auto& c : cases) {
    UdptlReceiver receiver;
    Delivered delivered;
    for (int seq = 0; seq < 40; ++seq) {
      if (std::find(c.dropped.begin(), c.dropped.end(), seq) == c.dropped.end())
        Feed(receiver, FecDatagram(ifps, seq, 3, 3), delivered);
    }
    std::vector<uint16_t> want;
    for (int seq = 0; seq < 40; ++seq) {
      if (std::find(c.missing.begin(), c.missing.end(), seq) == c.missing.end())
        want.push_back(static_cast<uint16_t>(seq));
    }
    // An ASSERT, because the loop below indexes delivered.ifps by the length of `want`.
    ASSERT_EQ(delivered.seqs, want) << c.name;
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(delivered.ifps[i], ifps[want[i]]) << c.name << ": packet " << want[i];
    EXPECT_EQ(receiver.stats().lost, c.missing.size()) << c.name;
    // What was dropped and still delivered must have been rebuilt: for 20 to 23, four dropped less
    // two missing is two.
    EXPECT_EQ(receiver.stats().recovered, c.dropped.size() - c.missing.size()) << c.name;
    EXPECT_EQ(receiver.stats().fec_inconsistent, 0u) << c.name;
  }
}

TEST(UdptlReceiver, LeavesLostWhatFecCannotRebuildSafely) {
  using V = UdptlReceiver::Verdict;
  // Same lengths and a rebuilt last byte of zero: the length is unknown.
  {
    // The parity in packet 2 is 3 0 ^ 1 2 = 2 2. With packet 0 it gives 3 0 back, which could be a
    // two-byte packet or the single byte 3 with padding.
    std::vector<std::vector<uint8_t>> ifps = {Of({1, 2}), Of({3, 0}), Of({5, 6})};
    UdptlReceiver receiver;
    Delivered delivered;
    Feed(receiver, FecDatagram(ifps, 0, 2, 1), delivered);
    // The verdict is about the datagram, so packet 2 is accepted and delivered although its parity
    // could not help.
    EXPECT_EQ(Feed(receiver, FecDatagram(ifps, 2, 2, 1), delivered), V::kAccepted);
    EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(receiver.stats().lost, 1u);
  }
  // Shorter than another packet of its group: its zero padding cannot be
  // told from its data.
  {
    // Here the rebuilt bytes would be 4 0 0, while the lost packet was just 4.
    std::vector<std::vector<uint8_t>> ifps = {Of({1, 2, 3}), Of({4}), Of({5})};
    UdptlReceiver receiver;
    Delivered delivered;
    Feed(receiver, FecDatagram(ifps, 0, 2, 1), delivered);
    Feed(receiver, FecDatagram(ifps, 2, 2, 1), delivered);
    EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(receiver.stats().lost, 1u);
  }
  // Parity shorter than a packet it covers: inconsistent, nothing rebuilt,
  // the primary still delivered.
  {
    std::vector<uint8_t> first, inconsistent;
    // Packet 0 carries no parity at all; it is only there to be kept with its three bytes.
    EncodeUdptlFec(0, Of({1, 2, 3}), 1, {}, first);
    std::vector<uint8_t> short_parity = Of({9});
    std::vector<Bytes> entries = {short_parity};
    // A span of 2 with one entry covers packets 1 and 0. True parity over packet 0 would have at
    // least three bytes, and this one has one.
    EncodeUdptlFec(2, Of({7}), 2, entries, inconsistent);
    UdptlReceiver receiver;
    Delivered delivered;
    Feed(receiver, first, delivered);
    EXPECT_EQ(Feed(receiver, inconsistent, delivered), V::kAccepted);
    EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 2}));
    // Counted apart from `lost`: one counter tells of parity that contradicts a kept packet, the
    // other of the packet that stayed missing.
    EXPECT_EQ(receiver.stats().fec_inconsistent, 1u);
    EXPECT_EQ(receiver.stats().lost, 1u);
  }
  // Malformed FEC is dropped with its reason and moves nothing.
  {
    // The first datagram claims npackets 40, the second a parity entry of five bytes with one
    // present. Both have a well-formed primary, but a fault in the parity drops the whole
    // datagram.
    UdptlReceiver receiver;
    Delivered delivered;
    EXPECT_EQ(Feed(receiver, Of({0x00, 0x01, 1, 0x42, 0x80, 1, 40, 0}), delivered), V::kMalformed);
    EXPECT_EQ(receiver.last_error(), UdptlError::kBadFec);
    EXPECT_EQ(Feed(receiver, Of({0x00, 0x01, 1, 0x42, 0x80, 1, 2, 1, 5, 1}), delivered),
              V::kMalformed);
    EXPECT_EQ(receiver.last_error(), UdptlError::kTruncated);
    EXPECT_TRUE(delivered.seqs.empty());
    EXPECT_EQ(receiver.stats().malformed, 2u);
  }
}

}  // namespace
}  // namespace telquin::fax::sip
