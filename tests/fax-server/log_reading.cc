/*
 * Loads the whole log, then decodes fixed-size records; record 1 is the header that bounds the
 * entries.
 */
#include "log_reading.h"

#include "message_log.h"
#include "test_env.h"

namespace telquin::test {

std::vector<std::string> LogEntries(const std::string& log_path) {
  std::string bytes = ReadFile(log_path);
  auto record = [&](int n) {
    return DecodeRecord(bytes.substr(static_cast<size_t>(n - 1) * kRecordSize, kRecordSize));
  };
  std::vector<std::string> texts;
  if (bytes.size() < static_cast<size_t>(kRecordSize))
    return texts;
  LogRecord header = record(1);
  // The bound next is exclusive and high inclusive: next 5 with high 3 reads nothing past record
  // 3.
  for (int n = kFirstEntry; n < header.next && n <= header.high; ++n)
    texts.push_back(TrimmedText(record(n)));
  return texts;
}

}  // namespace telquin::test
