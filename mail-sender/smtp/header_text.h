#pragma once
// Header fields as mail systems read them (RFC 5322, RFC 2047): display names
// that stay names whatever they hold, text folded into lines of at most 78
// characters, and text outside ASCII as encoded words of at most 75.

#include <string>
#include <utility>
#include <vector>

namespace postvane::smtp {

// An address property "Name <address>": the name as an RFC 5322 quoted string,
// so that no ";", "," or "<" in it can make a second mailbox. An empty name
// gives " <address>".
std::string MailboxText(const std::string& name, const std::string& address);

// "Name: text" + CR LF for unstructured text (UTF-8), folded.
std::string UnstructuredField(const std::string& name, const std::string& text);

// "Name: mailbox, mailbox" + CR LF; each pair is display name (UTF-8) and address.
std::string AddressField(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& mailboxes);

// The text as RFC 2047 B-encoded words (UTF-8), each at most 75 characters,
// cut only between characters.
std::vector<std::string> EncodedWords(const std::string& text);

}  // namespace postvane::smtp
