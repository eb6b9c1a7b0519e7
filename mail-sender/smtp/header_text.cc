#include "header_text.h"

#include <glib.h>

#include <cstring>

namespace postvane::smtp {

namespace {

constexpr size_t kLineLimit = 78;
// 39 bytes make 52 base64 characters: "=?utf-8?B?" + 52 + "?=" is 64, which
// fits beside the longest field name used ("Organization: ") in 78.
constexpr size_t kBytesPerWord = 39;

bool IsAtext(char c) {
  return g_ascii_isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool PlainAscii(const std::string& text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x7F || (u < 0x20 && c != '\t'))
      return false;
  }
  // Text that looks like an encoded word would be decoded by the reader.
  return text.find("=?") == std::string::npos;
}

// Collects a field and folds it: a piece that would run past the line limit
// starts a new line, before its leading blank.
class Folder {
 public:
  explicit Folder(const std::string& name) : out_(name + ":"), line_length_(out_.size()) {}

  // `piece` begins with the blank (or blanks) that may become the fold.
  void Add(const std::string& piece) {
    if (line_length_ + piece.size() > kLineLimit && line_length_ > 0 && !piece.empty() &&
        (piece[0] == ' ' || piece[0] == '\t') && !fresh_line_) {
      out_ += "\r\n";
      line_length_ = 0;
    }
    out_ += piece;
    line_length_ += piece.size();
    fresh_line_ = false;
  }
  std::string Finish() { return out_ + "\r\n"; }

 private:
  std::string out_;
  size_t line_length_;
  bool fresh_line_ = true;  // nothing after the name yet: no fold there
};

std::string QuotedString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

void AddDisplayName(Folder& folder, const std::string& name) {
  if (!PlainAscii(name)) {
    for (const std::string& word : EncodedWords(name))
      folder.Add(" " + word);
    return;
  }
  bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
               name.find("  ") == std::string::npos;
  for (char c : name)
    atoms = atoms && (IsAtext(c) || c == ' ');
  folder.Add(" " + (atoms ? name : QuotedString(name)));
}

}  // namespace

std::string MailboxText(const std::string& name, const std::string& address) {
  return (name.empty() ? std::string() : QuotedString(name)) + " <" + address + ">";
}

std::vector<std::string> EncodedWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size()) {
      size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
        ++next;
      if (next - start > kBytesPerWord && end > start)
        break;
      end = next;
    }
    gchar* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(text.data() + start), end - start);
    words.push_back(std::string("=?utf-8?B?") + encoded + "?=");
    g_free(encoded);
    start = end;
  }
  return words;
}

std::string UnstructuredField(const std::string& name, const std::string& text) {
  Folder folder(name);
  if (!PlainAscii(text)) {
    for (const std::string& word : EncodedWords(text))
      folder.Add(" " + word);
    return folder.Finish();
  }
  // Each piece is the blanks before a word and the word, so folding keeps
  // every blank of the text.
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t word = text.find_first_not_of(" \t", at);
    if (word == std::string::npos) {
      folder.Add(text.substr(at));
      break;
    }
    size_t end = text.find_first_of(" \t", word);
    if (end == std::string::npos)
      end = text.size();
    folder.Add((first ? " " : "") + text.substr(at, end - at));
    first = false;
    at = end;
  }
  return folder.Finish();
}

std::string AddressField(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& mailboxes) {
  Folder folder(name);
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    const auto& [display, address] = mailboxes[i];
    bool last = i + 1 == mailboxes.size();
    if (display.empty()) {
      folder.Add(" " + address + (last ? "" : ","));
      continue;
    }
    AddDisplayName(folder, display);
    folder.Add(" <" + address + ">" + (last ? "" : ","));
  }
  return folder.Finish();
}

}  // namespace postvane::smtp
