/*
 * Feeds literal SDP bodies to the parser and writer and checks the fields, refusal texts and T.38
 * values that come out. One test reads a gateway's offer and answers it from default parameters,
 * one writes a description and parses it back, and two use bodies that are refused or hold
 * attribute values out of range. ParseSdp gives either a description or a reason in the error
 * string, so each result is asserted before it is dereferenced.
 */
#include "sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace telquin::fax::sip {
namespace {

// A re-INVITE to T.38 as gateways send it: mixed-case attribute names, the
// stream's own c= line.
constexpr const char* kT38Offer =
    "v=0\r\n"
    "o=gw 4711 2 IN IP4 192.0.2.7\r\n"
    "s=call\r\n"
    "c=IN IP4 192.0.2.7\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "m=image 40002 udptl t38\r\n"
    "c=IN IP4 192.0.2.8\r\n"
    "a=T38FaxVersion:1\r\n"
    "a=T38maxBitRate:9600\r\n"
    "a=T38FaxFillBitRemoval\r\n"
    "a=T38FaxRateManagement:localTCF\r\n"
    "a=T38FaxMaxBuffer:1800\r\n"
    "a=T38FaxMaxDatagram:300\r\n"
    "a=T38FaxUdpEC:t38UDPFEC\r\n";

TEST(Sdp, ReadsAT38OfferAndAnswersIt) {
  std::string error;
  auto offer = ParseSdp(kT38Offer, error);
  ASSERT_TRUE(offer) << error;
  EXPECT_EQ(offer->session_id, 4711u);
  EXPECT_EQ(offer->Find(SdpMedia::Kind::kAudio), nullptr);  // port 0: refused
  const SdpMedia* image = offer->Find(SdpMedia::Kind::kImage);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->is_t38);
  EXPECT_EQ(image->port, 40002);
  // The stream's own c= line wins over the session's 192.0.2.7.
  EXPECT_EQ(image->address, "192.0.2.8");
  EXPECT_EQ(image->t38.version, 1);
  EXPECT_EQ(image->t38.max_bit_rate, 9600);
  EXPECT_TRUE(image->t38.fill_bit_removal);
  EXPECT_EQ(image->t38.rate_management, T38RateManagement::kLocalTcf);
  EXPECT_EQ(image->t38.max_buffer, 1800);
  EXPECT_EQ(image->t38.max_datagram, 300);
  EXPECT_EQ(image->t38.error_correction, T38ErrorCorrection::kFec);

  T38Params ours;  // version 0, 14400, transferred TCF, redundancy
  // Version 0 is the lower of 1 and 0, and 9600 the lower of 9600 and 14400. Rate management
  // follows the offer, while error correction, fill bit removal and datagram size stay ours. A
  // datagram limit tells the far end what we can take in, so the offer's 300 must not be echoed.
  T38Params answer = AnswerT38(image->t38, ours);
  EXPECT_EQ(answer.version, 0);
  EXPECT_EQ(answer.max_bit_rate, 9600);
  EXPECT_EQ(answer.rate_management, T38RateManagement::kLocalTcf);
  EXPECT_EQ(answer.error_correction, T38ErrorCorrection::kRedundancy);
  EXPECT_FALSE(answer.fill_bit_removal);
  EXPECT_EQ(answer.max_datagram, ours.max_datagram);
}

TEST(Sdp, WritesWhatItReads) {
  SessionDescription description;
  description.session_id = 99;
  description.session_version = 3;
  // Neither stream gets an address of its own, so the one read back for the image stream below has
  // to come from this session address.
  description.origin_address = description.address = "127.0.0.1";
  SdpMedia audio;
  audio.kind = SdpMedia::Kind::kAudio;
  audio.port = 30000;
  audio.protocol = "RTP/AVP";
  audio.payloads = {kPayloadPcma, kPayloadPcmu};
  SdpMedia image;
  image.kind = SdpMedia::Kind::kImage;
  image.port = 30002;
  image.protocol = "udptl";
  image.is_t38 = true;
  image.t38.version = 1;
  image.t38.max_datagram = 512;
  description.media = {audio, image};
  std::string body = WriteSdp(description);
  EXPECT_NE(body.find("a=T38FaxUdpEC:t38UDPRedundancy\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("a=rtpmap:8 PCMA/8000\r\n"), std::string::npos) << body;

  std::string error;
  auto back = ParseSdp(body, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->media.size(), 2u);
  // The comparison covers order too: PCMA was listed first and must still be first after the round
  // trip.
  EXPECT_EQ(back->media[0].payloads, audio.payloads);
  EXPECT_EQ(ChooseG711(back->media[0]), kPayloadPcma);
  EXPECT_EQ(back->media[1].address, "127.0.0.1");
  EXPECT_EQ(back->media[1].t38.version, 1);
  EXPECT_EQ(back->media[1].t38.max_datagram, 512);
  // max_buffer was not set above, so 2000 is the default carried through the text.
  EXPECT_EQ(back->media[1].t38.max_buffer, 2000);
  EXPECT_EQ(back->media[1].t38.error_correction, T38ErrorCorrection::kRedundancy);
}

TEST(Sdp, RefusesBodiesACallCannotUse) {
  struct Case {
    std::string body;
    const char* reason;
  };
  // Nine streams are one over the limit. The session c= line gives them all an address, so a
  // missing address cannot be the reason reported.
  std::string many_media = "v=0\r\nc=IN IP4 10.0.0.1\r\n";
  for (int i = 0; i < 9; ++i)
    many_media += "m=audio 4000 RTP/AVP 0\r\n";
  // One v= line and 300 attributes make 301 lines, past the limit of 256.
  std::string many_lines = "v=0\r\n";
  for (int i = 0; i < 300; ++i)
    many_lines += "a=x\r\n";
  const Case cases[] = {
      {"", "the body is empty"},
      {"\r\n\r\n", "the body is empty"},
      {"v=1\r\n", "it does not begin with v=0"},
      {"o=- 1 1 IN IP4 1.2.3.4\r\nv=0\r\n", "it does not begin with v=0"},
      {"v=0\r\nhello\r\n", "line 2 is not type=value"},
      {"v=0\r\nc=IN IP4\r\n", "a bad c= line"},
      {"v=0\r\nc=ATM NSAP x\r\n", "a bad c= line"},
      {"v=0\r\nm=audio\r\n", "an m= line with fewer than four fields"},
      {"v=0\r\nm=audio 99999 RTP/AVP 0\r\n", "an m= line with a bad port"},
      {"v=0\r\nm=audio -1 RTP/AVP 0\r\n", "an m= line with a bad port"},
      {"v=0\r\nm=audio 4000 RTP/AVP 0\r\n", "a stream without a c= address"},
      {many_media, "more than 8 streams"},
      {many_lines, "more than 256 lines"},
      {std::string(kMaxSdpBody + 1, 'a'), "the body is longer than 16384 bytes"},
  };
  // Reasons are compared whole, so the order of the parser's checks counts: the oversized body of
  // 'a's has no v=0 either, yet its length must be what is reported.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSdp(c.body, error)) << c.body;
    EXPECT_EQ(error, c.reason) << c.body;
  }
}

TEST(Sdp, KeepsDefaultsForAttributeValuesOutOfRange) {
  std::string error;
  // Bare \n line ends are taken as well as \r\n. The bit rate 99999999999 does not fit in 32 bits,
  // and like version 9 and "abc" it must leave the field at its default without failing the parse.
  auto description = ParseSdp(
      "v=0\nc=IN IP4 10.0.0.1\nm=image 5000 udptl t38\na=T38FaxVersion:9\n"
      "a=T38MaxBitRate:99999999999\na=T38FaxMaxDatagram:abc\na=T38FaxUdpEC:t38UDPRedundancy\n",
      error);
  ASSERT_TRUE(description) << error;
  const SdpMedia* image = description->Find(SdpMedia::Kind::kImage);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->t38.version, 0);
  EXPECT_EQ(image->t38.max_bit_rate, 14400);
  EXPECT_EQ(image->t38.max_datagram, 0);  // not given: the caller's default
  EXPECT_EQ(image->t38.error_correction, T38ErrorCorrection::kRedundancy);

  // Audio without G.711 leaves nothing to choose.
  auto g729 = ParseSdp("v=0\nc=IN IP4 10.0.0.1\nm=audio 5000 RTP/AVP 18 101\n", error);
  ASSERT_TRUE(g729) << error;
  // Payload 18 is G.729 and 101 is a dynamic number. The body still parses; just the choice comes
  // back empty.
  EXPECT_FALSE(ChooseG711(g729->media[0]));
}

}  // namespace
}  // namespace telquin::fax::sip
