// Any bytes as a message log file: the panel's reader, the ring walk and the
// printed form of every entry must cope.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app_error.h"
#include "log_printer.h"
#include "message_log.h"

namespace {

// One folder for the run, removed at exit.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telquin-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      abort();
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& Folder() {
  static const ScratchFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  telquin::LogRecord direct = telquin::DecodeRecord(bytes);
  (void)telquin::FormatEntry(direct);
  (void)telquin::OleDateToCivil(direct.date);

  FILE* file = std::fopen(telquin::MessageLogPath(Folder()).c_str(), "wb");
  if (file == nullptr)
    abort();
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    abort();
  std::fclose(file);

  telquin::MessageLogReader reader;
  reader.OpenMessageFile(Folder(), telquin::MessageLogReader::IfMissing::kFail);
  telquin::LogFollower follower(reader);
  for (int round = 0; round < 2; ++round) {
    telquin::LogFollower::Batch batch = follower.Poll();
    for (const telquin::LogRecord& entry : batch.entries) {
      std::string line = telquin::FormatEntry(entry);
      if (line.empty() || line.back() != '\n')
        abort();
    }
  }
  // Records the header may name, past the end of the file too.
  const telquin::LogRecord header = reader.GetRecord(1);
  for (int16_t n : {header.next, header.high, static_cast<int16_t>(header.next - 1)}) {
    try {
      telquin::LogRecord record = reader.GetRecord(n);
      if (record.text.size() != static_cast<size_t>(telquin::kTextSize))
        abort();
    } catch (const telquin::AppError& error) {
      if (n >= 1)
        abort();  // only a bad record number may fail
    }
  }
  return 0;
}
