// The message layer on its own: named properties, the configuration commit,
// address lists and content types; the token sign-in dialogue over a scripted
// channel.
#include <gtest/gtest.h>

#include "app_error.h"
#include "mail_fixture.h"
#include "smtp/bearer_dialogue.h"
#include "smtp/header_text.h"
#include "smtp/message.h"

namespace postvane::smtp {
namespace {

// SetField takes the full name with its namespace, while Status is asked with the short name
// alone.
std::string Field(const char* name) {
  return std::string(kConfigurationNamespace) + name;
}

// A set of values that Update accepts, from which a test then spoils single fields. The types
// differ on purpose: integers of two widths, a bool and text all have to pass.
void SetGoodFields(Configuration& c) {
  c.SetField(Field("sendusing"), int32_t{2});
  c.SetField(Field("smtpserver"), std::string("mail.example.test"));
  c.SetField(Field("smtpserverport"), int16_t{587});
  c.SetField(Field("smtpusessl"), true);
  c.SetField(Field("smtpauthenticate"), int32_t{1});
  c.SetField(Field("sendusername"), std::string("user"));
  c.SetField(Field("sendpassword"), std::string("topsecret"));
  c.SetField(Field("smtpconnectiontimeout"), int16_t{0});
}

TEST(Configuration, CommitTakesGoodValuesAndDefaults) {
  Configuration c;
  SetGoodFields(c);
  c.Update();
  EXPECT_EQ(c.settings().host, "mail.example.test");
  EXPECT_EQ(c.settings().port, 587);
  EXPECT_TRUE(c.settings().use_ssl);
  EXPECT_TRUE(c.settings().authenticate);
  // SetGoodFields gave a timeout of 0, which the commit turns into the default of 30 seconds.
  EXPECT_EQ(c.settings().timeout_seconds, 30);
  // The different case must still reach the same field: after the next Update the port is 25, no
  // longer 587.
  c.SetField(Field("SMTPServerPort"), std::string("25"));  // the test mail passes text
  c.Update();
  EXPECT_EQ(c.settings().port, 25);
}

TEST(Configuration, BadValuesAreReportedPerFieldWithoutThePassword) {
  Configuration c;
  SetGoodFields(c);
  // Several fields are bad at once, yet Update throws a single AppError. Status must afterwards
  // still tell the bad fields from the good ones, such as sendusing and smtpusessl.
  c.SetField(Field("smtpserver"), std::string("evil/host?x"));
  c.SetField(Field("smtpserverport"), std::string("abc"));
  c.SetField(Field("smtpauthenticate"), int32_t{2});
  c.SetField(Field("sendpassword"), FieldValue{});
  try {
    c.Update();
    FAIL() << "commit took bad values";
  } catch (const telquin::AppError& error) {
    EXPECT_NE(error.description().find("smtpserverport='abc'"), std::string::npos);
    EXPECT_EQ(error.description().find("topsecret"), std::string::npos);
  }
  EXPECT_EQ(c.Status("sendusing"), Configuration::kStatusOk);
  EXPECT_NE(c.Status("smtpserver"), Configuration::kStatusOk);
  EXPECT_NE(c.Status("smtpserverport"), Configuration::kStatusOk);
  EXPECT_NE(c.Status("smtpauthenticate"), Configuration::kStatusOk);
  EXPECT_EQ(c.Status("smtpusessl"), Configuration::kStatusOk);
  // A name outside the namespace is refused by SetField itself, before any commit.
  EXPECT_THROW(c.SetField("urn:other/smtpserver", std::string("x")), telquin::AppError);
}

TEST(Message, PropertiesByNameInAnyCaseAndUnknownNamesFailWith438) {
  Message m;
  m.SetProperty("subject", "a");
  m.SetProperty("KEYWORDS", "k1");
  EXPECT_EQ(m.Property("Subject"), "a");
  try {
    m.SetProperty("NoSuchProperty", "x");
    FAIL();
  } catch (const telquin::AppError& error) {
    EXPECT_EQ(error.number(), 438);
  }
  // A header value may not carry a line break: it would add headers of its own.
  EXPECT_THROW(m.SetProperty("Subject", "a\nBcc: victim@x.test"), telquin::AppError);
  // Body text, unlike a header value, may contain line breaks.
  m.SetProperty("TextBody", "line\nline");
  std::string mime = m.BuildMime();
  EXPECT_NE(mime.find("Keywords: k1\r\n"), std::string::npos);
}

TEST(Message, AGivenMessageIdIsKeptAndABadOneRefused) {
  Message m;
  m.SetProperty("From", "fax@x.test");
  // With no id given, BuildMime supplies one of its own; the given one must then replace it, not
  // stand beside it.
  EXPECT_NE(m.BuildMime().find("Message-Id: <"), std::string::npos);
  m.SetProperty("urn:schemas:mailheader:message-id", "<telquin-fax-12-1@host>");
  const std::string mime = m.BuildMime();
  EXPECT_NE(mime.find("Message-Id: <telquin-fax-12-1@host>\r\n"), std::string::npos);
  // The first and last match being the same position proves there is exactly one.
  EXPECT_EQ(mime.find("Message-Id:"), mime.rfind("Message-Id:")) << "one Message-Id";
  // In turn: no at sign, two ids, a blank inside, and two at signs.
  for (const char* bad : {"no-at-sign", "<a@b> <c@d>", "a b@c", "a@b@c"})
    EXPECT_THROW(m.SetProperty("urn:schemas:mailheader:message-id", bad), telquin::AppError) << bad;
}

TEST(Message, AddressListsKeepNamesWithCommas) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseAddressList("First <a@x> "), (List{{"First", "a@x"}}));
  EXPECT_EQ(ParseAddressList(" <a@x>"), (List{{"", "a@x"}}));
  // Semicolon and comma both separate bare addresses, and blanks around them are dropped.
  EXPECT_EQ(ParseAddressList("a@x;b@y, c@z"), (List{{"", "a@x"}, {"", "b@y"}, {"", "c@z"}}));
  // A comma does not separate when the text before it is no address: "Smith" stays part of the
  // name.
  EXPECT_EQ(ParseAddressList("Smith, John <j@x>"), (List{{"Smith, John", "j@x"}}));
  EXPECT_EQ(ParseAddressList("\"Doe; Jane\" <d@x>"), (List{{"Doe; Jane", "d@x"}}));
  EXPECT_EQ(ParseAddressList(" ; "), List{});
  // A quoted name keeps its escaped quote and separators.
  EXPECT_EQ(ParseAddressList("\"O\\\"Brien; J, \\\\ <x@y>\" <o@x>"),
            (List{{"O\"Brien; J, \\ <x@y>", "o@x"}}));
  // A round trip: MailboxText has to quote a name full of separators and brackets so that
  // ParseAddressList gives the same name back.
  EXPECT_EQ(ParseAddressList(MailboxText("a;b, <c@d>", "e@f")), (List{{"a;b, <c@d>", "e@f"}}));
}

TEST(HeaderText, LongTextIsFoldedKeepingEveryBlankAndWordsStayWhole) {
  std::string text;
  // Every third word is followed by two blanks, so folding that collapses blanks would show.
  for (int i = 0; i < 30; ++i)
    text += "word" + std::to_string(i) + (i % 3 ? " " : "  ");
  std::string field = UnstructuredField("Subject", text);
  std::string unfolded;
  // Only the CR LF pairs are removed, so a continuation line's leading blank must be one from the
  // text itself. The last line needs its CR LF too, or its words would be missing from unfolded.
  for (size_t at = 0, end; (end = field.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 78u);
    unfolded += field.substr(at, end - at);
  }
  EXPECT_EQ(unfolded, "Subject: " + text);
  // Four-byte characters are never cut inside one encoded word.
  std::string emoji;
  for (int i = 0; i < 40; ++i)
    emoji += "\xF0\x9F\x93\xA0";
  for (const std::string& word : EncodedWords(emoji)) {
    EXPECT_LE(word.size(), 75u);
    // Cuts off the ten characters that open an encoded word, as in "=?UTF-8?B?", and the closing
    // "?=", twelve in all.
    std::string payload = word.substr(10, word.size() - 12);
    size_t padding = payload.size() - payload.find_last_not_of('=') - 1;
    // Four base64 characters carry three bytes, less the padding. One emoji is 4 bytes: 8
    // characters with two "=" give 8 / 4 * 3 - 2 = 4. A remainder would mean a character cut in
    // two.
    EXPECT_EQ((payload.size() / 4 * 3 - padding) % 4, 0u) << word;
  }
}

// The literals are split before the letter e because a hex escape takes in every hex digit that
// follows: "\x9Fe" would be read as one escape too large for a char.
TEST(Message, TextThatIsNotUtf8IsReadAsWindows1252ByteForByte) {
  // The euro sign and a byte the code page leaves unassigned on one line:
  // each byte keeps its own character.
  EXPECT_EQ(ToUtf8("\x80 caf\xE9 \x81\x8D\x8F\x90\x9D \x9F\xFF"),
            "\xE2\x82\xAC caf\xC3\xA9 \xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D "
            "\xC5\xB8\xC3\xBF");
  // Line by line: a UTF-8 line stays as it is beside a Windows-1252 one.
  EXPECT_EQ(ToUtf8("Gr\xC3\xBC\xC3\x9F"
                   "e\n\x80"),
            "Gr\xC3\xBC\xC3\x9F"
            "e\n\xE2\x82\xAC");
}

TEST(Message, ContentTypeComesFromTheBytes) {
  EXPECT_EQ(SniffContentType("%PDF-1.7 ..."), "application/pdf");
  EXPECT_EQ(SniffContentType(std::string("\x89PNG\r\n\x1a\n", 8) + "x"), "image/png");
  // The length is passed because of the zero byte: built from a plain C string, the text would
  // stop after three characters.
  EXPECT_EQ(SniffContentType(std::string("II*\0", 4)), "image/tiff");
  EXPECT_EQ(SniffContentType("Hello,\r\nplain text"), "text/plain");
  EXPECT_EQ(SniffContentType("<!DOCTYPE html><p>x"), "text/html");
  EXPECT_EQ(SniffContentType(std::string("\x01\x02\x00", 3)), "application/octet-stream");
}

// An empty path, a directory and a missing file all have to fail in AddAttachment itself, not
// later when the mail is built.
TEST(Message, AttachmentsThatCannotBeReadFail) {
  Message m;
  EXPECT_THROW(m.AddAttachment(""), telquin::AppError);
  EXPECT_THROW(m.AddAttachment("/tmp"), telquin::AppError);
  try {
    m.AddAttachment("/nonexistent/x.pdf");
    FAIL();
  } catch (const telquin::AppError& error) {
    EXPECT_EQ(error.number(), 53);
  }
}

// A server that answers from a script; what the client sent is kept.
class ScriptedChannel : public LineChannel {
 public:
  explicit ScriptedChannel(std::vector<Reply> replies) : replies_(std::move(replies)) {}
  void Send(const std::string& bytes) override { sent += bytes; }
  Reply ReadReply() override {
    // A dialogue that reads more replies than the script holds fails with SendRefused at once,
    // where a real connection would leave the test waiting.
    if (next_ == replies_.size())
      throw SendRefused("no more replies");
    return replies_[next_++];
  }
  std::string sent;

 private:
  std::vector<Reply> replies_;
  size_t next_ = 0;
};

// The first challenge is answered with an empty line and the second with "*", which cancels the
// sign-in. The server's answer to that, the 501 line, becomes the text of the exception.
TEST(BearerDialogue, AServerThatChallengesAgainAfterTheAnswerIsCancelled) {
  ScriptedChannel channel({{334, "334 eyJzdGF0dXMiOiI0MDAifQ=="},
                           {334, "334 eyJzdGF0dXMiOiI0MDAifQ=="},
                           {501, "501 5.7.0 Auth aborted"}});
  try {
    SignInWithToken(channel, {"XOAUTH2", "u@x.test", "h", 587, "tok"});
    ADD_FAILURE() << "signed in";
  } catch (const SendRefused& refused) {
    EXPECT_STREQ(refused.what(), "501 5.7.0 Auth aborted");
  }
  // The user and auth literals are joined at run time because "\x01auth" would take the a into the
  // hex escape.
  EXPECT_EQ(channel.sent,
            "AUTH XOAUTH2 " +
                Base64Encode(std::string("user=u@x.test\x01") + "auth=Bearer tok\x01\x01") +
                "\r\n\r\n*\r\n");
}

// SIZE counts the mail before dots are doubled: 2 + 2 + 1 + 2 + 3 = 10 bytes. The text ends
// without a line break, so CR LF is added before the closing dot. The four replies answer MAIL,
// RCPT, DATA and the end of the data.
TEST(BearerDialogue, LinesOfTheMailThatBeginWithADotGetAnotherOne) {
  ScriptedChannel channel(
      {{250, "250 OK"}, {250, "250 OK"}, {354, "354 Go ahead"}, {250, "250 OK"}});
  SendMailTransaction(channel, {"me@x.test", {"a@x.test"}, true, false}, ".a\r\nb\r\n..c");
  EXPECT_EQ(
      channel.sent,
      "MAIL FROM:<me@x.test> SIZE=10\r\nRCPT TO:<a@x.test>\r\nDATA\r\n..a\r\nb\r\n...c\r\n.\r\n");
}

}  // namespace
}  // namespace postvane::smtp
