/*
 * Turns named properties, attachments and connection settings into a mail and hands it to a
 * transport. Configuration gathers fields with SetField(), and Update() checks them and commits
 * them as ConnectionSettings; Message::SetConfiguration() refuses a configuration that is not
 * committed, and Send() refuses to run without one. Send() parses the address properties into the
 * envelope's sender and recipients, while BuildMime() reads the same properties again for the
 * visible header. Header texts and bodies go through ToUtf8() on the way out, so input may be
 * UTF-8 or code page text.
 */
#include "message.h"

#include <glib.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

#include "app_error.h"
#include "code_page.h"
#include "header_text.h"
#include "plain_file.h"

namespace postvane::smtp {

const char kConfigurationNamespace[] = "http://schemas.microsoft.com/cdo/configuration/";

namespace {

// Compares ignoring case. The size test comes first because std::equal reads as many characters
// from b as a has, and the unsigned char casts keep bytes above 0x7F in the range std::tolower
// accepts.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips blanks and tabs only. Line breaks stay in the text, so a later check for them still sees
// them.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// One settable message property. SetProperty() and Property() store and look up values under the
// spelling given here, whatever case the caller uses.
struct PropertyInfo {
  const char* name;
  const char* header;  // nullptr: not a plain header (addresses, subject, bodies)
  // Bodies may hold line breaks; SetProperty() refuses them in the other properties.
  bool is_body;
};

// BuildMime() loops over this table for the entries that have a header name, and writes those with
// nullptr in code of their own. A new plain header needs only a line here; a new nullptr entry
// also needs code in BuildMime().
constexpr PropertyInfo kProperties[] = {
    {"From", nullptr, false},
    {"Sender", nullptr, false},
    {"To", nullptr, false},
    {"CC", nullptr, false},
    {"BCC", nullptr, false},
    {"ReplyTo", nullptr, false},
    {"Subject", nullptr, false},
    {"TextBody", nullptr, true},
    {"HTMLBody", nullptr, true},
    {"Keywords", "Keywords", false},
    {"Organization", "Organization", false},
    {"FollowUpTo", "Followup-To", false},
    // The CDO field name of the header: a sender that sends one mail again
    // (after a crash) gives it the same ID, so its readers' systems see one.
    {"urn:schemas:mailheader:message-id", nullptr, false},
};

// The result points into the static table, so it stays valid and must not be freed. It is nullptr
// for an unknown name, which both callers turn into an error.
const PropertyInfo* FindProperty(const std::string& name) {
  for (const auto& info : kProperties)
    if (SameName(name, info.name))
      return &info;
  return nullptr;
}

// The inside of a Message-ID given as "<a@b>" or "a@b"; empty when none is
// given.
std::string MessageIdText(const std::string& value) {
  std::string id = Trim(value);
  // Brackets are removed only as a pair: "<a@b>" gives "a@b", "<a@b" stays as it is and then fails
  // ValidMessageId(), and "<>" gives an empty text, which counts as no ID.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
    id = id.substr(1, id.size() - 2);
  return id;
}

// RFC 5322 msg-id, in its plain dot-atom form.
bool ValidMessageId(const std::string& id) {
  // Exactly one "@" with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c" do not. An
  // empty id fails too, so SetProperty() tests for empty before it calls this.
  const size_t at = id.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == id.size() ||
      id.find('@', at + 1) != std::string::npos)
    return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-/=?^_`{|}~.@", c)))
      return false;
  return true;
}

// GMime must be initialised before its first use. The once_flag lets each Message constructor call
// this, from several threads too, with a single g_mime_init().
void InitGMimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GObject references released at scope end.
template <typename T>
struct GRef {
  T* p;
  explicit GRef(T* object) : p(object) {}
  ~GRef() {
    if (p != nullptr)
      g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

// The length is passed, so a NUL byte inside the text makes it invalid instead of ending the check
// early.
bool ValidUtf8(const std::string& text) {
  return g_utf8_validate(text.data(), text.size(), nullptr);
}

// Turns CR LF and a lone CR into one LF: "a\r\nb\rc" becomes "a\nb\nc". TextPart() relies on no CR
// being left when it puts one before each LF.
std::string Normalize(const std::string& text) {
  // Bodies go in with LF ends; the writer turns every line end into CR LF.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The mailboxes of an address property, names as UTF-8; entries without an
// address are dropped.
std::vector<std::pair<std::string, std::string>> Mailboxes(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> mailboxes;
  for (const auto& [name, address] : ParseAddressList(text))
    if (!address.empty())
      mailboxes.emplace_back(ToUtf8(name), address);
  return mailboxes;
}

// Returns a new part whose reference belongs to the caller.
GMimePart* TextPart(const char* subtype, const std::string& body) {
  // The bytes go in as UTF-8 and are labelled so: letting GMime pick a
  // charset would turn Latin text into ISO-8859-1.
  GMimePart* part = g_mime_part_new_with_type("text", subtype);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  std::string text = Normalize(ToUtf8(body));
  // May run twice for one part, the second call replacing the first content. The part takes its
  // own reference to the wrapper, and the wrapper to the stream, so the local references are
  // dropped here.
  auto set_content = [part](const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeDataWrapper* wrapper =
        g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
  };
  // The content has to be set before the next call, which scans it to choose an encoding that
  // gives 7-bit output.
  set_content(text);
  GMimeContentEncoding encoding =
      g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
  // 7bit and quoted-printable lines get CR LF when written; base64 encodes the
  // bytes as they are, so they must already be in the canonical CR LF form
  // (RFC 2046 4.1.1).
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
    std::string canonical;
    canonical.reserve(text.size() + text.size() / 32);
    // Normalize() left no CR, so "a\nb" becomes "a\r\nb" and no line end gets two CRs.
    for (char c : text) {
      if (c == '\n')
        canonical += '\r';
      canonical += c;
    }
    set_content(canonical);
  }
  g_mime_part_set_content_encoding(part, encoding);
  return part;
}

}  // namespace

// Text that is valid UTF-8 as a whole comes back unchanged. Otherwise each line is judged alone,
// so one code page line does not cause the valid UTF-8 lines around it to be converted a second
// time.
std::string ToUtf8(const std::string& text) {
  if (ValidUtf8(text))
    return text;
  std::string out;
  size_t start = 0;
  // The test is <= because a text ending in LF leaves start equal to its size. That last, empty
  // line is valid for substr(), adds nothing and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += ValidUtf8(line) ? line : telquin::CodePageToUtf8(line);
    if (end == std::string::npos)
      break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Works in two passes: the first cuts the text into entries, the second splits each entry into
// name and address. The result may hold entries with an empty address or one that is no address at
// all, so callers must check.
std::vector<std::pair<std::string, std::string>> ParseAddressList(const std::string& text) {
  // ";" always separates; "," only once the entry holds a complete address, so
  // an unquoted "Smith, John <j@x>" stays one entry.
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false, bracket = false;
  // True once the entry has an "@" and any "<" in it is closed. In "Smith, John <j@x>, k@y" the
  // first comma finds only "Smith" and is kept, the second finds a closed bracket and separates.
  auto complete = [&current]() {
    size_t at = current.find('@');
    if (at == std::string::npos)
      return false;
    size_t open = current.find('<');
    return open == std::string::npos || current.find('>', open) != std::string::npos;
  };
  bool escaped = false;
  for (char c : text) {
    // The character after a backslash in quotes is taken as it is, so \" does not end the quoted
    // name. The backslash stays in the entry, since the second pass needs it to find the quotes
    // again.
    if (quoted && escaped) {
      escaped = false;
      current += c;
      continue;
    }
    if (quoted && c == '\\')
      escaped = true;
    if (c == '"')
      quoted = !quoted;
    if (!quoted && c == '<')
      bracket = true;
    if (!quoted && c == '>')
      bracket = false;
    // Separators inside quotes or angle brackets belong to the entry. With a quote that is never
    // closed, the rest of the text becomes one entry.
    if (!quoted && !bracket && (c == ';' || (c == ',' && complete()))) {
      entries.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The last entry has no separator after it. It may be empty, as may those of "a@x;;b@y"; the
  // loop below skips empty ones.
  entries.push_back(current);

  std::vector<std::pair<std::string, std::string>> result;
  for (const std::string& raw : entries) {
    std::string entry = Trim(raw);
    if (entry.empty())
      continue;
    // The address's "<" is the last one outside a quoted name.
    size_t open = std::string::npos;
    bool in_quotes = false;
    for (size_t i = 0; i < entry.size(); ++i) {
      // Steps over the escaped character too, so that an escaped quote does not switch in_quotes.
      if (in_quotes && entry[i] == '\\') {
        ++i;
        continue;
      }
      if (entry[i] == '"')
        in_quotes = !in_quotes;
      else if (!in_quotes && entry[i] == '<')
        open = i;
    }
    size_t close = open == std::string::npos ? std::string::npos : entry.find('>', open);
    std::string name, address;
    if (open != std::string::npos && close != std::string::npos) {
      name = Trim(entry.substr(0, open));
      address = Trim(entry.substr(open + 1, close - open - 1));
    } else {
      // Without a complete "<...>" the whole entry counts as the address. "John Smith" therefore
      // arrives as an address, and Send() refuses it because of the blank.
      address = entry;
    }
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string unquoted;
      for (size_t i = 1; i + 1 < name.size(); ++i) {
        // Drops the backslash and keeps the character after it, so "a\"b" in quotes gives a"b. The
        // bound keeps i from stepping onto the closing quote.
        if (name[i] == '\\' && i + 2 < name.size())
          ++i;
        unquoted += name[i];
      }
      name = unquoted;
    }
    result.emplace_back(name, address);
  }
  return result;
}

// Judges by the content alone, not by a file name. The signatures are tested before the text check
// because some formats, RTF for one, begin as readable text and would end up as text/plain. Every
// value returned has the form type/subtype, which BuildMime() relies on when it splits at the
// slash.
std::string SniffContentType(const std::string& bytes) {
  auto starts = [&bytes](std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("%PDF-"))
    return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n"sv))
    return "image/png";
  if (starts("\xFF\xD8\xFF"sv))
    return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a"))
    return "image/gif";
  // The sv suffix keeps the NUL byte in the prefix. As a plain C string "II*\0" would be three
  // characters long and "MM\0*" only two.
  if (starts("II*\0"sv) || starts("MM\0*"sv))
    return "image/tiff";
  if (starts("BM"))
    return "image/bmp";
  if (starts("PK\x03\x04"sv))
    return "application/zip";
  if (starts("\x1F\x8B"sv))
    return "application/gzip";
  if (starts("{\\rtf"))
    return "application/rtf";
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
    return "application/msword";
  // Only the first 4096 bytes are examined. Bytes from 0x80 up pass as text, since UTF-8 and code
  // page texts use them, while a NUL or another control character makes the file binary. An empty
  // file counts as text/plain.
  std::string head = bytes.substr(0, 4096);
  bool text = std::none_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\r' && u != '\n' && u != '\f';
  });
  if (!text)
    return "application/octet-stream";
  std::string lower = head;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t first = lower.find_first_not_of(" \t\r\n");
  // compare() stops at the end of the string, so a text shorter than the tag is simply unequal.
  if (first != std::string::npos &&
      (lower.compare(first, 9, "<!doctype") == 0 || lower.compare(first, 5, "<html") == 0))
    return "text/html";
  return "text/plain";
}

// ---- Configuration ----

const std::vector<std::string>& Configuration::FieldNames() {
  static const std::vector<std::string> names = {
      "sendusing",        "smtpserver",   "smtpserverport", "smtpusessl",
      "smtpauthenticate", "sendusername", "sendpassword",   "smtpconnectiontimeout"};
  return names;
}

// Stores a value without checking it; Update() does that. The name must carry the namespace
// prefix: without it short_name stays empty, matches no known field, and the call throws.
void Configuration::SetField(const std::string& full_name, FieldValue value) {
  const std::string prefix = kConfigurationNamespace;
  std::string short_name;
  if (full_name.size() > prefix.size() && SameName(full_name.substr(0, prefix.size()), prefix))
    short_name = full_name.substr(prefix.size());
  auto known = std::find_if(FieldNames().begin(), FieldNames().end(),
                            [&](const std::string& n) { return SameName(n, short_name); });
  if (known == FieldNames().end())
    throw telquin::AppError(telquin::kObjectDoesntSupport,
                            "unknown mail configuration field: " + full_name);
  // Any change withdraws the commit, so Update() must run again before SetConfiguration() accepts
  // this object. An unknown name has thrown by now and leaves the state as it was.
  committed_ = false;
  for (auto& [name, held] : fields_) {
    // Names are held in the spelling of FieldNames(), so an exact comparison is enough, and
    // setting a field twice replaces its value.
    if (name == *known) {
      held = std::move(value);
      return;
    }
  }
  fields_.emplace_back(*known, std::move(value));
}

namespace {

std::optional<long> AsInteger(const FieldValue& value) {
  if (auto* v = std::get_if<int32_t>(&value))
    return *v;
  if (auto* v = std::get_if<int16_t>(&value))
    return *v;
  if (auto* v = std::get_if<bool>(&value))
    return *v ? -1 : 0;
  if (auto* v = std::get_if<std::string>(&value)) {
    std::string t = Trim(*v);
    // Nine characters at most keep the number within an int, so std::stol cannot overflow:
    // "999999999" is read, "1234567890" gives nullopt.
    if (t.empty() || t.size() > 9)
      return std::nullopt;
    size_t i = t[0] == '-' ? 1 : 0;
    // A lone "-" is refused here, as is anything but digits after the optional sign, such as "+5"
    // or "2.5".
    if (i == t.size() || !std::all_of(t.begin() + static_cast<long>(i), t.end(), ::isdigit))
      return std::nullopt;
    return std::stol(t);
  }
  return std::nullopt;
}

// Strings count only as "true" or "false" in any case; "1" gives nullopt, although the integer 1
// gives true.
std::optional<bool> AsBool(const FieldValue& value) {
  if (auto* v = std::get_if<bool>(&value))
    return *v;
  if (auto* v = std::get_if<std::string>(&value)) {
    if (SameName(Trim(*v), "true"))
      return true;
    if (SameName(Trim(*v), "false"))
      return false;
    return std::nullopt;
  }
  if (auto i = AsInteger(value))
    return *i != 0;
  return std::nullopt;
}

std::optional<std::string> AsString(const FieldValue& value) {
  if (auto* v = std::get_if<std::string>(&value))
    return *v;
  // An unset field reads as an empty string, which suits the user name and password but which
  // ValidHost() refuses.
  if (std::holds_alternative<std::monostate>(value))
    return std::string();
  if (auto i = AsInteger(value))
    return std::to_string(*i);
  return std::nullopt;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  // Nothing that could change the URL handed to the SMTP library.
  return std::all_of(host.begin(), host.end(), [](char c) {
    // Colons and square brackets are allowed for IPv6 addresses such as "[::1]". Characters like
    // "/", "@", "?" and blanks are refused.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

// Checks every field even after one has failed, so that the exception names all bad values at once
// and Status() has an entry for each. The results go into a local object first.
void Configuration::Update() {
  ConnectionSettings settings;
  status_.clear();
  std::string bad;
  for (const std::string& name : FieldNames()) {
    FieldValue value;
    // A field that was never set leaves value as std::monostate. The branches below then use a
    // default, except for sendusing and smtpserver, which fail and so must be set.
    for (const auto& [held_name, held] : fields_)
      if (held_name == name)
        value = held;
    bool ok = true;
    if (name == "sendusing") {
      ok = AsInteger(value) == 2L;
    } else if (name == "smtpserver") {
      auto host = AsString(value);
      ok = host && ValidHost(Trim(*host));
      if (ok)
        settings.host = Trim(*host);
    } else if (name == "smtpserverport") {
      auto port =
          std::holds_alternative<std::monostate>(value) ? std::optional<long>(0) : AsInteger(value);
      // An unset port becomes 0 and then 25. An empty string is not the same as unset: AsInteger()
      // gives nullopt and the field is refused.
      ok = port && *port >= 0 && *port <= 65535;
      if (ok)
        settings.port = *port == 0 ? 25 : static_cast<int>(*port);
    } else if (name == "smtpusessl") {
      auto flag = std::holds_alternative<std::monostate>(value) ? std::optional<bool>(false)
                                                                : AsBool(value);
      ok = flag.has_value();
      if (ok)
        settings.use_ssl = *flag;
    } else if (name == "smtpauthenticate") {
      auto mode =
          std::holds_alternative<std::monostate>(value) ? std::optional<long>(0) : AsInteger(value);
      ok = mode && (*mode == 0 || *mode == 1);
      if (ok)
        settings.authenticate = *mode == 1;
    } else if (name == "sendusername" || name == "sendpassword") {
      auto text = AsString(value);
      ok = text.has_value();
      if (ok)
        (name == "sendusername" ? settings.user_name : settings.password) = *text;
    } else if (name == "smtpconnectiontimeout") {
      auto seconds =
          std::holds_alternative<std::monostate>(value) ? std::optional<long>(0) : AsInteger(value);
      ok = seconds && *seconds >= 0;
      // 0 means the mail system's own default of 30 seconds.
      if (ok)
        settings.timeout_seconds = *seconds == 0 ? 30 : static_cast<int>(*seconds);
    }
    status_.emplace_back(name, ok ? kStatusOk : kStatusBadValue);
    if (!ok) {
      // The password is kept out of the error text, which may be shown or logged.
      std::string shown = name == "sendpassword" ? "(hidden)" : AsString(value).value_or("?");
      bad += (bad.empty() ? "" : ", ") + name + "='" + shown + "'";
    }
  }
  // Throwing before the assignments below leaves settings_ and committed_ untouched. After a
  // SetField(), committed_ is therefore still false and SetConfiguration() refuses the object.
  if (!bad.empty())
    throw telquin::AppError(telquin::kInvalidProcedureCall,
                            "The mail configuration is not valid: " + bad);
  settings.bearer_token = bearer_token_;
  settings_ = settings;
  committed_ = true;
}

// The name must be spelled as in FieldNames(). A name without an entry, which is the case for all
// of them before the first Update(), gives kStatusOk.
int Configuration::Status(const std::string& name) const {
  for (const auto& [held, status] : status_)
    if (held == name)
      return status;
  return kStatusOk;
}

// ---- Message ----

Message::Message() : transport_(MakeCurlTransport()) {
  InitGMimeOnce();
}
Message::~Message() = default;

void Message::SetProperty(const std::string& name, const std::string& value) {
  const PropertyInfo* info = FindProperty(name);
  if (info == nullptr)
    throw telquin::AppError(
        telquin::kObjectDoesntSupport,
        std::string(telquin::ClassicErrorText(telquin::kObjectDoesntSupport)) + ": " + name);
  // A line break in a header would let the value write headers of its own.
  if (!info->is_body && value.find_first_of("\r\n") != std::string::npos)
    throw telquin::AppError(telquin::kInvalidProcedureCall,
                            std::string("Invalid procedure call or argument: the ") + info->name +
                                " value holds a line break");
  // The colon picks out the Message-ID entry, the only table name that has one. An empty value or
  // "<>" is accepted and makes BuildMime() generate an ID.
  if (info->header == nullptr && !info->is_body && std::strchr(info->name, ':') != nullptr &&
      !MessageIdText(value).empty() && !ValidMessageId(MessageIdText(value)))
    throw telquin::AppError(
        telquin::kInvalidProcedureCall,
        "Invalid procedure call or argument: \"" + value + "\" is not a Message-ID (local@domain)");
  for (auto& [held, text] : properties_) {
    if (held == info->name) {
      text = value;
      return;
    }
  }
  properties_.emplace_back(info->name, value);
}

std::string Message::Property(const std::string& name) const {
  const PropertyInfo* info = FindProperty(name);
  if (info == nullptr)
    throw telquin::AppError(
        telquin::kObjectDoesntSupport,
        std::string(telquin::ClassicErrorText(telquin::kObjectDoesntSupport)) + ": " + name);
  for (const auto& [held, text] : properties_)
    if (held == info->name)
      return text;
  return "";
}

// The last two parameters are ignored. The file is read now, so later changes to it do not reach
// the mail, and if reading throws, the list of attachments is unchanged.
void Message::AddAttachment(const std::string& path, const std::string&, const std::string&) {
  Attachment attachment;
  attachment.bytes = ReadPlainFile(path, "attachment");
  size_t slash = path.find_last_of('/');
  // Only the last path part goes into the mail: "/data/out/bill.pdf" is sent as "bill.pdf".
  attachment.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  attachment.content_type = SniffContentType(attachment.bytes);
  attachments_.push_back(std::move(attachment));
}

void Message::SetConfiguration(const Configuration& configuration) {
  if (!configuration.committed_)
    throw telquin::AppError(telquin::kInvalidProcedureCall,
                            "the mail configuration has not been committed");
  // The message holds its own settings object, so a later Update() of the configuration has no
  // effect until this is called again.
  settings_ = std::make_unique<ConnectionSettings>(configuration.settings());
}

// Joins a hand-written header with the body that GMime writes. GMime's output begins with the
// body's own Content-Type lines, so head must end right after a header line, with no blank line,
// for both to form one header.
std::string Message::BuildMime() const {
  // The message's own header is written here, not by GMime: GMime writes a
  // non-ASCII text as one encoded word of any length, which RFC 2047 forbids
  // past 75 characters.
  std::string head;
  GDateTime* now = g_date_time_new_now_local();
  gchar* date = g_mime_utils_header_format_date(now);
  g_date_time_unref(now);
  head += std::string("Date: ") + date + "\r\n";
  g_free(date);
  // BCC is left out on purpose of this list: Send() adds those addresses to the envelope, and the
  // other recipients must not see them. A property without a usable address writes no field.
  const std::pair<const char*, const char*> address_fields[] = {
      {"From", "From"}, {"Sender", "Sender"}, {"ReplyTo", "Reply-To"}, {"To", "To"}, {"CC", "Cc"}};
  for (const auto& [property, field] : address_fields) {
    auto mailboxes = Mailboxes(Property(property));
    if (!mailboxes.empty())
      head += AddressField(field, mailboxes);
  }
  head += UnstructuredField("Subject", ToUtf8(Property("Subject")));
  auto from = ParseAddressList(Property("From"));
  std::string domain = "postvane.invalid";
  // The domain of the first From address ends the generated ID; the fallback serves when there is
  // none to take.
  if (!from.empty() && from.front().second.find('@') != std::string::npos)
    domain = from.front().second.substr(from.front().second.rfind('@') + 1);
  if (std::string given = MessageIdText(Property("urn:schemas:mailheader:message-id"));
      !given.empty()) {
    // SetProperty() has already checked the ID, so it holds no blank or line break and can be
    // written as it is.
    head += "Message-Id: <" + given + ">\r\n";
  } else {
    gchar* id = g_mime_utils_generate_message_id(domain.c_str());
    head += std::string("Message-Id: <") + id + ">\r\n";
    g_free(id);
  }
  for (const auto& info : kProperties) {
    if (info.header == nullptr)
      continue;
    std::string value = Property(info.name);
    if (!value.empty())
      head += UnstructuredField(info.header, ToUtf8(value));
  }
  head += "MIME-Version: 1.0\r\n";

  std::string text = Property("TextBody"), html = Property("HTMLBody");
  GMimeObject* body = nullptr;
  if (!html.empty() && !text.empty()) {
    GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
    GMimePart* plain = TextPart("plain", text);
    GMimePart* rich = TextPart("html", html);
    // Plain text goes first because in multipart/alternative the last part a reader can show is
    // the preferred one (RFC 2046 5.1.4).
    g_mime_multipart_add(alternative, GMIME_OBJECT(plain));
    g_mime_multipart_add(alternative, GMIME_OBJECT(rich));
    g_object_unref(plain);
    g_object_unref(rich);
    body = GMIME_OBJECT(alternative);
  } else {
    // With both bodies empty this still makes an empty text/plain part, so body is never null
    // below.
    body = GMIME_OBJECT(html.empty() ? TextPart("plain", text) : TextPart("html", html));
  }
  if (!attachments_.empty()) {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed, body);
    // The multipart holds its own reference to the body now. Dropping this one lets body be
    // pointed at the outer part without a leak.
    g_object_unref(body);
    for (const Attachment& attachment : attachments_) {
      std::string type = attachment.content_type;
      size_t slash = type.find('/');
      GMimePart* part =
          g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
      GMimeStream* stream =
          g_mime_stream_mem_new_with_buffer(attachment.bytes.data(), attachment.bytes.size());
      GMimeDataWrapper* wrapper =
          g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
      g_mime_part_set_content(part, wrapper);
      g_object_unref(wrapper);
      g_object_unref(stream);
      g_mime_part_set_filename(part, ToUtf8(attachment.file_name).c_str());
      g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
      // Base64 carries the file's bytes unchanged; a text encoding could have its line ends
      // rewritten.
      g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
      g_mime_multipart_add(mixed, GMIME_OBJECT(part));
      g_object_unref(part);
    }
    body = GMIME_OBJECT(mixed);
  }
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(body, options, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream, so it must be copied before the stream is released.
  std::string mime = head + std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  g_mime_format_options_free(options);
  g_object_unref(body);
  return mime;
}

// Makes all its checks before BuildMime() and Deliver(), so a refused message never reaches the
// transport. A refusal is reported as SendRefused.
void Message::Send() {
  if (settings_ == nullptr)
    throw SendRefused("no mail configuration is attached to the message");
  auto from = ParseAddressList(Property("From"));
  // Only the first From mailbox becomes the envelope sender, even if the header lists more.
  std::string mail_from = from.empty() ? "" : from.front().second;
  // "<>" is the bounce's sender, and a mail without From breaks RFC 5322.
  if (mail_from.empty())
    throw SendRefused("The message has no sender address (From), so it was not sent");
  if (mail_from.find_first_of(" \t\r\n<>") != std::string::npos)
    throw SendRefused("Invalid sender address: " + mail_from);
  std::vector<std::string> recipients;
  for (const char* property : {"To", "CC", "BCC"})
    for (const auto& [name, address] : ParseAddressList(Property(property)))
      if (!address.empty())
        recipients.push_back(address);
  if (recipients.empty())
    throw SendRefused("At least one recipient is required, but none were found.");
  // One bad address stops the whole mail, not just its own copy. Blanks and angle brackets are
  // what ParseAddressList() leaves in an entry it could not split, such as "Ann <a@x".
  for (const std::string& address : recipients)
    if (address.find_first_of(" \t\r\n<>") != std::string::npos)
      throw SendRefused("Invalid recipient address: " + address);
  transport_->Deliver(*settings_, mail_from, recipients, BuildMime());
}

}  // namespace postvane::smtp
