/*
 * Turns an account's one-line spec, a sip: address followed by ;key=value parts, into fields and
 * back, and tests file paths for such fields. Reading starts from default fields and overwrites
 * what the spec names; writing omits the optional numbers that equal those same defaults, so an
 * omitted one reads back unchanged. Writing can be refused, in which case `why` holds the reason
 * and the returned spec is empty. The path test stands apart: neither conversion calls it.
 */
#include "account_fields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <cstring>

namespace telquin {
namespace {

const AccountFields kDefaults;

QString YesNo(bool value) {
  return value ? "yes" : "no";
}

}  // namespace

AccountFields FieldsOfSpec(const std::string& spec) {
  AccountFields fields;
  QStringList parts = QString::fromStdString(spec).split(';');
  // Splitting keeps empty parts, so even an empty spec gives takeFirst() one part to take.
  QString head = parts.takeFirst();
  if (head.startsWith("sip:"))
    head = head.mid(4);
  // With sip:bob@pbx:5070 the user is bob, the host pbx and the port 5070. Without an '@', at is
  // -1: the user is empty and mid(0) takes the whole head as the host.
  const qsizetype at = head.indexOf('@');
  fields.user = head.left(at < 0 ? 0 : at);
  QString host = head.mid(at + 1);
  const qsizetype colon = host.lastIndexOf(':');
  if (colon >= 0) {
    fields.port = host.mid(colon + 1).toInt();
    host = host.left(colon);
  }
  fields.host = host;
  for (const QString& part : parts) {
    // The first '=' divides, so a value may itself hold one. Parts without '=' and unknown keys
    // are skipped silently; a key given twice keeps its last value.
    const qsizetype equals = part.indexOf('=');
    if (equals < 0)
      continue;
    const QString key = part.left(equals), value = part.mid(equals + 1);
    // Exact, case-sensitive matches: any other value, "Yes" included, reads as no.
    const bool yes = value == "yes" || value == "true" || value == "1";
    if (key == "transport")
      fields.transport = value;
    else if (key == "channels")
      fields.channels = value.toInt();
    else if (key == "register")
      fields.registers = yes;
    else if (key == "tls_certificate")
      fields.tls_certificate = value;
    else if (key == "tls_key")
      fields.tls_key = value;
    else if (key == "tls_ca")
      fields.tls_ca = value;
    else if (key == "tls_verify_incoming")
      fields.tls_verify_incoming = yes;
    else if (key == "local")
      fields.local = value;
    else if (key == "media")
      fields.media = value;
    else if (key == "auth_user")
      fields.auth_user = value;
    else if (key == "caller_id")
      fields.caller_id = value;
    else if (key == "domain")
      fields.domain = value;
    else if (key == "expiry")
      fields.expiry = value.toInt();
    else if (key == "session_expires")
      fields.session_expires = value.toInt();
    else if (key == "ring")
      fields.ring = value.toInt();
    else if (key == "t38")
      fields.t38 = yes;
    else if (key == "control_redundancy")
      fields.control_redundancy = value.toInt();
    else if (key == "image_redundancy")
      fields.image_redundancy = value.toInt();
    else if (key == "peers")
      fields.peers = value;
  }
  return fields;
}

QString SpecOfFields(const AccountFields& fields, QString& why) {
  why.clear();
  QString spec = "sip:" + fields.user + "@" + fields.host + ":" + QString::number(fields.port) +
                 ";transport=" + fields.transport +
                 ";channels=" + QString::number(fields.channels) +
                 ";register=" + YesNo(fields.registers);
  // A ';' would start another key: the spec would say something else.
  auto check = [&](const QString& value, const char* field) {
    // The first offending field is the one reported; the spec goes on being built and is dropped
    // at the end.
    if (why.isEmpty() && value.contains(';'))
      why = QString(field) + " \"" + value + "\" may not hold \";\"";
  };
  auto text = [&](const char* key, const QString& value, const char* field) {
    check(value, field);
    if (!value.isEmpty())
      spec += QString(";") + key + "=" + value;
  };
  auto number = [&](const char* key, int value, int default_value) {
    if (value != default_value)
      spec += QString(";") + key + "=" + QString::number(value);
  };
  // Both are already in the spec's head, so they are only checked here, not appended.
  check(fields.host, "Host");
  check(fields.user, "User");
  // With another transport the certificate fields are neither checked nor written, so their values
  // do not reach the spec.
  if (fields.transport == "tls") {
    text("tls_certificate", fields.tls_certificate, "Our certificate");
    text("tls_key", fields.tls_key, "Private key file");
    text("tls_ca", fields.tls_ca, "Trusted CAs");
    if (fields.tls_verify_incoming)
      spec += ";tls_verify_incoming=yes";
  }
  text("local", fields.local, "Listen on");
  text("media", fields.media, "Media address");
  text("auth_user", fields.auth_user, "Authentication user");
  text("caller_id", fields.caller_id, "Caller ID");
  text("domain", fields.domain, "Domain");
  number("expiry", fields.expiry, kDefaults.expiry);
  number("session_expires", fields.session_expires, kDefaults.session_expires);
  number("ring", fields.ring, kDefaults.ring);
  if (fields.t38 != kDefaults.t38)
    spec += ";t38=" + YesNo(fields.t38);
  number("control_redundancy", fields.control_redundancy, kDefaults.control_redundancy);
  number("image_redundancy", fields.image_redundancy, kDefaults.image_redundancy);
  text("peers", fields.peers, "Further peers");
  return why.isEmpty() ? spec : QString();
}

// The first test that fails gives the text; an empty result means that all passed.
QString FileProblem(const QString& field, const QString& path) {
  const QString named = field + " \"" + path + "\"";
  // The server does not run in this window's folder.
  if (!path.startsWith('/'))
    return named + ": a full path (beginning with /) is needed";
  const std::string local = path.toStdString();
  struct stat info {};
  if (stat(local.c_str(), &info) != 0)
    return named + ": " + QString::fromLocal8Bit(std::strerror(errno));
  // stat() follows links, so a link to a regular file passes while a folder is refused.
  if (!S_ISREG(info.st_mode))
    return named + ": not a file";
  if (access(local.c_str(), R_OK) != 0)
    return named + ": cannot be read (" + QString::fromLocal8Bit(std::strerror(errno)) + ")";
  return QString();
}

}  // namespace telquin
