#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "message.h"

namespace postvane::smtp {

namespace {

struct Session {
  std::string body;
  size_t sent = 0;
  bool authenticate = false;
  bool auth_offered = false;
  std::string last_error_reply;  // the last 4xx/5xx reply line
  std::string pending_reply;     // lines of a multi-line reply so far
  bool refused_unauthenticated = false;
};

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
  std::string text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    if (text.rfind("EHLO", 0) == 0 || text.rfind("HELO", 0) == 0)
      session->auth_offered = false;
    return 0;
  }
  if (type != CURLINFO_HEADER_IN)
    return 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = TrimEnd(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.size() < 3)
      continue;
    if (line.size() > 4 && line.compare(0, 3, "250") == 0) {
      std::string capability = line.substr(4);
      if (capability.rfind("AUTH", 0) == 0 &&
          (capability.size() == 4 || capability[4] == ' ' || capability[4] == '='))
        session->auth_offered = true;
    }
    if (line[0] == '4' || line[0] == '5') {
      bool continued = line.size() > 3 && line[3] == '-';
      std::string piece = line.size() > 4 ? line.substr(4) : "";
      if (session->pending_reply.empty()) {
        session->pending_reply = line.substr(0, 3) + " " + piece;
      } else {
        session->pending_reply += " " + piece;
      }
      if (!continued) {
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
  if (session->authenticate && !session->auth_offered) {
    session->refused_unauthenticated = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t Read(char* buffer, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  if (session->authenticate && !session->auth_offered) {
    session->refused_unauthenticated = true;
    return CURL_READFUNC_ABORT;
  }
  size_t room = size * count;
  size_t left = session->body.size() - session->sent;
  size_t n = left < room ? left : room;
  std::memcpy(buffer, session->body.data() + session->sent, n);
  session->sent += n;
  return n;
}

class CurlTransport : public Transport {
 public:
  void Deliver(const ConnectionSettings& settings, const std::string& mail_from,
               const std::vector<std::string>& recipients, const std::string& mime) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Session session;
    session.body = mime;
    session.authenticate = settings.authenticate;

    bool implicit_tls = settings.use_ssl && settings.port == 465;
    std::string host = settings.host;
    if (host.find(':') != std::string::npos && host.front() != '[')
      host = "[" + host + "]";
    std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" +
                      std::to_string(settings.port);

    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      throw SendRefused("cannot start the SMTP library");
    curl_slist* rcpt = nullptr;
    for (const std::string& address : recipients)
      rcpt = curl_slist_append(rcpt, ("<" + address + ">").c_str());
    char error_text[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + mail_from + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &session);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime.size()));
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &session);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, Prerequisite);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &session);
    long timeout = settings.timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // A server that stops answering mid-mail ends the send after the same time.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
    if (settings.use_ssl && !implicit_tls)
      curl_easy_setopt(curl, CURLOPT_USE_SSL, CURLUSESSL_ALL);
    if (const char* ca = std::getenv("POSTVANE_CA_FILE"); ca != nullptr && *ca != '\0')
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    if (settings.authenticate) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, settings.user_name.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
    }

    CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (result == CURLE_OK)
      return;

    if (session.refused_unauthenticated)
      throw SendRefused("The mail server " + url +
                        " offers no authentication (AUTH), so the mail was not sent");
    if (!session.last_error_reply.empty())
      throw SendRefused(session.last_error_reply);
    std::string description = curl_easy_strerror(result);
    if (error_text[0] != '\0')
      description += ": " + std::string(error_text);
    throw SendRefused(description + " (" + url + ")");
  }
};

}  // namespace

std::unique_ptr<Transport> MakeCurlTransport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace postvane::smtp
