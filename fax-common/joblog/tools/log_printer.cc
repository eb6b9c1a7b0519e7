#include "log_printer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace telquin {
namespace {

constexpr char kIndent[] = "                     ";  // under the text after the date

// Windows-1252 0x80..0x9F; 0 where the code page leaves a hole.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2, code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3, code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4, code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size())
      return false;
    for (size_t k = 1; k < length; ++k) {
      auto follow = static_cast<unsigned char>(text[i + k]);
      if ((follow & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (follow & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// One line of entry text as printable UTF-8.
std::string PrintableLine(const std::string& line) {
  const bool utf8 = IsUtf8(line);
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      // Outside text must not drive the terminal.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else if (byte < 0x80 || utf8) {
      out.push_back(c);
    } else if (byte < 0xA0) {
      char16_t code = kCp1252High[byte - 0x80];
      AppendUtf8(out, code != 0 ? code : 0xFFFD);
    } else {
      AppendUtf8(out, byte);
    }
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(text[i]);
    }
  }
  while (lines.size() > 1 && lines.back().empty())
    lines.pop_back();
  return lines;
}

}  // namespace

std::string FormatEntry(const LogRecord& record) {
  char stamp[64];
  if (auto civil = OleDateToCivil(record.date)) {
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", civil->year, civil->month,
                  civil->day, civil->hour, civil->minute, civil->second);
  } else {
    std::snprintf(stamp, sizeof stamp, "xxxx-xx-xx xx:xx:xx");
  }
  std::string out = stamp;
  bool first = true;
  for (const std::string& line : SplitLines(TrimmedText(record))) {
    out += first ? "  " : std::string("\n") + kIndent;
    out += PrintableLine(line);
    first = false;
  }
  // An empty text leaves no blanks at the end of the line.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  out += '\n';
  return out;
}

LogFollower::Batch LogFollower::Poll() {
  // The server writes while we walk the ring. Entries written meanwhile went
  // to the records from the old next on, so those records, when we read them,
  // may hold newer entries than the rest: they are left for the next batch.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Batch batch;
    LogRecord header = reader_.GetRecord(1);
    std::vector<int16_t> order = RingOrder(header);
    if (order.empty()) {
      batch.header_valid = header.next == kFirstEntry;
      batch.started_over = last_record_ != 1;
      Reset();
      return batch;
    }
    const int16_t newest = order.back();
    const double newest_date = reader_.GetRecord(newest).date;
    std::vector<int16_t> wanted;
    if (last_record_ == 1) {
      wanted = order;
    } else {
      // A record whose date changed was written anew: the log was cleared or
      // restarted (or the ring lapped us), so everything shown is gone.
      LogRecord last = reader_.GetRecord(last_record_);
      auto at = std::find(order.begin(), order.end(), last_record_);
      if (last.date != last_date_ || at == order.end()) {
        wanted = order;
        batch.started_over = true;
      } else {
        wanted.assign(at + 1, order.end());
      }
    }
    std::vector<LogRecord> read;
    read.reserve(wanted.size());
    for (int16_t n : wanted)
      read.push_back(reader_.GetRecord(n));
    LogRecord after = reader_.GetRecord(1);
    // high only falls when the log began anew while we read: what we read may
    // belong to either run.
    if (after.high < header.high || after.next < kFirstEntry || after.next > kLastRecord + 1)
      continue;
    // The count of entries written meanwhile (below) is exact only below a
    // lap. The newest record is the last that a lap reaches; the one shown
    // last lies before every wanted record in the order the server writes.
    if (reader_.GetRecord(newest).date != newest_date)
      continue;
    if (last_record_ != 1 && !batch.started_over &&
        reader_.GetRecord(last_record_).date != last_date_)
      continue;
    std::vector<bool> overwritten(kLastRecord + 1, false);
    auto ring_position = [](int next) { return next == kLastRecord + 1 ? kFirstEntry : next; };
    const int ring_size = kLastRecord - kFirstEntry + 1;
    int r = ring_position(header.next);
    const int written = (ring_position(after.next) - r + ring_size) % ring_size;
    for (int k = 0; k < written; ++k, r = r == kLastRecord ? kFirstEntry : r + 1)
      overwritten[r] = true;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (!overwritten[wanted[i]])
        batch.entries.push_back(std::move(read[i]));
      else if (last_record_ != 1 && !batch.started_over)
        batch.missed_entries = true;
    }
    if (!wanted.empty()) {
      last_record_ = newest;
      last_date_ = read.back().date;
    }
    return batch;
  }
  return Batch();  // the log kept starting over while we read: next time
}

}  // namespace telquin
