// Command mode end to end: the Postvane program, a command file and a real
// SMTP server on a loopback address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "mail_fixture.h"
#include "settings_store.h"
#include "test_env.h"

namespace postvane::test {
namespace {

namespace fs = std::filesystem;
using telquin::test::IsolatedEnv;
using telquin::test::ReadFile;
using telquin::test::WriteFile;

constexpr char kPassword[] = "pa55-w0rd";

// Gives a test its own environment, a way to store settings and a way to run the program once. A
// test usually starts an SmtpServer, builds the command file from Host, kBasicMail and extra
// lines, and passes it to Run. What Run returns is the outcome the program left in the command
// file; what the server received is read separately with Mails. Both are needed, since an empty
// result says that the run succeeded but not what was sent.
class CommandMode : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return env_ / name; }
  std::string Host(const SmtpServer& server) {
    return "SMTPHost=" + server.host() + "\r\nSMTPPort=" + std::to_string(server.port()) + "\r\n";
  }
  // Writes the command file and runs Postvane on it; returns what is left at
  // the path ("" when the file is gone).
  std::string Run(const std::string& command_file, std::vector<std::string> options = {}) {
    std::string path = Path("job.ini");
    WriteFile(path, command_file);
    // The command file goes last, after the switches.
    options.push_back(path);
    last_ = RunPostvane(options, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, prefix_);
    // A mail that could not be sent also ends with status 0, because failures are reported through
    // the file. A non-zero status therefore means the program itself broke down or a prefix
    // command stopped it. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_EQ(last_.status, 0) << last_.err;
    // A file that is gone and a file that is empty both give an empty string, so callers cannot
    // tell them apart.
    return fs::exists(path) ? ReadFile(path) : "";
  }
  // The value stays in the store for later runs in the same test, until it is written again.
  void StoreSetting(const std::string& key, const std::string& value) {
    SettingsStore::ForCurrentUser().Write("Settings", key, value);
  }
  void TrustCertificate(const Certificate& certificate) {
    // The variable is set in the test process and inherited by the program, so this has to come
    // before Run.
    setenv("POSTVANE_CA_FILE", certificate.cert.c_str(), 1);
  }
  // Runs even when an ASSERT ended the test early, so the certificate setting does not reach the
  // next test in this process.
  void TearDown() override { unsetenv("POSTVANE_CA_FILE"); }

  IsolatedEnv env_;
  RunResult last_;
  std::vector<std::string> prefix_;  // put before the program, e.g. a timeout
};

// Enough for a mail apart from the server, which comes from Host or from stored settings. It is a
// character array, so an expression that starts with it needs std::string around it before a
// literal can be added.
const char kBasicMail[] = "Recipient=a@x.test\r\nSubject=Hello\r\nFrom=me@x.test\r\n";

TEST_F(CommandMode, TwoRecipientsWithTwoNamesGetOneMailEachWithCcAndBccOnEvery) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  std::string left = Run(Host(server) +
                         "Recipient=a@x.test;b@x.test\r\nRecipientDisplayName=First;Second\r\n"
                         "Subject=Invoice\r\nFrom=me@x.test\r\nFromDisplayName=Billing\r\n"
                         "CcRecipient=cc@x.test\r\nBccRecipient=bcc@x.test\r\n"
                         "ReplyToAddress=reply@x.test\r\n");
  EXPECT_EQ(left, "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 2u);
  const char* expected_to[] = {"First <a@x.test>", "Second <b@x.test>"};
  const char* expected_rcpt[] = {"a@x.test", "b@x.test"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mails[i].mail_from, "me@x.test");
    EXPECT_EQ(mails[i].rcpt_to,
              (std::vector<std::string>{expected_rcpt[i], "cc@x.test", "bcc@x.test"}));
    ParsedMail mail = ParseMail(mails[i].raw);
    EXPECT_EQ(mail.headers["to"], expected_to[i]);
    EXPECT_EQ(mail.headers["from"], "Billing <me@x.test>");
    EXPECT_EQ(mail.headers["cc"], "cc@x.test");
    EXPECT_EQ(mail.headers["reply-to"], "reply@x.test");
    // The blind copy is present in rcpt_to above, so its absence here is about the headers alone.
    EXPECT_EQ(mail.headers.count("bcc"), 0u) << "a blind copy must not show";
  }
}

TEST_F(CommandMode, NamesRunOutAndEmptyNamePiecesKeepTheLastName) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(
      Run(Host(server) + "Recipient=a@x.test;b@x.test;c@x.test\r\nRecipientDisplayName=A;;C\r\n"
                         "Subject=S\r\nFrom=me@x.test\r\n"),
      "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(ParseMail(mails[0].raw).headers["to"], "A <a@x.test>");
  EXPECT_EQ(ParseMail(mails[1].raw).headers["to"], "A <b@x.test>");
  EXPECT_EQ(ParseMail(mails[2].raw).headers["to"], "A <c@x.test>");
}

TEST_F(CommandMode, ARefusalOnTheSecondOfThreeStopsThereWithTheServersReply) {
  ServerOptions options;
  options.refuse = {"b@x.test"};
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  std::string left =
      Run(Host(server) + "Recipient=a@x.test;b@x.test;c@x.test\r\nSubject=S\r\nFrom=me@x.test\r\n");
  EXPECT_EQ(left, "550 5.1.1 <b@x.test>: Recipient address rejected\r\n");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"a@x.test"});
}

TEST_F(CommandMode, AttachmentsArriveByteForByteAndLfMessageFilesWithCrLf) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  std::string binary;
  // Because 7 is odd, i * 7 passes through all 256 byte values in every 256 steps. The data thus
  // holds zero bytes, bare CR and bare LF, which a text conversion would damage.
  for (int i = 0; i < 5000; ++i)
    binary += static_cast<char>((i * 7) & 0xFF);
  std::string pdf = "%PDF-1.4\n" + binary;
  WriteFile(Path("data.bin"), binary);
  WriteFile(Path("invoice.pdf"), pdf);
  // The leading dot matters because SMTP ends a message with a line holding a single dot; a sender
  // has to double such dots and the receiver removes one.
  WriteFile(Path("body.txt"), "Dear customer,\nline two\n.starts with a dot\n");
  std::string left =
      Run(Host(server) + kBasicMail + "Attachment=" + Path("data.bin") +
          "\r\nAttachment=" + Path("invoice.pdf") + "\r\nMessageFile=" + Path("body.txt") + "\r\n");
  EXPECT_EQ(left, "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  ParsedMail mail = ParseMail(mails[0].raw);
  ASSERT_EQ(mail.parts.size(), 3u);
  EXPECT_EQ(mail.parts[0].content_type, "text/plain");
  // The file ends with one line break but the received text with two, so one more follows the
  // file's own content.
  EXPECT_EQ(mail.parts[0].decoded, "Dear customer,\r\nline two\r\n.starts with a dot\r\n\r\n");
  EXPECT_EQ(mail.parts[1].file_name, "data.bin");
  EXPECT_EQ(mail.parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(mail.parts[1].decoded, binary);
  EXPECT_EQ(mail.parts[2].content_type, "application/pdf");
  EXPECT_EQ(mail.parts[2].decoded, pdf);
  // On the wire every line ends with CR LF.
  for (size_t at = mails[0].raw.find('\n'); at != std::string::npos;
       at = mails[0].raw.find('\n', at + 1))
    ASSERT_EQ(mails[0].raw[at - 1], '\r') << "bare LF at " << at;
}

TEST_F(CommandMode, HtmlBodyAndNonAsciiHeadersAsMailClientsExpect) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  // The literal is split before the e because a hex escape takes as many hex digits as follow, and
  // e is one of them.
  WriteFile(Path("body.html"),
            "<html><body><p>Gr\xC3\xBC\xC3\x9F"
            "e</p></body></html>");
  std::string left =
      Run(Host(server) +
          "Recipient=a@x.test\r\nRecipientDisplayName=J\xC3\xBCrgen M\xC3\xBCller\r\n"
          "Subject=Rechnung f\xC3\xBCr M\xC3\xA4rz\r\nFrom=me@x.test\r\n"
          "FromDisplayName=Caf\xE9 Ltd\r\nUseHTML=true\r\nMessageFile=" +
          Path("body.html") + "\r\n");
  EXPECT_EQ(left, "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  std::string head = mails[0].raw.substr(0, mails[0].raw.find("\r\n\r\n"));
  // The type has to be unsigned: where plain char is signed, a byte such as 0xC3 would be negative
  // and pass the comparison.
  for (unsigned char c : head)
    ASSERT_LT(c, 128) << "raw 8-bit byte in the headers";
  ParsedMail mail = ParseMail(mails[0].raw);
  EXPECT_EQ(mail.headers["subject"], "Rechnung f\xC3\xBCr M\xC3\xA4rz");
  EXPECT_EQ(mail.headers["to"], "J\xC3\xBCrgen M\xC3\xBCller <a@x.test>");
  // A byte that is not UTF-8 is read as Windows-1252.
  EXPECT_EQ(mail.headers["from"], "Caf\xC3\xA9 Ltd <me@x.test>");
  ASSERT_EQ(mail.parts.size(), 1u);
  EXPECT_EQ(mail.parts[0].content_type, "text/html");
  EXPECT_EQ(mail.parts[0].charset, "utf-8");
  EXPECT_NE(mail.parts[0].decoded.find("Gr\xC3\xBC\xC3\x9F"
                                       "e"),
            std::string::npos);
}

TEST_F(CommandMode, StoredDefaultsAreUsedAndTheCommandFileOverridesThem) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  StoreSetting("SMTPHost", server.host());
  StoreSetting("SMTPPort", std::to_string(server.port()));
  EXPECT_EQ(Run(kBasicMail), "");
  EXPECT_EQ(server.Mails().size(), 1u);
  // The stored port is now wrong on purpose, so the second mail can arrive only if the command
  // file wins. Its key is in lower case, which shows that case does not matter in property names.
  StoreSetting("SMTPPort", "1");
  EXPECT_EQ(Run(std::string(kBasicMail) + "smtpport=" + std::to_string(server.port()) + "\r\n"),
            "");
  EXPECT_EQ(server.Mails().size(), 2u);
}

TEST_F(CommandMode, StartTlsAndAuthenticationWithTheScrambledPassword) {
  // The certificate has to name the address the program connects to, and be trusted, or the TLS
  // handshake would fail before the login is reached.
  Certificate certificate = MakeCertificate(env_.dir().path(), "127.0.0.1");
  TrustCertificate(certificate);
  ServerOptions options;
  options.tls = "starttls";
  options.auth = std::string("user:") + kPassword;
  options.certificate = certificate;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  std::string login = "UseSSL=True\r\nUseAuthentication=True\r\nUserName=user\r\n";
  // The bare debug switch writes Postvane.log in the command file's directory, where it is read
  // below.
  EXPECT_EQ(
      Run(Host(server) + kBasicMail + login + "Password=" + Scramble(kPassword) + "\r\n", {"/d"}),
      "");
  EXPECT_EQ(server.Mails().size(), 1u);

  // A wrong password: the server's reply is the result.
  EXPECT_EQ(Run(Host(server) + kBasicMail + login + "Password=" + Scramble("wrong") + "\r\n"),
            "535 5.7.8 Authentication credentials invalid\r\n");
  EXPECT_EQ(server.Mails().size(), 1u);

  // The password reached neither the log nor a result, in either form.
  std::string log = ReadFile(Path("Postvane.log"));
  // These two finds show that the password line was logged in masked form. Without them the search
  // for the secret would also succeed on an empty log.
  EXPECT_NE(log.find("Decrypt Password to '********'"), std::string::npos);
  EXPECT_NE(log.find("Password=********"), std::string::npos);
  for (const std::string& secret : {std::string(kPassword), Scramble(kPassword)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A server that lacks a requested feature must lead to a failure, not to a mail sent without it.
// The count at the end covers both runs: falling back to plain text or skipping the login would
// have delivered something.
TEST_F(CommandMode, TlsIsRequiredWhenAskedAndAuthenticationMustHappen) {
  SmtpServer server(env_.dir().path(), {});  // no STARTTLS, no AUTH
  ASSERT_TRUE(server.started());
  std::string left = Run(Host(server) + kBasicMail + "UseSSL=True\r\n");
  EXPECT_NE(left.find("STARTTLS"), std::string::npos) << left;
  left = Run(Host(server) + kBasicMail +
             "UseAuthentication=True\r\nUserName=user\r\nPassword=" + Scramble(kPassword) + "\r\n");
  EXPECT_NE(left.find("offers no authentication"), std::string::npos) << left;
  EXPECT_EQ(server.Mails().size(), 0u);
}

TEST_F(CommandMode, ImplicitTlsOnPort465) {
  // Port 465 needs root; each run takes its own loopback address.
  std::random_device random;
  std::string host =
      "127.0." + std::to_string(random() % 200 + 20) + "." + std::to_string(random() % 250 + 2);
  // Made after the address is chosen, because the certificate has to name it.
  Certificate certificate = MakeCertificate(env_.dir().path(), host);
  TrustCertificate(certificate);
  ServerOptions options;
  options.tls = "implicit";
  options.auth = std::string("user:") + kPassword;
  options.certificate = certificate;
  options.host = host;
  options.port = 465;
  SmtpServer server(env_.dir().path(), options);
  // Without the right to use a port this low the server does not start, and the test is skipped
  // rather than failed.
  if (!server.started())
    GTEST_SKIP() << "cannot listen on " << host << ":465 (not root?)";
  // The command file asks for TLS with the same UseSSL=True as in the STARTTLS test. This server
  // speaks TLS from the first byte, so the program has to begin the handshake without waiting for
  // a greeting.
  EXPECT_EQ(Run(Host(server) + kBasicMail +
                "UseSSL=True\r\nUseAuthentication=True\r\nUserName=user\r\nPassword=" +
                Scramble(kPassword) + "\r\n"),
            "");
  EXPECT_EQ(server.Mails().size(), 1u);
  // Without the CA the server is not trusted, and nothing goes out.
  unsetenv("POSTVANE_CA_FILE");
  // The wording of the refusal is left open; what counts is that there is one and that the number
  // of mails stays at 1.
  std::string left = Run(Host(server) + kBasicMail + "UseSSL=True\r\n");
  EXPECT_FALSE(left.empty());
  EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(CommandMode, ASilentServerEndsTheRunAfterTheTimeout) {
  ServerOptions options;
  options.silent = true;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  std::string left = Run(Host(server) + kBasicMail + "Timeout=2\r\n");
  // The lower limit shows that the program really waited its 2 seconds and did not fail for
  // another reason. The upper one is generous, to allow for a slow machine.
  EXPECT_GE(last_.seconds, 1.9);
  EXPECT_LT(last_.seconds, 15.0);
  EXPECT_NE(left.find("Timeout"), std::string::npos) << left;
}

TEST_F(CommandMode, ResultFileProtocol) {
  struct Case {
    const char* name;
    std::string command_file;
    bool stored_host;
    std::string expected;
  };
  // The cases also fix the order of the checks. An empty file lacks a recipient and a subject, yet
  // the missing host is reported first, then the recipient, then the subject. A line that cannot
  // be processed is reported with a second line naming the step at work.
  const Case cases[] = {
      {"empty file, stored host", "", true, "Error, no recipient\r\n"},
      {"empty file, no host", "", false, "Error, mail host has not been configured\r\n"},
      {"no subject", "Recipient=a@x.test\r\n", true, "Error, no subject\r\n"},
      {"blank subject", "Recipient=a@x.test\r\nSubject=   \r\n", true, "Error, no subject\r\n"},
      {"overflow", "Recipient=a@x.test\r\nTimeout=99999\r\n", true,
       "Overflow\r\nWorking on Type=Timeout Value=99999\r\n"},
      {"unknown property", "NoSuchProperty=x\r\n", true,
       "Object doesn't support this property or method: NoSuchProperty\r\n"
       "Working on Type=NoSuchProperty Value=x\r\n"},
      {"message file is a directory", "MessageFile=/tmp\r\n", true,
       "Path/File access error: /tmp (Is a directory)\r\nConverting message file - /tmp\r\n"},
  };
  for (const Case& c : cases) {
    // Written anew for each case because the store keeps the value of the case before. An empty
    // host counts as not configured.
    SettingsStore::ForCurrentUser().Write("Settings", "SMTPHost", c.stored_host ? "127.0.0.1" : "");
    EXPECT_EQ(Run(c.command_file), c.expected) << c.name;
  }
}

TEST_F(CommandMode, MissingCommandFileAndMissingAttachmentGiveTwoLineResults) {
  std::string path = Path("missing.ini");
  // Run cannot be used here, since it would create the file first. The result appears at the path
  // that was missing.
  RunPostvane({path});
  EXPECT_EQ(ReadFile(path), "File not found: " + path +
                                " (No such file or directory)\r\nCan't open input file - " + path +
                                "\r\n");
  // No server is running, so the attachment error can only be reported if the file is looked at
  // before a connection is needed.
  StoreSetting("SMTPHost", "127.0.0.1");
  std::string left = Run(std::string(kBasicMail) + "Attachment=" + Path("nope.pdf") + "\r\n");
  EXPECT_NE(left.find("File not found: attachment " + Path("nope.pdf")), std::string::npos);
  EXPECT_NE(left.find("\r\nSetting CDO Schema\r\n"), std::string::npos);
}

TEST_F(CommandMode, WithDebugOnAFailureLeavesTheCommandFileAndLogsIt) {
  std::string command_file = "Recipient=a@x.test\r\nTimeout=99999\r\n";
  // With debugging on, the explanation goes to the log and the command file keeps its text. The
  // same input without the switch is replaced by the Overflow result in ResultFileProtocol.
  EXPECT_EQ(Run(command_file, {"/d=" + Path("run.log")}), command_file);
  std::string log = ReadFile(Path("run.log"));
  // Timeout=99999 has 7 + 1 + 5 = 13 characters, the length logged in front of it.
  EXPECT_NE(log.find("Length/Line=13/Timeout=99999"), std::string::npos);
  EXPECT_NE(log.find("Procedure: ProcessCommandFile"), std::string::npos);
  EXPECT_NE(log.find("Extra Info: Working on Type=Timeout Value=99999"), std::string::npos);
  EXPECT_NE(log.find("Error Number: 6"), std::string::npos);
}

TEST_F(CommandMode, BadInputStillEndsWithAResult) {
  StoreSetting("SMTPHost", "127.0.0.1");
  StoreSetting("SMTPPort", "1");
  std::string binary;
  // As 31 is odd, the bytes run through all 256 values, including zero bytes and line breaks at
  // odd places.
  for (int i = 0; i < 4096; ++i)
    binary += static_cast<char>((i * 31 + 7) & 0xFF);
  EXPECT_FALSE(Run(binary).empty());
  std::string huge = "Subject=" + std::string(1 << 20, 'x') + "\r\n";
  // A subject of 1 << 20 characters, a good million, gives the same result as the short one below.
  // A recipient made of nothing but a separator counts as none.
  EXPECT_EQ(Run(huge + "Recipient=;\r\nFrom=me@x.test\r\n"), "Error, no recipient\r\n");
  EXPECT_EQ(Run("Subject=s\r\nRecipient=;\r\nFrom=me@x.test\r\n"), "Error, no recipient\r\n");
}

// ---- the mail as mail systems read it (Python's email package) ----

TEST_F(CommandMode, Base64TextBodiesKeepTheirCrLfLineBreaks) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  struct Case {
    const char* body;
    bool html;
    const char* type;
  };
  const Case cases[] = {
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n\xD0\xBC\xD0\xB8\xD1\x80\r\n", false,
       "text/plain"},
      {"<p>\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1</p>\r\n"
       "<p>\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5</p>\r\n",
       true, "text/html"},
  };
  // Base64 hides the line breaks from the mail transport, which therefore cannot repair them: they
  // have to be CR LF before the text is encoded.
  for (const Case& c : cases) {
    WriteFile(Path("body.txt"), c.body);
    EXPECT_EQ(Run(Host(server) + kBasicMail + (c.html ? "UseHTML=True\r\n" : "") +
                  "MessageFile=" + Path("body.txt") + "\r\n"),
              "");
    // The server is shared by both cases, so the newest mail is the one just sent.
    ReceivedMail mail = server.Mails().back();
    // Makes sure the body really was base64, or the comparison below would prove nothing about it.
    EXPECT_NE(mail.raw.find("Content-Transfer-Encoding: base64"), std::string::npos) << c.type;
    ASSERT_EQ(mail.python.parts.size(), 1u);
    EXPECT_EQ(mail.python.parts[0].content_type, c.type);
    EXPECT_EQ(mail.python.parts[0].decoded, c.body) << c.type;
  }
}

TEST_F(CommandMode, DisplayNamesAreNamesAndNeverAddresses) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  using Mailboxes = std::vector<std::pair<std::string, std::string>>;
  // The semicolon that separates recipient names is ordinary text in the sender and copy names, so
  // Sales; Billing stays one name. The comma and the @ in the recipient name would, if unquoted,
  // make a second mailbox in the header.
  EXPECT_EQ(Run(Host(server) +
                "Recipient=a@x.test\r\nRecipientDisplayName=billing@example.net, Accounts\r\n"
                "CcRecipient=cc@x.test\r\nCcDisplayName=Sales; Billing\r\n"
                "From=me@x.test\r\nFromDisplayName=Sales; Billing\r\nSubject=S\r\n"),
            "");
  // Names with the quoting characters themselves.
  EXPECT_EQ(Run(Host(server) +
                "Recipient=a@x.test\r\nRecipientDisplayName=<b@x.test> \"Boss\"\r\n"
                "From=me@x.test\r\nFromDisplayName=O\"Brien \\ Co, <c@x.test>\r\nSubject=S\r\n"),
            "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].mail_from, "me@x.test");
  // The address inside the display name must not turn up in the envelope either.
  EXPECT_EQ(mails[0].rcpt_to, (std::vector<std::string>{"a@x.test", "cc@x.test"}));
  EXPECT_EQ(mails[0].python.Mailboxes("from"), (Mailboxes{{"Sales; Billing", "me@x.test"}}));
  EXPECT_EQ(mails[0].python.Mailboxes("to"),
            (Mailboxes{{"billing@example.net, Accounts", "a@x.test"}}));
  EXPECT_EQ(mails[0].python.Mailboxes("cc"), (Mailboxes{{"Sales; Billing", "cc@x.test"}}));
  EXPECT_EQ(mails[1].mail_from, "me@x.test");
  EXPECT_EQ(mails[1].rcpt_to, std::vector<std::string>{"a@x.test"});
  EXPECT_EQ(mails[1].python.Mailboxes("from"),
            (Mailboxes{{"O\"Brien \\ Co, <c@x.test>", "me@x.test"}}));
  EXPECT_EQ(mails[1].python.Mailboxes("to"), (Mailboxes{{"<b@x.test> \"Boss\"", "a@x.test"}}));
  // Python's parser lists what it finds malformed, so an empty list means the quoting was accepted
  // without repair.
  for (const ReceivedMail& mail : mails)
    EXPECT_EQ(mail.python.defects, std::vector<std::string>{});
}

TEST_F(CommandMode, AMailWithoutSenderIsRefusedAndNotSent) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  // A sender line that is absent and one that holds only blanks are treated alike.
  for (const char* from : {"", "From=   \r\n"})
    EXPECT_EQ(Run(Host(server) + "Recipient=a@x.test\r\nSubject=S\r\n" + from),
              "Error, no sender\r\n");
  EXPECT_EQ(server.Mails().size(), 0u);
}

TEST_F(CommandMode, LongNonAsciiHeadersAreShortEncodedWordsOnFoldedLines) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  // 36 Japanese characters, and a name of 20.
  std::string subject, name;
  // Three bytes a character make 108 bytes, or 144 characters of base64, far more than one encoded
  // word of 75 can carry. The subject therefore has to be split.
  for (int i = 0; i < 36; ++i)
    subject += i % 2 ? "\xE8\xAB\x8B" : "\xE6\xB1\x82";
  for (int i = 0; i < 20; ++i)
    name += "\xE5\xB1\xB1";
  EXPECT_EQ(Run(Host(server) + "Recipient=a@x.test\r\nFrom=me@x.test\r\nFromDisplayName=" + name +
                "\r\nSubject=" + subject + "\r\n"),
            "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The added 2 keeps the line break of the last header, so the line loop below measures that line
  // too.
  std::string head = mails[0].raw.substr(0, mails[0].raw.find("\r\n\r\n") + 2);
  size_t words = 0;
  for (size_t at = 0; (at = head.find("=?", at)) != std::string::npos; ++words) {
    // An encoded word is =?charset?encoding?text?=. The search for the end starts behind the
    // encoding, because a text that begins with an equals sign would otherwise form a false ?=
    // with the question mark before it.
    size_t end = head.find("?=", head.find('?', head.find('?', at + 2) + 1) + 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 2 - at, 75u) << head.substr(at, end + 2 - at);
    at = end + 2;
  }
  // Guards against a loop that found no words and so checked nothing.
  EXPECT_GT(words, 3u);
  for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
  // Joined again, the words must give the full text, so splitting has lost no character.
  EXPECT_EQ(mails[0].python.Header("subject"), subject);
  using Mailboxes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mails[0].python.Mailboxes("from"), (Mailboxes{{name, "me@x.test"}}));
  EXPECT_EQ(mails[0].python.defects, std::vector<std::string>{});
}

TEST_F(CommandMode, AServerThatStallsAfterTheDataIsWaitedForOnce) {
  ServerOptions options;
  options.stall_data = true;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  std::string left = Run(Host(server) + kBasicMail + "Timeout=3\r\n");
  // The first letter is left out so that both spellings, with a capital or a small t, match.
  EXPECT_NE(left.find("imeout"), std::string::npos) << left;
  EXPECT_GE(last_.seconds, 2.9);
  // A second wait of 3 seconds would bring the run to at least 6, past this limit.
  EXPECT_LT(last_.seconds, 5.5) << "waited more than once";
}

TEST_F(CommandMode, PortsUpTo65535AreUsedAndPastThemOverflow) {
  ServerOptions options;
  options.high_port = true;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  // Above 32767 a port no longer fits a signed 16-bit number, so the next run covers the upper
  // half of the range.
  ASSERT_GT(server.port(), 32767);
  EXPECT_EQ(Run(Host(server) + kBasicMail), "");
  EXPECT_EQ(server.Mails().size(), 1u);
  // 65536 is the first value past the largest port, and it is rejected while the command file is
  // read, before any connection.
  EXPECT_EQ(Run(std::string(kBasicMail) + "SMTPHost=127.0.0.1\r\nSMTPPort=65536\r\n"),
            "Overflow\r\nWorking on Type=SMTPPort Value=65536\r\n");
}

// ---- files the command names ----

TEST_F(CommandMode, FilesThatAreNotPlainFilesAreRefusedAtOnceWithTheirReason) {
  prefix_ = {"/usr/bin/timeout", "20"};  // a hang ends the run as 124
  StoreSetting("SMTPHost", "127.0.0.1");
  std::string fifo = Path("pipe");
  // Opening a FIFO for reading normally blocks until someone writes to it, and /dev/zero has no
  // end. The program has to find out the file type before it reads.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {"MessageFile=" + fifo, "Path/File access error: " + fifo +
                                  " (not a plain file: FIFO)\r\nConverting message file - " + fifo +
                                  "\r\n"},
      {"MessageFile=/dev/zero",
       "Path/File access error: /dev/zero (not a plain file: character device)\r\n"
       "Converting message file - /dev/zero\r\n"},
      {"Attachment=" + fifo, "Path/File access error: attachment " + fifo +
                                 " (not a plain file: FIFO)\r\nSetting CDO Schema\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Run(std::string(kBasicMail) + c.line + "\r\n"), c.expected) << c.line;

  // The command file itself: its result replaces the FIFO.
  std::string command = Path("command.ini");
  ASSERT_EQ(mkfifo(command.c_str(), 0600), 0);
  // Run is bypassed because it would write the command text into the FIFO, which has no reader,
  // and block the test itself.
  RunResult run =
      RunPostvane({command}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, prefix_);
  EXPECT_EQ(run.status, 0);
  // Stops the test if the FIFO is still there, as reading it below could hang.
  ASSERT_TRUE(fs::is_regular_file(command));
  EXPECT_EQ(ReadFile(command), "Path/File access error: " + command +
                                   " (not a plain file: FIFO)\r\nCan't open input file - " +
                                   command + "\r\n");
}

TEST_F(CommandMode, ResultAndLogNeverGoThroughALinkAtTheirName) {
  // The victim: a file elsewhere that a link in the command file's directory names.
  fs::create_directories(Path("elsewhere"));
  std::string victim = Path("elsewhere/victim");
  // The text is a readable command file without a recipient, so a run that follows the link fails
  // and has a result to write. That is the moment when the link could be overwritten.
  WriteFile(victim, "Subject=precious\r\n");
  // Leaves the victim readable and writable for everyone, so file permissions cannot be what keeps
  // it unchanged.
  fs::permissions(victim, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec));

  // A directory the run may not change, as a shared drop folder of another
  // user: the command file is a link to the victim.
  std::string locked = Path("locked");
  fs::create_directories(locked);
  fs::create_symlink(victim, locked + "/job.ini");
  // Others may enter and list this directory but not create, rename or remove names in it, so the
  // link cannot be replaced by a result file.
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> as_other_user;
  std::string program;
  if (geteuid() == 0) {
    // root may change any directory: run as nobody, as a user without rights
    // would, from a copy that nobody may run wherever the build lies.
    fs::permissions(env_.dir().path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    program = Path("Postvane");
    fs::copy_file(telquin::test::BinDir() + "/Postvane", program);
    fs::permissions(program, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    as_other_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    // An ordinary user owns the directory, so taking away its own write right has the same effect,
    // and no prefix or copied program is needed.
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
  }
  RunResult run =
      RunPostvane({locked + "/job.ini"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                  as_other_user, program);
  // Even a result that cannot be stored leaves the exit status at 0.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(victim), "Subject=precious\r\n");
  // Gives the write right back, without which the entries in this directory could not be deleted
  // when the test cleans up.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);

  // Where the run may write, the result replaces the link; a debug log named
  // by a link is not written.
  std::string open_dir = Path("open");
  fs::create_directories(open_dir);
  fs::create_symlink(victim, open_dir + "/job.ini");
  fs::create_symlink(victim, open_dir + "/Postvane.log");
  // The bare switch puts the log next to the command file, so both links are in the way of this
  // one run.
  RunPostvane({"/d", open_dir + "/job.ini"});
  EXPECT_EQ(ReadFile(victim), "Subject=precious\r\n");
  EXPECT_FALSE(fs::is_symlink(open_dir + "/job.ini"));
  EXPECT_NE(ReadFile(open_dir + "/job.ini").find("Error, "), std::string::npos);
}

TEST_F(CommandMode, TheLogShowsAFixedMaskWhateverThePasswordsLength) {
  StoreSetting("SMTPHost", "127.0.0.1");
  // Both runs append to the same log, one with a single letter and one with a long password.
  for (const char* password : {"a", "a-much-longer-password"})
    Run("Password=" + Scramble(password) + "\r\n", {"/d=" + Path("mask.log")});
  std::string log = ReadFile(Path("mask.log"));
  // Password= has 9 characters and the mask 8, which gives 17 for both. A logged length taken from
  // the real password would reveal it in part. The second search starts one character further on,
  // to find the other run's line.
  size_t first = log.find("Length/Line=17/Password=********\r\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Length/Line=17/Password=********\r\n", first + 1), std::string::npos) << log;
}

// ---- OAuth 2.0 sign-in ----

class OAuthSignIn : public CommandMode {
 protected:
  // A token command that records its arguments and environment and prints
  // the token held in token.txt (or fails as told).
  void WriteTokenCommand(const std::string& token, const std::string& failure = "") {
    WriteFile(Path("token.txt"), token + "\n");
    // The script writes its arguments one to a line, so a blank inside an argument can be told
    // from a gap between two. A failure text replaces the line that prints the token and may end
    // with its own exit status.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Path("argv.txt") + "'\nenv > '" +
                         Path("env.txt") + "'\n" +
                         (failure.empty() ? "cat '" + Path("token.txt") + "'\n" : failure);
    WriteFile(Path("token.sh"), script);
    fs::permissions(Path("token.sh"), fs::perms::owner_all);
    // The quotes belong to the stored setting: the program has to split the command itself and
    // keep the two quoted words together.
    StoreSetting("TokenCommand", Path("token.sh") + " --account \"billing mailbox\"");
  }
  // Contains no password line, so the sign-in depends on the stored token command.
  std::string Mail(const SmtpServer& server) {
    return Host(server) + kBasicMail + "UseAuthentication=True\r\nUserName=user\r\n";
  }
  // Every place the token could leak to.
  void ExpectNowhere(const std::string& token) {
    // The list leaves out token.txt, which holds the token by design. Files are skipped when
    // absent, since job.ini is gone after a success and oauth.log exists only if a run asked for
    // it.
    for (const char* file : {"oauth.log", "argv.txt", "env.txt", "job.ini"}) {
      if (fs::exists(Path(file))) {
        EXPECT_EQ(ReadFile(Path(file)).find(token), std::string::npos) << file;
      }
    }
  }
};

TEST_F(OAuthSignIn, TheServersOnlyMechanismTakesTheRightTokenAndRefusesAWrongOne) {
  ServerOptions options;
  options.oauth = "user:tok-4711";
  options.oauth_mechanisms = {"XOAUTH2"};
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  WriteTokenCommand("tok-4711");
  EXPECT_EQ(Run(Mail(server), {"/d=" + Path("oauth.log")}), "");
  EXPECT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.SignIns(), "XOAUTH2\n");
  // Two lines, not three, show that the quoted account name arrived as one argument and without
  // its quotes.
  EXPECT_EQ(ReadFile(Path("argv.txt")), "--account\nbilling mailbox\n");
  ExpectNowhere("tok-4711");

  // Replaces token.txt and keeps the rest of the setup, so the server's refusal is down to the
  // token alone.
  WriteTokenCommand("tok-stale");
  EXPECT_EQ(Run(Mail(server)), "535 5.7.8 Authentication credentials invalid\r\n");
  EXPECT_EQ(server.Mails().size(), 1u);
  ExpectNowhere("tok-stale");
}

TEST_F(OAuthSignIn, OAuthBearerIsUsedWhereTheServerOffersIt) {
  ServerOptions options;
  options.oauth = "user:tok-4711";
  options.oauth_mechanisms = {"OAUTHBEARER"};
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  WriteTokenCommand("tok-4711");
  EXPECT_EQ(Run(Mail(server)), "");
  EXPECT_EQ(server.SignIns(), "OAUTHBEARER\n");
}

TEST_F(OAuthSignIn, FailuresSayWhatFailed) {
  ServerOptions options;
  options.oauth = "user:tok-4711";
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  // The script writes two lines to standard error, and the result quotes the first one together
  // with the exit status.
  WriteTokenCommand("", "echo 'refresh token expired' >&2\necho 'more' >&2\nexit 3\n");
  EXPECT_EQ(Run(Mail(server)), "The token command " + Path("token.sh") +
                                   " failed with exit status 3: refresh token expired\r\n"
                                   "Getting the access token\r\n");
  StoreSetting("TokenCommand", Path("no-such-helper"));
  EXPECT_EQ(Run(Mail(server)), "The token command " + Path("no-such-helper") +
                                   " cannot be started: No such file or directory\r\n"
                                   "Getting the access token\r\n");
  EXPECT_EQ(server.Mails().size(), 0u);

  // A server that knows only passwords is never handed the token.
  ServerOptions password_only;
  // The token is made the valid password here. If the program offered it in a password login, the
  // server would accept it and a mail would arrive, so the count of 0 below proves that it did
  // not.
  password_only.auth = "user:tok-4711";
  telquin::test::TempDir other;
  SmtpServer plain(other.path(), password_only);
  ASSERT_TRUE(plain.started());
  // Also stores the working script again, as the setting still names the helper that does not
  // exist.
  WriteTokenCommand("tok-4711");
  std::string left = Run(Mail(plain));
  EXPECT_NE(left.find("offers no OAuth 2.0 sign-in"), std::string::npos) << left;
  EXPECT_EQ(plain.Mails().size(), 0u);
}

TEST(Startup, UsageGoesToStdoutWithoutADisplayAndTouchesNoStore) {
  IsolatedEnv env;
  RunResult run = RunPostvane({"/?"});
  EXPECT_EQ(run.status, 0);
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins.
  EXPECT_EQ(run.out.rfind("Run using the following command: \n\n  Postvane CommandFile\n", 0), 0u);
  // Asking for help must leave no settings directory behind.
  EXPECT_FALSE(fs::exists(env / "config/Orbiston"));
  EXPECT_EQ(RunPostvane({"--help"}).out, run.out);
}

// Unlike command mode, which reports through its file and ends with 0, a start without arguments
// fails with a status and a message on standard error.
TEST(Startup, SetupModeWithoutADisplaySaysSo) {
  IsolatedEnv env;
  RunResult run = RunPostvane({});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("display"), std::string::npos) << run.err;
}

TEST(Startup, SetupModeWithADisplayOpensTheWindowWithDebugLogging) {
  IsolatedEnv env;
  // Qt's offscreen platform opens windows without a screen, so the test also works on a machine
  // that has none.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string log = env / "setup.log";
  // Still running when the timeout ends it: the window was open.
  RunResult run =
      RunPostvane({"/d=" + log}, {"DISPLAY", "WAYLAND_DISPLAY"}, {"/usr/bin/timeout", "3"});
  // Reset before the skip below can leave the test, so later tests do not inherit it.
  unsetenv("QT_QPA_PLATFORM");
  if (!fs::exists(telquin::test::BinDir() + "/libPostvaneWindow.so"))
    GTEST_SKIP() << "built without the window";
  // The timeout command returns 124 when it had to end the program; any other status means the
  // program stopped on its own.
  EXPECT_EQ(run.status, 124) << run.err;
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("Open '" + log + "' in append mode for debug log"), std::string::npos);
  EXPECT_NE(text.find("DisplayInfo"), std::string::npos);
  EXPECT_NE(text.find("EnableDisableDebug"), std::string::npos);
}

}  // namespace
}  // namespace postvane::test
