// Any bytes as a job file: reading never fails, and a write then reads back
// as written without changing any other key.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ini.h"

namespace {

// The folder is made once per process, on the first call, and every later input uses the same one,
// so each run must overwrite or remove the files of the run before.
const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/telquin-ini-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      abort();
    return std::string(pattern);
  }();
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    abort();
  // An empty input still leaves an empty file, and fwrite is not called with a data pointer that
  // may be null.
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = Folder() + "/JOB.FXI";
  Put(path, data, size);
  const char* keys[] = {"Job", "Status", "OverlayName", "FaxID"};
  std::string before[4];
  for (int i = 0; i < 4; ++i) {
    bool found = false;
    before[i] = telquin::ReadIni(path, "Info", keys[i], "", &found);
    // A key counts as found exactly when its value is not empty, so "found" with "" and "not
    // found" with text both abort.
    if (found == before[i].empty() || before[i].size() > telquin::kIniMaxValue)
      abort();
  }
  telquin::WriteIni(path, "Info", "Job", "Send");
  if (telquin::ReadIni(path, "Info", "Job", "") != "Send")
    abort();
  // Starts at 1 because keys[0], "Job", is the one just overwritten.
  for (int i = 1; i < 4; ++i)
    if (telquin::ReadIni(path, "Info", keys[i], "") != before[i])
      abort();
  unlink(path.c_str());
  return 0;
}
