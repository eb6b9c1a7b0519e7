// WriteMessage against two floors: plain pwrite calls of the same bytes, with
// no locks and no header read; and the same pwrite calls under the locks the
// writer must take (record 1, then the entry's record, released together).
// Run from the build folder:
//   bin/joblog_bench [--benchmark_filter=...]
// TELQUIN_BENCH_DIR picks the folder of the log (default: the temp folder), so
// the file system under test can be chosen.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "message_log.h"

namespace {

const std::string kText = "Job INVOICE1 - Fax queued, FaxID 1234, 3 pages to 5551234";

class BenchFolder {
 public:
  BenchFolder() {
    const char* base = getenv("TELQUIN_BENCH_DIR");
    std::string pattern =
        (base != nullptr ? std::string(base) : std::filesystem::temp_directory_path().string()) +
        "/telquin-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path_ = pattern;
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_WriteMessageAlways(benchmark::State& state) {
  BenchFolder folder;
  telquin::MessageLogWriter writer;
  writer.OpenMessageFile(folder.path(), "1.00.0001");
  for (auto _ : state)
    writer.WriteMessage(kText, false, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMessageAlways);

void BM_WriteMessageDetailOff(benchmark::State& state) {
  BenchFolder folder;
  telquin::MessageLogWriter writer;
  writer.OpenMessageFile(folder.path(), "1.00.0001");
  for (auto _ : state)
    writer.WriteMessage(kText, true, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMessageDetailOff);

// The bytes an entry puts on disk (its record and the header), written with
// two plain pwrite calls round the same ring.
void BM_PwriteFloor(benchmark::State& state) {
  BenchFolder folder;
  const std::string path = telquin::MessageLogPath(folder.path());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    std::abort();
  const std::string entry = telquin::EncodeRecord({0, 0, 46000.5, kText});
  std::string header = telquin::EncodeRecord({2, 1, 0, "1.00.0001"});
  int r = telquin::kFirstEntry;
  for (auto _ : state) {
    if (pwrite(fd, entry.data(), entry.size(), static_cast<off_t>(r - 1) * telquin::kRecordSize) !=
        telquin::kRecordSize)
      std::abort();
    if (pwrite(fd, header.data(), header.size(), 0) != telquin::kRecordSize)
      std::abort();
    r = r == telquin::kLastRecord ? telquin::kFirstEntry : r + 1;
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PwriteFloor);

bool Lock(int fd, short type, off_t start, off_t end) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = end - start;
  return fcntl(fd, F_OFD_SETLKW, &lock) == 0;
}

// The same records under the same locks, nothing else: the floor of any
// writer that keeps the record-lock protocol.
void BM_PwriteFloorSameLocks(benchmark::State& state) {
  BenchFolder folder;
  const std::string path = telquin::MessageLogPath(folder.path());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    std::abort();
  const std::string entry = telquin::EncodeRecord({0, 0, 46000.5, kText});
  std::string header = telquin::EncodeRecord({2, 1, 0, "1.00.0001"});
  const off_t size = telquin::kRecordSize;
  int r = telquin::kFirstEntry;
  for (auto _ : state) {
    const off_t at = static_cast<off_t>(r - 1) * size;
    if (!Lock(fd, F_WRLCK, 0, size) || !Lock(fd, F_WRLCK, at, at + size))
      std::abort();
    if (pwrite(fd, entry.data(), entry.size(), at) != size ||
        pwrite(fd, header.data(), header.size(), 0) != size)
      std::abort();
    if (!Lock(fd, F_UNLCK, 0, at + size))
      std::abort();
    r = r == telquin::kLastRecord ? telquin::kFirstEntry : r + 1;
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PwriteFloorSameLocks);

}  // namespace

BENCHMARK_MAIN();
