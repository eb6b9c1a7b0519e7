// Signing in with an OAuth 2.0 access token, end to end: the Postvane program,
// a token command, and an SMTP server on 127.0.0.1 that signs in as the large
// mail providers do. After every run: what is left at the command file's
// path, what the server received, and that nothing of the token command is
// still running.
#include <dirent.h>
#include <gtest/gtest.h>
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

constexpr char kUser[] = "billing@x.test";
constexpr char kToken[] = "tok-4711";
constexpr char kMarkerName[] = "POSTVANE_TEST_TOKEN_HELPER";

// A Timeout=3 run ends within this, whatever the token command does.
constexpr double kRunBoundSeconds = 5.0;

std::string Trim(const std::string& text) {
  size_t end = text.find_last_not_of(" \r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Processes of the token command still there: those that carry the run's
// marker in their environment (every descendant inherits it) or that are in
// the command's process group, zombies included.
std::vector<std::string> LeftOver(const std::string& marker, pid_t group) {
  std::vector<std::string> left;
  std::string wanted = std::string(kMarkerName) + "=" + marker;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return {"cannot list /proc"};
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid())
      continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string stat, environment;
    try {
      stat = ReadFile(base + "/stat");
      environment = ReadFile(base + "/environ");
    } catch (...) {
      continue;  // gone meanwhile
    }
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3)
      continue;
    bool marked = false;
    for (size_t at = 0; at < environment.size();) {
      size_t nul = environment.find('\0', at);
      if (environment.substr(at, nul - at) == wanted)
        marked = true;
      at = nul == std::string::npos ? environment.size() : nul + 1;
    }
    if (marked || (group > 0 && pgrp == group))
      left.push_back(base + " " + stat.substr(0, close + 3));
  }
  closedir(proc);
  return left;
}

class TokenSignIn : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return env_ / name; }

  // The token command: a shell script that notes its process id (its
  // process group's, as it leads one) and then runs `body`.
  void UseHelper(const std::string& body) {
    fs::remove(Path("helper.pid"));
    WriteFile(Path("helper.sh"), "#!/bin/sh\necho $$ > '" + Path("helper.pid") + "'\n" + body);
    fs::permissions(Path("helper.sh"), fs::perms::owner_all);
    StoreSetting("TokenCommand", Path("helper.sh"));
  }
  void StoreSetting(const std::string& key, const std::string& value) {
    SettingsStore::ForCurrentUser().Write("Settings", key, value);
  }
  std::string Mail(const SmtpServer& server, const std::string& user_line) {
    return "SMTPHost=" + server.host() + "\r\nSMTPPort=" + std::to_string(server.port()) +
           "\r\nRecipient=a@x.test\r\nSubject=Hello\r\nFrom=me@x.test\r\nUseAuthentication=True"
           "\r\nTimeout=3\r\n" +
           user_line;
  }
  std::string Mail(const SmtpServer& server) {
    return Mail(server, std::string("UserName=") + kUser + "\r\n");
  }

  // Runs Postvane on the command file and returns what is left at its path
  // ("" when the file is gone); checks the bound and that nothing of the
  // token command is left.
  // `prefix` goes before the program (a timeout that stops it); its exit
  // status is `status`.
  std::string Run(const std::string& command_file, const std::vector<std::string>& prefix = {},
                  int status = 0) {
    std::string path = Path("job.ini");
    WriteFile(path, command_file);
    std::string marker = std::to_string(std::random_device{}());
    setenv(kMarkerName, marker.c_str(), 1);
    RunResult run = RunPostvane({path}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, prefix);
    unsetenv(kMarkerName);
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_LT(run.seconds, kRunBoundSeconds) << "the run went past its bound";
    pid_t group = fs::exists(Path("helper.pid")) ? std::stoi(ReadFile(Path("helper.pid"))) : 0;
    EXPECT_EQ(LeftOver(marker, group), std::vector<std::string>{}) << "the token command lives on";
    return fs::exists(path) ? ReadFile(path) : "";
  }
  std::string Failure(const std::string& what) {
    return "The token command " + Path("helper.sh") + " " + what +
           "\r\nGetting the access token\r\n";
  }

  IsolatedEnv env_;
};

ServerOptions Provider(const std::string& user, std::vector<std::string> mechanisms = {}) {
  ServerOptions options;
  options.provider = true;
  options.oauth = user + ":" + kToken;
  options.oauth_mechanisms = std::move(mechanisms);
  return options;
}

// ---- how the token command may behave ----

struct HelperCase {
  const char* name;
  const char* body;  // of the shell script, after it noted its process id
  const char* left;  // what the result file says after "The token command <helper> "; "" sent
};

const HelperCase kHelperCases[] = {
    {"TokenWithCrLf", "printf 'tok-4711\\r\\n'\n", ""},
    {"TokenWithBlanksAround", "printf '  \\t tok-4711 \\t \\n'\n", ""},
    {"TokenWithoutNewline", "printf 'tok-4711'\n", ""},
    {"TokenWithMoreLines", "printf 'tok-4711\\nexpires_in=3599\\nscope=mail\\n'\n", ""},
    {"BlankLinesBeforeTheToken", "printf '\\n  \\r\\n\\ttok-4711\\n'\n", ""},
    {"BlanksOnly", "printf '   \\n\\t\\r\\n'\n", "printed no token"},
    {"TwoWords", "printf 'Bearer tok-4711\\n'\n",
     "printed a line that is no access token (it holds a blank, a control character or a "
     "character outside ASCII)"},
    {"Hangs", "echo waiting >&2\nsleep 60\n",
     "did not finish within 3 seconds and was stopped: waiting"},
    {"ItsChildHangs", "sleep 60 &\nwait\n", "did not finish within 3 seconds and was stopped"},
    {"ItsPythonChildHangs",
     "exec /usr/bin/python3 -c 'import subprocess; subprocess.run([\"sleep\", \"60\"])'\n",
     "did not finish within 3 seconds and was stopped"},
    {"IgnoresSigterm", "trap '' TERM\nsleep 60\n",
     "did not finish within 3 seconds and was stopped"},
    // The bound covers the command to its exit: what it printed before it
    // went on without its output is not used.
    {"PrintsClosesItsOutputAndStays", "echo tok-4711\nexec >&- 2>&-\nsleep 60\n",
     "did not finish within 3 seconds and was stopped"},
    {"NeverExits", "while :; do :; done\n", "did not finish within 3 seconds and was stopped"},
    // Exited with its token: what it left behind is ended, the token used.
    {"ExitsLeavingAChildThatHoldsItsOutput", "sleep 60 &\necho tok-4711\n", ""},
    {"ExitsLeavingAChildThatIgnoresSigterm", "(trap '' TERM; sleep 60) &\necho tok-4711\n", ""},
};

void PrintTo(const HelperCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenCommandBehaviour : public TokenSignIn,
                              public ::testing::WithParamInterface<HelperCase> {};

TEST_P(TokenCommandBehaviour, EndsWithinTheBoundAndLeavesNothingRunning) {
  const HelperCase& c = GetParam();
  SmtpServer server(env_.dir().path(), Provider(kUser, {"OAUTHBEARER"}));
  ASSERT_TRUE(server.started());
  UseHelper(c.body);
  std::string left = Run(Mail(server));
  if (*c.left == '\0') {
    EXPECT_EQ(left, "");
    EXPECT_EQ(server.Mails().size(), 1u);
    EXPECT_NE(
        server.Transcript().find("SASL OAUTHBEARER n,a=billing@x.test,^Ahost=127.0.0.1^Aport=" +
                                 std::to_string(server.port()) + "^Aauth=Bearer <token>^A^A\n"),
        std::string::npos)
        << server.Transcript();
  } else {
    EXPECT_EQ(left, Failure(c.left));
    EXPECT_EQ(server.Transcript(), "") << "the server was reached without a token";
    EXPECT_EQ(server.Mails().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, TokenCommandBehaviour, ::testing::ValuesIn(kHelperCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenSignIn, PostvaneStoppedWhileTheCommandRunsTakesTheCommandWithIt) {
  SmtpServer server(env_.dir().path(), Provider(kUser));
  ASSERT_TRUE(server.started());
  UseHelper("sleep 60 &\nwait\n");
  // timeout(1) sends SIGTERM after 1 s and then exits with 124.
  std::string mail = Mail(server) + "Timeout=30\r\n";
  EXPECT_EQ(Run(mail, {"/usr/bin/timeout", "1"}, 124), mail);
  EXPECT_EQ(server.Transcript(), "");
}

// ---- user names ----

struct NameCase {
  const char* name;
  std::string user_line;    // in the command file
  std::string server_user;  // the account as the server knows it (UTF-8)
  const char* mechanism;
  std::string sent;  // the SASL message as the server received it, up to "^Ahost=" or "^Aauth"
};

const NameCase kNameCases[] = {
    {"EqualsSign", "UserName=share=box@x.test", "share=box@x.test", "OAUTHBEARER",
     "n,a=share=3Dbox@x.test,"},
    {"Comma", "UserName=billing,eu@x.test", "billing,eu@x.test", "OAUTHBEARER",
     "n,a=billing=2Ceu@x.test,"},
    {"Both", "UserName=a=,b,=c@x.test", "a=,b,=c@x.test", "OAUTHBEARER",
     "n,a=a=3D=2Cb=2C=3Dc@x.test,"},
    {"Utf8", "UserName=j\xc3\xb6rg@x.test", "j\xc3\xb6rg@x.test", "OAUTHBEARER",
     "n,a=j\xc3\xb6rg@x.test,"},
    {"Windows1252", "UserName=j\xf6rg@x.test", "j\xc3\xb6rg@x.test", "OAUTHBEARER",
     "n,a=j\xc3\xb6rg@x.test,"},
    // XOAUTH2 has no escaping: the name runs to the ^A.
    {"Xoauth2EqualsAndComma", "UserName=a=,b@x.test", "a=,b@x.test", "XOAUTH2", "user=a=,b@x.test"},
    {"Xoauth2Utf8", "UserName=j\xc3\xb6rg@x.test", "j\xc3\xb6rg@x.test", "XOAUTH2",
     "user=j\xc3\xb6rg@x.test"},
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class UserNames : public TokenSignIn, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UserNames, ReachTheServerAsTheMechanismWritesThem) {
  const NameCase& c = GetParam();
  SmtpServer server(env_.dir().path(), Provider(c.server_user, {c.mechanism}));
  ASSERT_TRUE(server.started());
  UseHelper("echo tok-4711\n");
  EXPECT_EQ(Run(Mail(server, c.user_line + "\r\n")), "");
  EXPECT_EQ(server.SignIns(), std::string(c.mechanism) + "\n");
  std::string expected = "SASL " + std::string(c.mechanism) + " " + c.sent + "^A";
  EXPECT_NE(server.Transcript().find(expected), std::string::npos) << server.Transcript();
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.Mails()[0].rcpt_to, std::vector<std::string>{"a@x.test"});
}

INSTANTIATE_TEST_SUITE_P(Names, UserNames, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenSignIn, AUserNameThatCannotSignInIsRefusedBeforeTheTokenIsAskedFor) {
  SmtpServer server(env_.dir().path(), Provider(kUser));
  ASSERT_TRUE(server.started());
  UseHelper("echo tok-4711\n");
  // No UserName line and none stored: empty ("UserName=" alone sets nothing).
  EXPECT_EQ(Run(Mail(server, "UserName=\r\n")),
            "The user name (UserName) is empty: signing in with an access token needs the "
            "mailbox's user name, so no token was asked for and the mail was not sent\r\n"
            "Getting the access token\r\n");
  EXPECT_EQ(Run(Mail(server, "UserName=a\tb@x.test\r\n")),
            "The user name (UserName) holds a control character, which cannot go into a "
            "sign-in with an access token, so the mail was not sent\r\n"
            "Getting the access token\r\n");
  EXPECT_FALSE(fs::exists(Path("helper.pid"))) << "the token command ran";
  EXPECT_EQ(server.Transcript(), "");
}

// ---- a refused token, as Gmail refuses it ----

TEST_F(TokenSignIn, ARefusedTokenIsAnsweredAsItsMechanismAsksAndTheFinalReplyIsTheResult) {
  const std::string gmail_reply =
      "535 5.7.8 Username and Password not accepted. For more information, go to 5.7.8  "
      "https://support.google.com/mail/?p=BadCredentials x12-20020a05 - gsmtp\r\n";
  // XOAUTH2 wants an empty line, OAUTHBEARER a ^A (RFC 7628 3.2.3).
  for (auto [mechanism, answer] :
       {std::pair{"XOAUTH2", "ANSWER \n"}, std::pair{"OAUTHBEARER", "ANSWER AQ==\n"}}) {
    SCOPED_TRACE(mechanism);
    telquin::test::TempDir dir;
    SmtpServer server(dir.path(), Provider(kUser, {mechanism}));
    ASSERT_TRUE(server.started());
    UseHelper("echo tok-stale\n");
    EXPECT_EQ(Run(Mail(server)), gmail_reply);
    std::string transcript = server.Transcript();
    size_t sasl = transcript.find(std::string("SASL ") + mechanism + " ");
    ASSERT_NE(sasl, std::string::npos) << transcript;
    size_t line_end = transcript.find('\n', sasl);
    EXPECT_NE(transcript.substr(sasl, line_end - sasl).find("auth=Bearer <wrong token>^A^A"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(transcript.substr(line_end + 1), std::string(answer) + "QUIT\n");
    EXPECT_EQ(server.Mails().size(), 0u);
  }
}

TEST_F(TokenSignIn, ATokenTooLongForTheAuthLineGoesAfterAnEmptyChallenge) {
  std::string token(13000, 'x');
  ServerOptions options = Provider(kUser, {"XOAUTH2"});
  options.oauth = std::string(kUser) + ":" + token;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  UseHelper("printf '" + token + "\\n'\n");
  EXPECT_EQ(Run(Mail(server)), "");
  std::string transcript = server.Transcript();
  EXPECT_NE(transcript.find("AUTH XOAUTH2 (no initial response)\nSASL XOAUTH2 user=" +
                            std::string(kUser) + "^Aauth=Bearer <token>^A^A\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(TokenSignIn, AServerThatNeverAnswersTheSignInEndsTheRunAtTheTimeout) {
  ServerOptions options = Provider(kUser);
  options.stall_auth = true;
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  UseHelper("echo tok-4711\n");
  EXPECT_EQ(Run(Mail(server)),
            "Timeout was reached: the mail server did not answer within 3 seconds (smtp://" +
                server.host() + ":" + std::to_string(server.port()) + ")\r\n");
}

TEST_F(TokenSignIn, TheMailAfterTheSignInArrivesWhole) {
  SmtpServer server(env_.dir().path(), Provider(kUser));
  ASSERT_TRUE(server.started());
  UseHelper("echo tok-4711\n");
  WriteFile(Path("body.txt"), "first\r\n.\r\n..two dots\r\nlast\r\n");
  EXPECT_EQ(
      Run(Mail(server) + "Recipient=a@x.test;b@x.test\r\nMessageFile=" + Path("body.txt") + "\r\n"),
      "");
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].mail_from, "me@x.test");
  EXPECT_EQ(mails[1].rcpt_to, std::vector<std::string>{"b@x.test"});
  ParsedMail mail = ParseMail(mails[1].raw);
  EXPECT_EQ(mail.headers["subject"], "Hello");
  ASSERT_EQ(mail.parts.size(), 1u);
  EXPECT_EQ(Trim(mail.parts[0].decoded), "first\r\n.\r\n..two dots\r\nlast");
  EXPECT_EQ(server.SignIns(), "OAUTHBEARER\nOAUTHBEARER\n");
}

TEST_F(TokenSignIn, StartTlsComesBeforeTheToken) {
  ServerOptions options;
  options.tls = "starttls";
  options.certificate = MakeCertificate(env_.dir().path(), "127.0.0.1");
  options.oauth = std::string(kUser) + ":" + kToken;
  options.oauth_mechanisms = {"XOAUTH2"};
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  setenv("POSTVANE_CA_FILE", options.certificate.cert.c_str(), 1);
  UseHelper("echo tok-4711\n");
  std::string left = Run(Mail(server) + "UseSSL=True\r\n");
  unsetenv("POSTVANE_CA_FILE");
  EXPECT_EQ(left, "");
  EXPECT_EQ(server.SignIns(), "XOAUTH2\n");
  EXPECT_EQ(server.Mails().size(), 1u);
}

// ---- settings and the result file ----

TEST_F(TokenSignIn, ATokenCommandOfBlanksOnlyIsNoTokenCommand) {
  ServerOptions options;
  options.auth = std::string(kUser) + ":pa55";
  SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  StoreSetting("TokenCommand", "  \t  ");
  StoreSetting("Password", Scramble("pa55"));
  EXPECT_EQ(Run(Mail(server)), "");
  EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(TokenSignIn, AValueRefusedForItsLineBreakLeavesAResultOfWholeLines) {
  SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  // A lone LF does not end a command-file line: it stays inside the value.
  std::string base = "SMTPHost=127.0.0.1\r\nSMTPPort=" + std::to_string(server.port()) +
                     "\r\nSubject=Hello\r\nFrom=me@x.test\r\n";
  EXPECT_EQ(Run(base + "Recipient=a@x.test\r\nKeywords=a\nb\r\n"),
            "Invalid procedure call or argument: the Keywords value holds a line break\r\n"
            "Working on Type=Keywords Value=a b\r\n");
  EXPECT_EQ(Run(base + "Recipient=a@x.test\nBcc: b@x.test\r\n"),
            "Invalid procedure call or argument: the To value holds a line break\r\n");
  EXPECT_EQ(server.Mails().size(), 0u);
}

}  // namespace
}  // namespace postvane::test
