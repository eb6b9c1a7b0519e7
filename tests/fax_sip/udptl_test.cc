#include "udptl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telquin::fax::sip {
namespace {

std::vector<uint8_t> Of(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> Copy(Bytes bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Udptl, DecodesATableOfDatagrams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    UdptlError error;
  };
  std::vector<uint8_t> too_long(kMaxUdptlDatagram + 1, 0);
  std::vector<uint8_t> many = Of({0, 1, 1, 0x42, 0x00, 17});
  for (int i = 0; i < 17; ++i) {
    many.push_back(1);
    many.push_back(static_cast<uint8_t>(i));
  }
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
  };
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
  ASSERT_EQ(DecodeUdptl(cases[2].bytes, packet), UdptlError::kNone);
  EXPECT_TRUE(packet.fec);
  EXPECT_EQ(packet.fec_npackets, 3);
  ASSERT_EQ(packet.fec_count, 2u);
  EXPECT_EQ(Copy(packet.fec_entries[1]), Of({0x22, 0x33}));
}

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
  UdptlSender sender(40);
  std::vector<std::vector<uint8_t>> ifps;
  for (int i = 0; i < 5; ++i)
    ifps.push_back(std::vector<uint8_t>(8, static_cast<uint8_t>(i)));
  UdptlPacket packet;
  ASSERT_EQ(DecodeUdptl(sender.Build(ifps[0], 3), packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 0);
  EXPECT_EQ(packet.secondary_count, 0u);
  for (int i = 1; i < 4; ++i)
    sender.Build(ifps[i], 1);
  // 2+1+8+1+1 = 13 bytes, each earlier packet 9 more: three fit in 40.
  ASSERT_EQ(DecodeUdptl(sender.Build(ifps[4], 4), packet), UdptlError::kNone);
  EXPECT_EQ(packet.seq, 4);
  ASSERT_EQ(packet.secondary_count, 3u);
  EXPECT_EQ(Copy(packet.secondaries[0]), ifps[3]);
  EXPECT_EQ(Copy(packet.secondaries[2]), ifps[1]);
  // An IFP packet bigger than the datagram is not sent, and not numbered.
  EXPECT_TRUE(sender.Build(std::vector<uint8_t>(50, 1), 0).empty());
  EXPECT_EQ(sender.next_seq(), 5);
}

// Runs datagrams through a receiver and lists what it delivered.
struct Delivered {
  std::vector<uint16_t> seqs;
  std::vector<std::vector<uint8_t>> ifps;
};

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
    std::vector<uint8_t> ifp = {static_cast<uint8_t>(0x10 + i), 0x01};
    sent.push_back(sender.Build(ifp, i < 5 ? 3 : 1));
  }
  UdptlReceiver receiver;
  Delivered delivered;
  using V = UdptlReceiver::Verdict;
  // 1 and 2 lost (packet 3 carries them), 4 before 3 arrives again,
  // 6 lost (7 carries it with depth 1), 8 lost and 9 carries it.
  EXPECT_EQ(Feed(receiver, sent[0], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[3], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[4], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[3], delivered), V::kDuplicate);
  EXPECT_EQ(Feed(receiver, sent[5], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[7], delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, sent[9], delivered), V::kAccepted);
  EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(delivered.ifps[i][0], 0x10 + i);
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
  EXPECT_EQ(got.seqs, (std::vector<uint16_t>{0, 2, 3}));
  EXPECT_EQ(second.stats().lost, 1u);
}

TEST(UdptlReceiver, IgnoresStraySequenceNumbersButFollowsARestartedStream) {
  auto datagram = [](uint16_t seq) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> ifp = {static_cast<uint8_t>(seq & 0xFF)};
    EncodeUdptl(seq, ifp, {}, out);
    return out;
  };
  using V = UdptlReceiver::Verdict;
  UdptlReceiver receiver;
  Delivered delivered;
  EXPECT_EQ(Feed(receiver, datagram(65534), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(65535), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(0), delivered), V::kAccepted);  // wraps
  EXPECT_EQ(Feed(receiver, datagram(30000), delivered), V::kFarOff);
  EXPECT_EQ(Feed(receiver, datagram(1), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, std::vector<uint8_t>{0, 2, 9}, delivered), V::kMalformed);
  EXPECT_EQ(receiver.last_error(), UdptlError::kTruncated);
  // A far end that starts again at 1000: followed after a run of four.
  for (uint16_t seq = 1000; seq < 1003; ++seq)
    EXPECT_EQ(Feed(receiver, datagram(seq), delivered), V::kFarOff);
  EXPECT_EQ(Feed(receiver, datagram(1003), delivered), V::kAccepted);
  EXPECT_EQ(Feed(receiver, datagram(1004), delivered), V::kAccepted);
  EXPECT_EQ(delivered.seqs, (std::vector<uint16_t>{65534, 65535, 0, 1, 1003, 1004}));
  EXPECT_EQ(receiver.stats().far_off, 4u);
  EXPECT_EQ(receiver.stats().malformed, 1u);
}

}  // namespace
}  // namespace telquin::fax::sip
