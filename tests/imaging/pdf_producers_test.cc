// PDF files as the producers offices use make them (enscript with
// Ghostscript, reportlab, cairo, PostScript through Ghostscript with a font
// not embedded, a manual made by Apache FOP; producer_pdfs.sh makes them
// with Debian's tools) come out as pdftoppm -mono draws them at the same
// resolution: the ink of every page within 2 %, its bounds within a few
// dots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_document.h"
#include "test_env.h"

namespace telquin {
namespace {

constexpr int kPages = 3;
constexpr int kBoundsDots = 3;

// Black dots of a page, one byte each, and what they add up to.
struct Dots {
  int width = 0, height = 0;
  std::vector<uint8_t> black;
};

struct Ink {
  long dots = 0;
  int left = 0, top = 0, right = -1, bottom = -1;  // the box around them
};

Ink InkOf(const Dots& page, int width) {
  Ink ink;
  ink.left = width;
  ink.top = page.height;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < width; ++x)
      if (page.black[static_cast<size_t>(y) * page.width + x]) {
        ++ink.dots;
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
  return ink;
}

Dots DotsOf(const ImageSnapshot& page) {
  Dots dots{page.Width(), page.Height(), {}};
  dots.black.resize(static_cast<size_t>(dots.width) * dots.height);
  std::vector<uint32_t> row(static_cast<size_t>(dots.width));
  for (int y = 0; y < dots.height; ++y) {
    page.ReadRow(y, row.data());
    for (int x = 0; x < dots.width; ++x)
      dots.black[static_cast<size_t>(y) * dots.width + x] = (row[x] & 0xFF) < 128;
  }
  return dots;
}

// A raw PBM (P4) as pdftoppm -mono writes it: 1 is black.
Dots ReadPbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Dots dots;
  in >> magic >> dots.width >> dots.height;
  in.get();
  if (magic != "P4" || dots.width <= 0 || dots.height <= 0)
    return {};
  const size_t row_bytes = static_cast<size_t>(dots.width + 7) / 8;
  std::vector<uint8_t> row(row_bytes);
  dots.black.resize(static_cast<size_t>(dots.width) * dots.height);
  for (int y = 0; y < dots.height; ++y) {
    if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row_bytes)))
      return {};
    for (int x = 0; x < dots.width; ++x)
      dots.black[static_cast<size_t>(y) * dots.width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
  return dots;
}

bool Installed(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

class ProducerPages : public ::testing::TestWithParam<const char*> {
 protected:
  // The files are made once for every producer; a producer whose tool is
  // missing is named with the package it needs.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    missing_ = new std::map<std::string, std::string>;
    const std::string command =
        std::string(TELQUIN_PRODUCER_PDFS) + " " + dir_->path() + " " + std::to_string(kPages);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream words(line);
      std::string word, file, package;
      if (words >> word >> file >> package && word == "missing")
        (*missing_)[file] = package;
    }
    made_ = pclose(pipe) == 0;
  }
  static void TearDownTestSuite() {
    delete missing_;
    delete dir_;
  }
  static test::TempDir* dir_;
  static std::map<std::string, std::string>* missing_;
  static bool made_;
};

test::TempDir* ProducerPages::dir_ = nullptr;
std::map<std::string, std::string>* ProducerPages::missing_ = nullptr;
bool ProducerPages::made_ = false;

TEST_P(ProducerPages, InkAndItsBoundsAsPdftoppmDrawsThem) {
  const std::string file = std::string(GetParam()) + ".pdf";
  if (auto missing = missing_->find(file); missing != missing_->end())
    GTEST_SKIP() << file << " needs the Debian package " << missing->second;
  if (!Installed("pdftoppm"))
    GTEST_SKIP() << "pdftoppm needs the Debian package poppler-utils";
  ASSERT_TRUE(made_) << "producer_pdfs.sh failed";
  const std::string pdf = *dir_ / file;
  auto document = OpenPdfDocument(pdf);
  ASSERT_EQ(document->PageCount(), kPages);
  for (int i = 0; i < kPages; ++i) {
    SCOPED_TRACE(file + ", page " + std::to_string(i + 1));
    const Dots ours = DotsOf(*document->RenderPage(i));
    const std::string stem = *dir_ / "reference";
    const std::string page = std::to_string(i + 1);
    ASSERT_EQ(std::system(("pdftoppm -q -mono -r 200 -f " + page + " -l " + page +
                           " -singlefile '" + pdf + "' '" + stem + "'")
                              .c_str()),
              0);
    const Dots reference = ReadPbm(stem + ".pbm");
    ASSERT_GT(reference.width, 0);
    EXPECT_NEAR(ours.width, reference.width, 1);
    EXPECT_NEAR(ours.height, reference.height, 1);
    const int width = std::min(ours.width, reference.width);
    const Ink mine = InkOf(ours, width), theirs = InkOf(reference, width);
    ASSERT_GT(theirs.dots, 10000);  // a page of text
    EXPECT_NEAR(mine.dots, theirs.dots, theirs.dots * 0.02);
    EXPECT_NEAR(mine.left, theirs.left, kBoundsDots);
    EXPECT_NEAR(mine.top, theirs.top, kBoundsDots);
    EXPECT_NEAR(mine.right, theirs.right, kBoundsDots);
    EXPECT_NEAR(mine.bottom, theirs.bottom, kBoundsDots);
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerPages,
                         ::testing::Values("enscript", "reportlab", "cairo", "courier", "manual"));

}  // namespace
}  // namespace telquin
