#pragma once
// The mail sender's message layer: a configuration object with named fields
// that are checked when committed, and a message object with named
// properties, built into MIME and sent over SMTP.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace postvane::smtp {

// Field names are this prefix followed by the field's own name.
extern const char kConfigurationNamespace[];

using FieldValue = std::variant<std::monostate, int32_t, int16_t, std::string, bool>;

// Connection settings as the transport needs them (after commit).
struct ConnectionSettings {
  std::string host;
  int port = 25;
  bool use_ssl = false;
  bool authenticate = false;
  std::string user_name;
  std::string password;
  int timeout_seconds = 30;
  // Not empty: sign in with this OAuth 2.0 access token (XOAUTH2 or
  // OAUTHBEARER) instead of the password.
  std::string bearer_token;
};

class Configuration {
 public:
  // Status of a field after a commit.
  static constexpr int kStatusOk = 0;
  static constexpr int kStatusBadValue = 2;

  // The field names, in the order the commit checks them.
  static const std::vector<std::string>& FieldNames();

  // Holds a value until commit; a name outside the namespace or unknown
  // fails with error 438.
  void SetField(const std::string& full_name, FieldValue value);

  // Checks every field; on a bad one throws AppError naming the bad fields
  // (never a password) and leaves each field's status.
  void Update();
  int Status(const std::string& name) const;  // short name, e.g. "smtpserverport"

  // An OAuth 2.0 access token to sign in with (taken at the next commit).
  void SetBearerToken(const std::string& token) {
    bearer_token_ = token;
    committed_ = false;
  }

  const ConnectionSettings& settings() const { return settings_; }

 private:
  std::vector<std::pair<std::string, FieldValue>> fields_;  // short name, value
  std::vector<std::pair<std::string, int>> status_;
  ConnectionSettings settings_;
  std::string bearer_token_;
  bool committed_ = false;
  friend class Message;
};

// What actually talks to the mail server. Throws SendRefused on failure.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Deliver(const ConnectionSettings& settings, const std::string& mail_from,
                       const std::vector<std::string>& recipients, const std::string& mime) = 0;
};

// A send the mail system did not complete; description() is the server's
// reply (code and text) or what failed on the way.
class SendRefused : public std::runtime_error {
 public:
  explicit SendRefused(const std::string& description) : std::runtime_error(description) {}
};

// libcurl: implicit TLS on port 465, STARTTLS required elsewhere when SSL is
// asked; authentication must succeed when asked (with a bearer token only
// through OAUTHBEARER or XOAUTH2). POSTVANE_CA_FILE names a CA
// bundle to trust instead of the system's (servers with a private CA).
std::unique_ptr<Transport> MakeCurlTransport();

class Message {
 public:
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Named string properties (From, To, CC, BCC, ReplyTo, Sender, Subject,
  // TextBody, HTMLBody, Keywords, Organization, FollowUpTo, and the header field
  // urn:schemas:mailheader:message-id, local@domain), any letter case.
  // Unknown: AppError 438. A header value with a line break: AppError 5.
  void SetProperty(const std::string& name, const std::string& value);
  std::string Property(const std::string& name) const;

  // Reads the file now; a missing or unreadable one fails with AppError.
  void AddAttachment(const std::string& path, const std::string& user_name = "",
                     const std::string& password = "");

  void SetConfiguration(const Configuration& configuration);
  void SetTransport(std::shared_ptr<Transport> transport) { transport_ = std::move(transport); }

  // The MIME text (CR LF line ends, UTF-8 charsets) as it would go out.
  std::string BuildMime() const;
  // Sends to To, CC and BCC; throws SendRefused with the mail system's text.
  void Send();

 private:
  struct Attachment {
    std::string file_name;
    std::string content_type;
    std::string bytes;
  };
  std::vector<std::pair<std::string, std::string>> properties_;  // canonical name, value
  std::vector<Attachment> attachments_;
  std::unique_ptr<ConnectionSettings> settings_;
  std::shared_ptr<Transport> transport_;
};

// Splits an address property ("Name <a@x>; b@y, \"Smith, J\" <c@z>") into
// display name and address pairs; empty entries are dropped.
std::vector<std::pair<std::string, std::string>> ParseAddressList(const std::string& text);

// The MIME type of a file's bytes, from their content.
std::string SniffContentType(const std::string& bytes);

// Text as UTF-8: lines that are valid UTF-8 stay, others are read as Windows-1252.
std::string ToUtf8(const std::string& text);

}  // namespace postvane::smtp
