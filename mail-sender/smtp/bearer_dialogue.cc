#include "bearer_dialogue.h"

#include <glib.h>

#include <algorithm>

#include "message.h"

namespace postvane::smtp {

namespace {

// RFC 4954 4: the AUTH command line may be this long, CR LF included.
constexpr size_t kAuthLineLimit = 12288;

bool IsSuccess(const Reply& reply) {
  return reply.code >= 200 && reply.code < 300;
}

Reply Command(LineChannel& channel, const std::string& line) {
  channel.Send(line + "\r\n");
  return channel.ReadReply();
}

void Expect(const Reply& reply, int code) {
  if (reply.code != code)
    throw SendRefused(reply.text);
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string BearerUserNameProblem(const std::string& user_name) {
  if (user_name.empty())
    return "The user name (UserName) is empty: signing in with an access token needs the "
           "mailbox's user name, so no token was asked for and the mail was not sent";
  for (char c : user_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return "The user name (UserName) holds a control character, which cannot go into a "
             "sign-in with an access token, so the mail was not sent";
  }
  return "";
}

std::string SaslName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out += c;
  }
  return out;
}

std::string OAuthBearerResponse(const std::string& user, const std::string& host, int port,
                                const std::string& token) {
  // gs2-header "n,a=<saslname>,"; then kvpairs, each ending in ^A, and one
  // more ^A (RFC 7628 3.1). "\x01" stands alone before "auth": "\x01a" would
  // be read as one escape.
  return "n,a=" + SaslName(user) + ",\x01host=" + host + "\x01port=" + std::to_string(port) +
         "\x01"
         "auth=Bearer " +
         token + "\x01\x01";
}

std::string XOAuth2Response(const std::string& user, const std::string& token) {
  // No escaping: the user name runs to the ^A.
  return "user=" + user +
         "\x01"
         "auth=Bearer " +
         token + "\x01\x01";
}

std::string Base64Encode(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

void SignInWithToken(LineChannel& channel, const TokenSignIn& sign_in) {
  bool bearer = sign_in.mechanism == "OAUTHBEARER";
  std::string response = Base64Encode(
      bearer ? OAuthBearerResponse(sign_in.user, sign_in.host, sign_in.port, sign_in.token)
             : XOAuth2Response(sign_in.user, sign_in.token));
  std::string line = "AUTH " + sign_in.mechanism + " " + response;
  Reply reply;
  if (line.size() + 2 <= kAuthLineLimit) {
    reply = Command(channel, line);
  } else {
    reply = Command(channel, "AUTH " + sign_in.mechanism);
    if (reply.code == 334)
      reply = Command(channel, response);
  }
  std::fill(response.begin(), response.end(), '\0');
  std::fill(line.begin(), line.end(), '\0');
  if (reply.code == 334) {
    // The token was refused: the challenge carries the error as JSON, and the
    // server gives its final reply (with the reason) only once answered.
    // XOAUTH2 wants an empty line, RFC 7628 3.2.3 a single ^A.
    reply = Command(channel, bearer ? Base64Encode("\x01") : "");
    if (reply.code == 334)
      reply = Command(channel, "*");  // RFC 4954 4: cancels the exchange
  }
  Expect(reply, 235);
}

void SendMailTransaction(LineChannel& channel, const Envelope& envelope, const std::string& mime) {
  std::string mail = "MAIL FROM:<" + envelope.mail_from + ">";
  if (envelope.size_offered)
    mail += " SIZE=" + std::to_string(mime.size());
  bool utf8 = !IsAscii(envelope.mail_from) ||
              std::any_of(envelope.recipients.begin(), envelope.recipients.end(),
                          [](const std::string& r) { return !IsAscii(r); });
  if (utf8 && envelope.smtputf8_offered)
    mail += " SMTPUTF8";
  Reply reply = Command(channel, mail);
  if (!IsSuccess(reply))
    throw SendRefused(reply.text);
  for (const std::string& recipient : envelope.recipients) {
    reply = Command(channel, "RCPT TO:<" + recipient + ">");
    if (!IsSuccess(reply))
      throw SendRefused(reply.text);
  }
  Expect(Command(channel, "DATA"), 354);
  // RFC 5321 4.5.2: a line that begins with "." gets one more.
  std::string data;
  data.reserve(mime.size() + mime.size() / 64 + 8);
  bool line_start = true;
  for (char c : mime) {
    if (line_start && c == '.')
      data += '.';
    data += c;
    line_start = c == '\n';
  }
  if (!line_start)
    data += "\r\n";
  data += ".\r\n";
  channel.Send(data);
  reply = channel.ReadReply();
  if (!IsSuccess(reply))
    throw SendRefused(reply.text);
}

void Quit(LineChannel& channel) {
  try {
    Command(channel, "QUIT");
  } catch (const SendRefused&) {
  }
}

}  // namespace postvane::smtp
