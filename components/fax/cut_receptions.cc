#include "cut_receptions.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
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

}  // namespace

int FileCutReceptions(FaxStore& store, const std::string& spool, int64_t now) {
  std::vector<std::filesystem::path> parts;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(spool, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rx-", 0) == 0 && EndsWith(name, kPartSuffix) && entry.is_regular_file(error))
      parts.push_back(entry.path());
  }
  if (parts.empty())
    return 0;
  // What was filed before a crash that left its part behind.
  std::set<std::string> filed_images;
  for (const ReceivedRow& row : store.NewestReceived(200))
    filed_images.insert(row.fax.image);
  int filed = 0;
  for (const std::filesystem::path& part : parts) {
    const std::string part_path = part.string();
    const std::string image = part_path.substr(0, part_path.size() - 5);  // without ".part"
    if (filed_images.count(image) != 0) {
      // Filed before the crash; the part is the image unless that was
      // renamed already.
      std::error_code missing;
      if (std::filesystem::exists(image, missing))
        unlink(part_path.c_str());
      else if (!PublishFile(part_path, image))
        fprintf(stderr, "fax queue runner: cannot rename the cut-off reception %s to %s: %s\n",
                part_path.c_str(), image.c_str(), strerror(errno));
      continue;
    }
    // The pages written before the crash; one cut off while it was being
    // written, and all after it, are not.
    std::vector<Bitmap> pages = ReadWholeTiffPages(part_path);
    if (pages.empty()) {
      unlink(part_path.c_str());
      continue;
    }
    try {
      // Those pages alone, in place of the part (a crash now leaves a part
      // that reads the same); filed, then published as any reception is.
      WriteFaxFile(part_path, pages);
    } catch (const std::exception& failure) {
      // Left where it is: the next start tries again.
      fprintf(stderr, "fax queue runner: cannot keep the cut-off reception %s: %s\n",
              part_path.c_str(), failure.what());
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
    if (!PublishFile(part_path, image))
      fprintf(stderr, "fax queue runner: cannot rename the cut-off reception %s to %s: %s\n",
              part_path.c_str(), image.c_str(), strerror(errno));
  }
  return filed;
}

}  // namespace telquin::fax
