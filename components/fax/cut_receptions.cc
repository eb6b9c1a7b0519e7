#include "cut_receptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fax_image.h"
#include "fax_store.h"
#include "lines/call_driver.h"

namespace telquin::fax {
namespace {

constexpr const char* kPartSuffix = ".tif.part";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool SyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// A crash between filing and removing the part leaves both; the row wins.
bool AlreadyFiled(FaxStore& store, const std::string& image) {
  for (const ReceivedRow& row : store.NewestReceived(200))
    if (row.fax.image == image)
      return true;
  return false;
}

}  // namespace

int FileCutReceptions(FaxStore& store, const std::string& spool, int64_t now) {
  std::vector<std::filesystem::path> parts;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(spool, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rx-", 0) == 0 && EndsWith(name, kPartSuffix) && entry.is_regular_file(error))
      parts.push_back(entry.path());
  }
  int filed = 0;
  for (const std::filesystem::path& part : parts) {
    const std::string part_path = part.string();
    const std::string image = part_path.substr(0, part_path.size() - 5);  // without ".part"
    // The pages written before the crash; one cut off while it was being
    // written, and all after it, are not.
    std::vector<Bitmap> pages = ReadWholeTiffPages(part_path);
    if (pages.empty()) {
      unlink(part_path.c_str());
      continue;
    }
    if (!AlreadyFiled(store, image)) {
      try {
        WriteFaxFile(image, pages);
      } catch (const std::exception& failure) {
        // Left where it is: the next start tries again.
        fprintf(stderr, "fax queue runner: cannot keep the cut-off reception %s: %s\n",
                part_path.c_str(), failure.what());
        continue;
      }
      if (!SyncFile(image)) {
        fprintf(stderr, "fax queue runner: cannot write the cut-off reception %s to disk: %s\n",
                image.c_str(), strerror(errno));
        continue;
      }
      ReceivedFax fax;
      fax.status = kCutReceptionStatus;
      fax.pages = static_cast<int>(pages.size());
      fax.resolution =
          lines::ResolutionText(static_cast<int>(pages.front().y_dpi / 0.0254));  // per metre
      fax.image = image;
      store.InsertReceived(fax, now);
      ++filed;
    }
    unlink(part_path.c_str());
  }
  return filed;
}

}  // namespace telquin::fax
