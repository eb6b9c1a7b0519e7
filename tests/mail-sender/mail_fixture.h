#pragma once
// Fixtures of the mail sender's tests: a real SMTP server (aiosmtpd) on a
// loopback address, test certificates, running the Postvane program, and
// reading received mails back with GMime.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace postvane::test {

// A self-signed certificate for `ip` in `dir` (cert.pem, key.pem).
struct Certificate {
  std::string cert;
  std::string key;
};
Certificate MakeCertificate(const std::string& dir, const std::string& ip);

struct ServerOptions {
  std::string tls = "none";  // none, starttls, implicit
  std::string auth;          // "user:password" to offer AUTH
  std::vector<std::string> refuse;
  bool silent = false;
  bool stall_data = false;  // take the mail data and never answer it
  bool high_port = false;   // a free port above 32767
  // "user:token": offer only the bearer-token mechanisms (all of
  // oauth_mechanisms, or XOAUTH2 and OAUTHBEARER) and accept only this token.
  std::string oauth;
  std::vector<std::string> oauth_mechanisms;
  // Speak as the large mail providers do (oauth_provider_server.py): sign-in
  // only with the token of `oauth` (split at its last ":"), a refused token
  // answered by a 334 JSON challenge and then 535, as Gmail does.
  bool provider = false;
  bool stall_auth = false;  // provider: never answer AUTH
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one below 32768
  Certificate certificate;
};

// A received mail taken apart.
struct MailPart {
  std::string content_type;  // "text/plain"
  std::string charset;
  std::string file_name;
  std::string decoded;
};

// The mail as Python's email package (policy "default") reads it: a parser
// that shares no code with the mail sender.
struct PythonView {
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, decoded
  struct Mailbox {
    std::string header, display_name, address;
  };
  std::vector<Mailbox> mailboxes;
  std::vector<MailPart> parts;  // leaf parts, payloads decoded
  std::vector<std::string> defects;
  std::string Header(const std::string& name) const;
  // Display name and address of each mailbox of one header.
  std::vector<std::pair<std::string, std::string>> Mailboxes(const std::string& header) const;
};

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string raw;  // as received, CR LF line ends
  PythonView python;
};

class SmtpServer {
 public:
  // Starts the server and waits until it listens; nullopt-like failure is
  // reported through started() (binding port 465 needs root).
  SmtpServer(const std::string& dir, ServerOptions options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  std::vector<ReceivedMail> Mails() const;
  // The SASL mechanisms that signed in, one a line.
  std::string SignIns() const;
  // provider: what the clients sent, one line each (SASL messages decoded,
  // the token masked).
  std::string Transcript() const;

 private:
  std::string maildir_;
  ServerOptions options_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};
// Runs <bin>/Postvane with these arguments; `unset` names variables removed
// from its environment.
// `prefix` goes before the program (for example a timeout command);
// `program` replaces <bin>/Postvane (a copy elsewhere).
RunResult RunPostvane(const std::vector<std::string>& args,
                      const std::vector<std::string>& unset = {"DISPLAY", "WAYLAND_DISPLAY",
                                                               "QT_QPA_PLATFORM"},
                      const std::vector<std::string>& prefix = {}, const std::string& program = "");

struct ParsedMail {
  std::map<std::string, std::string> headers;  // decoded values, lower-case names
  std::vector<MailPart> parts;                 // leaf parts in order
};
ParsedMail ParseMail(const std::string& raw);

// Scrambles with the built-in key, as a command-file writer does.
std::string Scramble(const std::string& password);

}  // namespace postvane::test
