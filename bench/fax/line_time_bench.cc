// Line time per page over the emulated Class 1 modem pair, in real time at
// V.17 14400 bit/s: an invoice-like page and a dense text page, sent as MH
// and MR without error correction and as MMR (T.6) with it, beside the bytes
// that tiffcp gives for the same page as g3, g3:2d and g4. The floor of a
// coding is its bytes over the bit rate; the time per page is the line time
// that a page adds to a call ((3-page call - 1-page call) / 2), so the
// call's set-up and hang-up are left out.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target line_time_bench && build-bench/bin/line_time_bench
//
// Every call is real time: the whole run takes several minutes. Arguments
// PAGE and MODE ("invoice MMR+ECM") run one row only; with
// TELQUIN_FAX_TRACE=1 the modem commands go to standard error with their
// times, the timeline of a page.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"
#include "modem_pair.h"
#include "text_pages.h"

extern char** environ;

namespace {

using telquin::fax::Bitmap;
namespace lines = telquin::fax::lines;

constexpr double kBytesPerSecond = 14400 / 8.0;

// An invoice-like page at fine resolution: text-like bars.
Bitmap InvoicePage() {
  Bitmap page;
  page.width = telquin::fax::kFaxWidth;
  page.height = 2200;
  page.x_dpi = 204;
  page.y_dpi = 196;
  page.dots.assign(static_cast<size_t>(page.width) * page.height, 0);
  for (int row = 0; row < 50; ++row)
    for (int word = 0; word < 12; ++word) {
      int y0 = 100 + row * 40, x0 = 90 + word * 130;
      int length = 30 + (row * 7 + word * 13) % 90;
      for (int y = y0; y < y0 + 10; ++y)
        for (int x = x0; x < x0 + length; ++x)
          page.dots[static_cast<size_t>(y) * page.width + x] = 1;
    }
  return page;
}

// Bytes of the first page's strips after `tiffcp -c <coding>`.
long TiffcpBytes(const std::string& in, const std::string& coding, const std::string& folder) {
  const std::string out = folder + "/tiffcp-" + coding + ".tif";
  std::vector<std::string> argv = {"tiffcp", "-c", coding, in + ",0", out};
  std::vector<char*> args;
  for (std::string& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tiffcp", nullptr, nullptr, args.data(), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  TIFF* tiff = TIFFOpen(out.c_str(), "r");
  if (tiff == nullptr)
    return -1;
  long bytes = 0;
  for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip)
    bytes += static_cast<long>(TIFFRawStripSize(tiff, strip));
  TIFFClose(tiff);
  return bytes;
}

struct Mode {
  const char* name;
  bool ecm;
  bool mr;
};

// One call over a fresh modem pair; its line time, or -1 on failure.
double CallSeconds(const std::string& fax_file, const Mode& mode, const std::string& folder,
                   std::string* coding) {
  telquin::test::ModemPair pair;
  lines::Class1Settings answering{pair.path(0), "answerer", "", mode.ecm, mode.mr, true, 1};
  lines::Class1Line answerer(answering);
  std::thread answer([&] {
    for (int waited = 0; waited < 60; ++waited)
      if (answerer.WaitForCall(500)) {
        lines::ReceiveOnLine(answerer, {folder + "/rx.tif", "BENCH RX", {}, -1});
        return;
      }
  });
  lines::Class1Settings sending{pair.path(1), "sender", "", mode.ecm, mode.mr, false, 1};
  lines::Class1Line sender(sending);
  lines::SendReport report = lines::SendOnLine(sender, {"5550100", fax_file, "BENCH", {}});
  answer.join();
  if (!report.outcome.success || report.outcome.speed != 14400) {
    fprintf(stderr, "%s call failed or slow: %s (%d bit/s)\n", mode.name,
            report.outcome.status.c_str(), report.outcome.speed);
    return -1;
  }
  *coding = report.details.compression;
  return report.details.line_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only_page = argc > 1 ? argv[1] : "";
  const std::string only_mode = argc > 2 ? argv[2] : "";
  std::string folder =
      (std::filesystem::temp_directory_path() / "telquin-line-time-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr)
    return 1;
  struct PageKind {
    const char* name;
    std::string one, three;
  };
  std::vector<PageKind> kinds = {{"invoice", folder + "/invoice1.fmf", folder + "/invoice3.fmf"},
                                 {"dense-text", folder + "/text1.fmf", folder + "/text3.fmf"}};
  telquin::fax::WriteFaxFile(kinds[0].one, {InvoicePage()});
  telquin::fax::WriteFaxFile(kinds[0].three, {InvoicePage(), InvoicePage(), InvoicePage()});
  telquin::bench::WriteTextPageFile(folder + "/text1.tif", 1);
  telquin::bench::WriteTextPageFile(folder + "/text3.tif", 3);
  telquin::fax::ImportPageFile(kinds[1].one, folder + "/text1.tif");
  telquin::fax::ImportPageFile(kinds[1].three, folder + "/text3.tif");

  const Mode modes[] = {{"MH", false, false}, {"MR", false, true}, {"MMR+ECM", true, true}};
  printf("page        tiffcp bytes g3 / g3:2d / g4   mode      coding  s/page  floor s  x floor\n");
  for (const PageKind& kind : kinds) {
    if (!only_page.empty() && only_page != kind.name)
      continue;
    const long g3 = TiffcpBytes(kind.one, "g3", folder);
    const long g3_2d = TiffcpBytes(kind.one, "g3:2d", folder);
    const long g4 = TiffcpBytes(kind.one, "g4", folder);
    double mh_per_page = 0;
    for (const Mode& mode : modes) {
      if (!only_mode.empty() && only_mode != mode.name)
        continue;
      std::string coding;
      const double one = CallSeconds(kind.one, mode, folder, &coding);
      const double three = CallSeconds(kind.three, mode, folder, &coding);
      if (one < 0 || three < 0)
        continue;
      const double per_page = (three - one) / 2;
      if (!mode.ecm && !mode.mr)
        mh_per_page = per_page;
      const long bytes = mode.ecm ? g4 : (mode.mr ? g3_2d : g3);
      const double floor = static_cast<double>(bytes) / kBytesPerSecond;
      printf("%-11s %8ld / %7ld / %7ld   %-9s %-6s %7.2f %8.2f %8.2f", kind.name, g3, g3_2d, g4,
             mode.name, coding.c_str(), per_page, floor, floor > 0 ? per_page / floor : 0);
      if (mode.ecm && mh_per_page > 0)
        printf("   %.2fx of MH", per_page / mh_per_page);
      printf("\n");
      fflush(stdout);
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
