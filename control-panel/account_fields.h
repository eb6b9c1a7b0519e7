#pragma once
// A SIP account as the Lines tab's form holds it, to and from the spec the
// fax control stores (sip:USER@HOST:PORT;key=value...). Only the keys that
// differ from the server's defaults are written, so a stored account keeps
// following them. The form never holds the password.

#include <QString>
#include <string>

namespace telquin {

struct AccountFields {
  QString host;
  int port = 5060;
  QString user;
  QString transport = "udp";
  int channels = 1;
  bool registers = false;
  // transport=tls only. An empty CA file: the system's CAs.
  QString tls_certificate;
  QString tls_key;
  QString tls_ca;
  bool tls_verify_incoming = false;
  QString local;  // ADDRESS[:PORT]; empty: 0.0.0.0:5060
  QString media;
  QString auth_user;
  QString caller_id;
  QString domain;
  int expiry = 3600;
  int session_expires = 1800;
  int ring = 60;
  bool t38 = true;
  int control_redundancy = 3;
  int image_redundancy = 1;
  QString peers;
};

// The fields of a stored spec; keys it does not know are left out.
AccountFields FieldsOfSpec(const std::string& spec);

// The spec for the fax control. `why` gets a reason (naming the field and
// its value) and the result is empty when a field cannot go into a spec.
QString SpecOfFields(const AccountFields& fields, QString& why);

// "" when `path` names a file this user can read, else why not, naming the
// field and the path. Only the file's kind and access are looked at: a key
// file's contents are never read here.
QString FileProblem(const QString& field, const QString& path);

}  // namespace telquin
