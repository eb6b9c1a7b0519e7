/*
 * Delivers one mail over SMTP with libcurl, along one of two paths. With a password or no login,
 * libcurl speaks the whole dialogue and pulls the mail through a read callback; with an access
 * token it only connects, says EHLO and starts TLS, and the sign-in and the mail then go over the
 * same connection through a LineChannel. A Session on the stack of the delivery ties the callbacks
 * together: what one notes from the traffic, such as offers, a 235 or the start of a wait, others
 * use to stop an unauthenticated mail or end a silent connection. Failures reach the caller as
 * SendRefused.
 */
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bearer_dialogue.h"
#include "message.h"

namespace postvane::smtp {

namespace {

// State of one delivery. libcurl's callbacks get a raw pointer to it, so it has to outlive the
// curl handle.
struct Session {
  std::string body;
  size_t sent = 0;
  bool authenticate = false;
  bool auth_offered = false;
  std::string last_error_reply;  // the last 4xx/5xx reply line
  std::string pending_reply;     // lines of a multi-line reply so far
  // Set where a callback aborts for want of a login, so that Deliver can name that reason instead
  // of libcurl's general abort error.
  bool refused_unauthenticated = false;
  bool bearer = false;     // signing in with an access token
  // The blanks at both ends let a search for " XOAUTH2 " match whole names only.
  std::string mechanisms;  // " PLAIN XOAUTH2 ": what the last EHLO offered
  bool size_offered = false;
  bool smtputf8_offered = false;
  bool signed_in = false;       // a 235 reply came
  bool awaiting_reply = false;  // something went out that has no reply yet
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Means something only while awaiting_reply is true.
  std::chrono::steady_clock::time_point awaiting_since;
  int timeout_seconds = 30;
  bool timed_out = false;
};

// Something went out: the wait for the server starts again from now, so a
// long upload that keeps going is never cut.
void Await(Session& session) {
  session.awaiting_since = std::chrono::steady_clock::now();
  session.awaiting_reply = true;
}

// Each wait for the server is bounded here, not by libcurl's own timer: after
// libcurl's timer ran out it would still send QUIT and wait for its reply as
// long again. Shutting the socket down ends the wait and leaves nothing to
// wait for.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* session = static_cast<Session*>(user);
  // Until the client has sent something, awaiting_reply is false, so the wait for the connection
  // itself is left to CURLOPT_CONNECTTIMEOUT. With a bound of 30, a command sent at second 0 and
  // still without a final reply line is cut at the first call from second 30 on.
  if (session->awaiting_reply && !session->timed_out && session->socket != CURL_SOCKET_BAD &&
      std::chrono::steady_clock::now() - session->awaiting_since >=
          std::chrono::seconds(session->timeout_seconds)) {
    // Keeps later calls from shutting the socket down again, and tells Deliver that the connection
    // error libcurl then reports was really a timeout.
    session->timed_out = true;
    ::shutdown(session->socket, SHUT_RDWR);
  }
  // Zero lets libcurl carry on and meet the closed socket by itself; another value would abort the
  // transfer as cancelled by the callback.
  return 0;
}

std::string TrimEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  return line;
}

// Follows the dialogue: which capabilities the last EHLO offered and the
// server's last error reply. Lines the client sends are never kept: they may
// carry credentials.
int Debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* session = static_cast<Session*>(user);
  if (type == CURLINFO_DATA_OUT) {
    Await(*session);
    return 0;
  }
  if (type == CURLINFO_HEADER_OUT) {
    // The data has no terminating null, and eight bytes are enough to recognise the command
    // without copying credentials that may follow.
    std::string text(data, size < 8 ? size : 8);
    if (text.rfind("EHLO", 0) == 0 || text.rfind("HELO", 0) == 0) {
      // After STARTTLS libcurl says EHLO again, and the server may offer something else under TLS.
      // Forgetting the first answer here keeps a mechanism offered only in the clear from being
      // chosen later.
      session->auth_offered = false;
      session->mechanisms.clear();
      session->size_offered = false;
      session->smtputf8_offered = false;
    }
    Await(*session);
    return 0;
  }
  if (type != CURLINFO_HEADER_IN)
    return 0;
  std::string text(data, size);
  size_t start = 0;
  // One call may hold several lines; a last piece without a line feed is taken as a line too.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = TrimEnd(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.size() < 3)
      continue;
    // Only the last line of a reply has a blank or nothing after its code: "250-SIZE" keeps the
    // wait running, "250 SIZE" ends it.
    if (line.size() == 3 || line[3] == ' ')
      session->awaiting_reply = false;
    // 235 is the reply to a successful AUTH. Prerequisite and Read let an authenticated mail pass
    // only after this.
    if (line.compare(0, 3, "235") == 0)
      session->signed_in = true;
    if (line.size() > 4 && line.compare(0, 3, "250") == 0) {
      std::string capability = line.substr(4);
      for (char& c : capability)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (capability == "SIZE" || capability.rfind("SIZE ", 0) == 0)
        session->size_offered = true;
      if (capability == "SMTPUTF8")
        session->smtputf8_offered = true;
      // The check of the fifth character keeps out longer words that merely begin with AUTH. The
      // older form "AUTH=PLAIN LOGIN" is accepted: its rest "=PLAIN LOGIN" gets blanks around it
      // and its "=" turned into a blank, so both names stand between blanks.
      if (capability.rfind("AUTH", 0) == 0 &&
          (capability.size() == 4 || capability[4] == ' ' || capability[4] == '=')) {
        session->auth_offered = true;
        std::string mechanisms = " " + capability.substr(4) + " ";
        for (char& c : mechanisms)
          c = c == '=' ? ' ' : c;
        // Appended, not assigned, because a server may list its mechanisms on both an "AUTH " and
        // an "AUTH=" line.
        session->mechanisms += mechanisms;
      }
    }
    if (line[0] == '4' || line[0] == '5') {
      bool continued = line.size() > 3 && line[3] == '-';
      std::string piece = line.size() > 4 ? line.substr(4) : "";
      // The code is kept from the first line only: "550-No such" and "550 user" become "550 No
      // such user".
      if (session->pending_reply.empty()) {
        session->pending_reply = line.substr(0, 3) + " " + piece;
      } else {
        session->pending_reply += " " + piece;
      }
      if (!continued) {
        // A later error reply replaces an earlier one. Trimming removes the blank left behind a
        // bare code, so "421 " is kept as "421".
        session->last_error_reply = TrimEnd(session->pending_reply);
        session->pending_reply.clear();
      }
    }
  }
  return 0;
}

// Runs once the connection is up, after the greeting, EHLO, STARTTLS and any
// login: sending without the asked-for login must not happen.
int Prerequisite(void* user, char*, char*, int, int) {
  auto* session = static_cast<Session*>(user);
  if (session->authenticate && !session->signed_in) {
    session->refused_unauthenticated = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int KeepSocket(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Session*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

size_t Read(char* buffer, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  // Second guard behind Prerequisite: no byte of the mail is handed out before the login
  // succeeded.
  if (session->authenticate && !session->signed_in) {
    session->refused_unauthenticated = true;
    return CURL_READFUNC_ABORT;
  }
  Await(*session);  // the mail data wants its reply
  size_t room = size * count;
  size_t left = session->body.size() - session->sent;
  // Returns 0 once the body is used up, which libcurl takes as the end of the mail. A body of
  // 20000 bytes with room for 16384 goes out as 16384, 3616, then 0.
  size_t n = left < room ? left : room;
  std::memcpy(buffer, session->body.data() + session->sent, n);
  session->sent += n;
  return n;
}

// The dialogue after the greeting, EHLO and STARTTLS, on the connection that
// libcurl made: libcurl's own SASL neither escapes an OAUTHBEARER user name
// nor answers an XOAUTH2 error challenge, so the token sign-in and the mail
// transaction that follows it are spoken here. Each wait is bounded as
// Progress bounds libcurl's.
class CurlChannel : public LineChannel {
 public:
  // Borrows the handle and its socket; Deliver cleans them up after the channel is gone.
  CurlChannel(CURL* curl, curl_socket_t socket, int timeout_seconds, std::string url)
      : curl_(curl), socket_(socket), timeout_seconds_(timeout_seconds), url_(std::move(url)) {}

  void Send(const std::string& bytes) override {
    size_t done = 0;
    auto deadline = Deadline();
    while (done < bytes.size()) {
      size_t sent = 0;
      // May take only part of the bytes, so the loop goes on from where it stopped. CURLE_AGAIN
      // means that the socket takes nothing just now.
      CURLcode result = curl_easy_send(curl_, bytes.data() + done, bytes.size() - done, &sent);
      if (result == CURLE_AGAIN) {
        Wait(POLLOUT, deadline);
        continue;
      }
      if (result != CURLE_OK)
        Broken("the connection failed while sending: " + std::string(curl_easy_strerror(result)));
      done += sent;
    }
  }

  Reply ReadReply() override {
    Reply reply;
    // One deadline for the whole reply, so a server that sends a few bytes at a time cannot
    // stretch the wait.
    auto deadline = Deadline();
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end == std::string::npos) {
        // Bounds the memory that a line without an end can take.
        if (buffer_.size() > 65536)
          Broken("its reply has a line longer than 64 KiB");
        char chunk[4096];
        size_t got = 0;
        // Reading comes before waiting: under TLS, decrypted bytes may already lie in the library,
        // where poll on the socket would not see them.
        CURLcode result = curl_easy_recv(curl_, chunk, sizeof chunk, &got);
        if (result == CURLE_AGAIN) {
          Wait(POLLIN, deadline);
          continue;
        }
        if (result != CURLE_OK)
          Broken("the connection failed: " + std::string(curl_easy_strerror(result)));
        if (got == 0)
          Broken("it closed the connection");
        buffer_.append(chunk, got);
        continue;
      }
      std::string line = TrimEnd(buffer_.substr(0, end));
      // Bytes behind this line stay in buffer_ for the next line or the next call.
      buffer_.erase(0, end + 1);
      // The digit checks also guarantee that std::stoi below gets a number and cannot throw.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        Broken("it sent a line that is no SMTP reply: " + line.substr(0, 80));
      std::string piece = line.size() > 4 ? line.substr(4) : "";
      if (reply.text.empty()) {
        reply.code = std::stoi(line.substr(0, 3));
        reply.text = line.substr(0, 3) + " " + piece;
      } else {
        reply.text += " " + piece;
      }
      if (line.size() == 3 || line[3] == ' ') {
        reply.text = TrimEnd(reply.text);
        return reply;
      }
    }
  }

  // True after a timeout or a failed connection, false when the server merely refused something.
  bool broken() const { return broken_; }

 private:
  std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
  }

  void Wait(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        broken_ = true;
        throw SendRefused("Timeout was reached: the mail server did not answer within " +
                          std::to_string(timeout_seconds_) + " seconds (" + url_ + ")");
      }
      pollfd fd = {socket_, events, 0};
      // Zero means time ran out, and the next round throws; after EINTR the remaining time is
      // worked out anew. Any other error returns as if ready, and the caller's next curl call
      // meets it.
      int ready = poll(&fd, 1, static_cast<int>(left));
      if (ready > 0 || (ready < 0 && errno != EINTR))
        return;
    }
  }

  [[noreturn]] void Broken(const std::string& what) {
    broken_ = true;
    throw SendRefused("The mail server " + url_ + " did not finish the dialogue: " + what);
  }

  CURL* curl_;
  curl_socket_t socket_;
  int timeout_seconds_;
  std::string url_;
  std::string buffer_;
  bool broken_ = false;
};

class CurlTransport : public Transport {
 public:
  void Deliver(const ConnectionSettings& settings, const std::string& mail_from,
               const std::vector<std::string>& recipients, const std::string& mime) override {
    // libcurl's global setup must run once per process, before the first handle; call_once makes
    // concurrent first deliveries wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Session session;
    session.body = mime;
    session.authenticate = settings.authenticate;
    // A token takes precedence over the password, but counts only when authentication is asked
    // for.
    session.bearer = settings.authenticate && !settings.bearer_token.empty();

    bool implicit_tls = settings.use_ssl && settings.port == 465;
    std::string host = settings.host;
    // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" with port
    // 25 becomes "[::1]:25".
    if (host.find(':') != std::string::npos && host.front() != '[')
      host = "[" + host + "]";
    std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" +
                      std::to_string(settings.port);
    std::string user_name = ToUtf8(settings.user_name);
    if (session.bearer) {
      // Checked before the handle exists, so this throw has nothing to free and no connection is
      // made.
      if (std::string problem = BearerUserNameProblem(user_name); !problem.empty())
        throw SendRefused(problem);
    }

    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      throw SendRefused("cannot start the SMTP library");
    curl_slist* rcpt = nullptr;
    char error_text[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // libcurl calls Debug only in verbose mode. Without it signed_in would stay false and mails
    // with a password login would be refused.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &session);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, KeepSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &session);
    // curl_easy_setopt is variadic and reads these options as long, so the value must have that
    // type.
    long timeout = settings.timeout_seconds;
    session.timeout_seconds = settings.timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    // libcurl's own timers only as a backstop behind Progress.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout + 2);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout + 2);
    // Progress reporting is off by default; without this line Progress would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &session);
    // CURLUSESSL_ALL makes libcurl fail when the server cannot start TLS, instead of going on in
    // the clear.
    if (settings.use_ssl && !implicit_tls)
      curl_easy_setopt(curl, CURLOPT_USE_SSL, CURLUSESSL_ALL);
    if (const char* ca = std::getenv("POSTVANE_CA_FILE"); ca != nullptr && *ca != '\0')
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    if (session.bearer) {
      // libcurl only connects, says EHLO and starts TLS; it is given no user,
      // so it does not sign in, and the token never reaches it.
      curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    } else {
      for (const std::string& address : recipients)
        rcpt = curl_slist_append(rcpt, ("<" + address + ">").c_str());
      // libcurl copies string options, so the temporary may go at once. The recipient list is not
      // copied and must last until the transfer is over.
      curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + mail_from + ">").c_str());
      curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, Read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &session);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime.size()));
      curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, Prerequisite);
      curl_easy_setopt(curl, CURLOPT_PREREQDATA, &session);
      if (settings.authenticate) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings.user_name.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
      }
    }

    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK && session.bearer) {
      // The handle is a raw pointer, so it is released here before the exception goes on. The
      // recipient list is still null on this path.
      try {
        SignInAndSend(curl, session, settings, user_name, url, mail_from, recipients, mime);
      } catch (...) {
        curl_easy_cleanup(curl);
        throw;
      }
    }
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (result == CURLE_OK)
      return;

    // From the most telling reason to the least: the mail stopped here for want of a login, the
    // server's own words, the timeout, and last libcurl's description.
    if (session.refused_unauthenticated && !session.auth_offered)
      throw SendRefused("The mail server " + url +
                        " offers no authentication (AUTH), so the mail was not sent");
    if (session.refused_unauthenticated)
      throw SendRefused("The mail server " + url +
                        " did not sign the user in, so the mail was not sent");
    if (!session.last_error_reply.empty())
      throw SendRefused(session.last_error_reply);
    if (session.timed_out)
      throw SendRefused("Timeout was reached: the mail server did not answer within " +
                        std::to_string(settings.timeout_seconds) + " seconds (" + url + ")");
    std::string description = curl_easy_strerror(result);
    if (error_text[0] != '\0')
      description += ": " + std::string(error_text);
    throw SendRefused(description + " (" + url + ")");
  }

 private:
  static void SignInAndSend(CURL* curl, const Session& session, const ConnectionSettings& settings,
                            const std::string& user_name, const std::string& url,
                            const std::string& mail_from,
                            const std::vector<std::string>& recipients, const std::string& mime) {
    // OAUTHBEARER is the standard one (RFC 7628); XOAUTH2 is what some
    // providers offer alone.
    std::string mechanism = session.mechanisms.find(" OAUTHBEARER ") != std::string::npos
                                ? "OAUTHBEARER"
                            : session.mechanisms.find(" XOAUTH2 ") != std::string::npos ? "XOAUTH2"
                                                                                        : "";
    // Thrown before the token goes out; the caller then closes the connection.
    if (mechanism.empty())
      throw SendRefused("The mail server " + url +
                        " offers no OAuth 2.0 sign-in (XOAUTH2 or OAUTHBEARER), so the mail "
                        "was not sent");
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD)
      throw SendRefused("The connection to the mail server " + url + " was lost");
    CurlChannel channel(curl, socket, settings.timeout_seconds, url);
    try {
      // The host goes in as set, without the brackets that the URL may need.
      SignInWithToken(channel,
                      {mechanism, user_name, settings.host, settings.port, settings.bearer_token});
      SendMailTransaction(
          channel, {mail_from, recipients, session.size_offered, session.smtputf8_offered}, mime);
    } catch (const SendRefused&) {
      // After a refusal the server still listens and gets its QUIT. On a broken connection QUIT
      // could only cost another full wait.
      if (!channel.broken())
        Quit(channel);
      throw;
    }
    // The server has accepted the mail by now, and Quit swallows SendRefused, so a poor goodbye
    // does not turn a sent mail into a failure.
    Quit(channel);
  }
};

}  // namespace

std::unique_ptr<Transport> MakeCurlTransport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace postvane::smtp
