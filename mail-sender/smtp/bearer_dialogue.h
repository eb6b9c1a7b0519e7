#pragma once
// Signing in with an OAuth 2.0 access token and sending one mail, as SMTP
// dialogue over a line channel: the SASL messages of RFC 7628 (OAUTHBEARER)
// and of XOAUTH2, their failure flows, and the mail transaction. No I/O of its
// own: the channel carries the bytes.

#include <string>
#include <vector>

namespace postvane::smtp {

// One SMTP reply: its code and its text as a result shows it ("535 5.7.8 Bad
// credentials", the lines of a multi-line reply joined by blanks).
struct Reply {
  int code = 0;
  std::string text;
};

// What carries the dialogue. Both throw SendRefused when the server does not
// answer in time or closes the connection.
class LineChannel {
 public:
  virtual ~LineChannel() = default;
  virtual void Send(const std::string& bytes) = 0;
  virtual Reply ReadReply() = 0;
};

// "" when the user name can go into a token sign-in, otherwise what is wrong
// with it (empty, or holding a control character that would end its field).
std::string BearerUserNameProblem(const std::string& user_name);

// RFC 5801 saslname: "=" as "=3D" and "," as "=2C".
std::string SaslName(const std::string& name);

// The initial client responses, before base64. `user` is UTF-8.
std::string OAuthBearerResponse(const std::string& user, const std::string& host, int port,
                                const std::string& token);
std::string XOAuth2Response(const std::string& user, const std::string& token);

std::string Base64Encode(const std::string& bytes);

struct TokenSignIn {
  std::string mechanism;  // "OAUTHBEARER" or "XOAUTH2"
  std::string user;       // UTF-8
  std::string host;
  int port = 0;
  std::string token;
};

// AUTH with an initial response (or after an empty 334 where the line would be
// too long). A server that refuses the token with a 334 error challenge is
// answered as its mechanism asks (an empty line for XOAUTH2, ^A for
// OAUTHBEARER), and its final reply is what the thrown SendRefused says.
void SignInWithToken(LineChannel& channel, const TokenSignIn& sign_in);

struct Envelope {
  std::string mail_from;
  std::vector<std::string> recipients;
  bool size_offered = false;
  bool smtputf8_offered = false;
};

// MAIL FROM, RCPT TO for each recipient, DATA with the dot-stuffed mail.
// Throws SendRefused with the first reply that is not a success.
void SendMailTransaction(LineChannel& channel, const Envelope& envelope, const std::string& mime);

// QUIT, ignoring what becomes of it.
void Quit(LineChannel& channel);

}  // namespace postvane::smtp
