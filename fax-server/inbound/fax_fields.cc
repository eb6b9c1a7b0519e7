#include "fax_fields.h"

#include <ctime>

namespace telquin::inbound {

int MinuteOfDay(int64_t when) {
  time_t t = static_cast<time_t>(when);
  struct tm local {};
  localtime_r(&t, &local);
  return local.tm_hour * 60 + local.tm_min;
}

FaxFields FieldsOf(const fax::ReceivedEntry& fax) {
  time_t t = static_cast<time_t>(fax.received_at);
  struct tm local {};
  localtime_r(&t, &local);
  char date[16], time_text[16];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  strftime(time_text, sizeof time_text, "%H%M%S", &local);
  return {{"date", date},
          {"time", time_text},
          {"tsi", fax.remote_id},
          {"did", fax.called_number},
          {"id", std::to_string(fax.id)},
          {"pages", std::to_string(fax.pages)},
          {"line", fax.port}};
}

std::string Expand(const std::string& text, const FaxFields& fields) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      const size_t close = text.find('}', i);
      if (close != std::string::npos) {
        auto field = fields.find(text.substr(i + 1, close - i - 1));
        if (field != fields.end()) {
          out += field->second;
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  return out;
}

std::string SafeFileName(const std::string& pattern, const FaxFields& fields) {
  auto clean = [](const std::string& text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_';
      out += keep ? c : '_';
    }
    return out;
  };
  FaxFields safe;
  for (const auto& [name, value] : fields)
    safe[name] = clean(value, 64);
  std::string name = pattern.find("{id}") == std::string::npos ? pattern + "_{id}" : pattern;
  name = clean(Expand(name, safe), 1000);
  // The ID is kept whole even when the name is cut.
  const std::string id = safe["id"];
  if (name.size() > 180)
    name = name.substr(0, 180 - id.size() - 1) + "_" + id;
  while (!name.empty() && name[0] == '.')
    name[0] = '_';
  return name.empty() ? "fax_" + id : name;
}

}  // namespace telquin::inbound
