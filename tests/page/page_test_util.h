#pragma once
// Test helpers for pages: the pages of a TIFF file as libtiff decodes them,
// forms written with Leptonica, a reporter that keeps every entry, and the
// ink found in a page.

#include <cstdint>
#include <string>
#include <vector>

#include "page.h"

namespace telquin::test {

struct Page {
  int width = 0;
  int height = 0;
  float xres = 0;
  float yres = 0;
  int compression = 0;
  std::vector<uint8_t> black;  // one per dot
  bool Black(int x, int y) const { return black[static_cast<size_t>(y) * width + x] != 0; }
  // Smallest box holding every black dot in the rectangle; empty() when none.
  struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < left; }
  };
  Box Ink(int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const;
  // First row (from y0 down) holding a black dot between x0 and x1, or -1.
  int FirstInkRow(int y0, int x0, int x1) const;
};

// Every page of a TIFF file, decoded by libtiff itself.
std::vector<Page> ReadPages(const std::string& path);

// Forms: a 1-bit image with a 4-dot frame and a filled square near its top
// left corner (depth 1, G4 TIFF), or an 8-bit image with a 256-entry grey
// palette with the same marks (uncompressed TIFF). Without marks: all white.
void WriteForm(const std::string& path, int width, int height, int resolution, int depth = 1,
               bool marks = true);

// Entries as the reporter received them.
class RecordingReporter : public PageReporter {
 public:
  struct Entry {
    std::string text;
    bool detail;
  };
  void WriteMessage(const std::string& text, bool detail) override {
    entries.push_back({text, detail});
  }
  std::vector<std::string> Texts() const;
  // Whether any entry starts with `prefix`.
  bool Has(const std::string& prefix) const;
  std::vector<Entry> entries;
};

// Exit status and output of a shell command.
int Run(const std::string& command, std::string* output = nullptr);

}  // namespace telquin::test
