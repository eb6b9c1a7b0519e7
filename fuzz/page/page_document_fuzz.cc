// A job's document and its overlay's layout file, from outside: the input up
// to its first NUL byte is the layout file, the rest the document. Each input
// is converted page by page (GetNextLine, SetOverlay, SavePage) on a small
// form, as SaveFax does it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_control.h"
#include "ini.h"
#include "page.h"

namespace {

class QuietReporter : public telquin::PageReporter {
 public:
  void WriteMessage(const std::string&, bool) override {}
};

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct Scratch {
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "telquin-page-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    dir = pattern;
    // A small form keeps each page cheap.
    auto form = telquin::CreateImageControl();
    form->CreateBitmap(240, 320, 1);
    form->Invert();
    form->SetCompression(telquin::kCompressionCcittG4);
    form->SaveAs(dir + "/FORM.FXO");
    telquin::WriteIni(dir + "/JOB.FXI", "Info", "OverlayName", "FORM.FXO");
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static auto imcForm = telquin::CreateImageControl();
  static auto imcText = telquin::CreateImageControl();
  static auto imcMain = telquin::CreateImageControl();
  static telquin::PageControls controls(*imcForm, *imcText, *imcMain);
  QuietReporter reporter;

  size_t split = 0;
  while (split < size && data[split] != 0)
    ++split;
  Write(scratch.dir + "/FORM.FOI", data, split);
  const size_t rest = split < size ? split + 1 : size;
  Write(scratch.dir + "/JOB.TXT", data + rest, size - rest);

  telquin::PageJob job;
  job.run_directory = scratch.dir;
  job.job_file = scratch.dir + "/JOB.FXI";
  job.page_file = scratch.dir + "/JOB.TIF";
  job.layout = {".25", ".5", "9.5", "6", "Lucida Console"};
  job.wide_cpi = "16";
  try {
    telquin::SetOverlay(job, "OverlayName", reporter);
    telquin::TextDocument document(scratch.dir + "/JOB.TXT");
    std::vector<std::string> rows(1);
    int16_t row_count = 0;
    bool form_feed = false, end_of_file = false;
    do {
      std::string line = telquin::GetNextLine(document, form_feed, end_of_file, reporter);
      if (row_count == INT16_MAX)
        break;
      ++row_count;
      if (rows.size() <= static_cast<size_t>(row_count))
        rows.resize(static_cast<size_t>(row_count) + 1);
      rows[row_count] = std::move(line);
      if (form_feed)
        telquin::SavePage(job, controls, reporter, rows, row_count);
    } while (!end_of_file);
    if (row_count > 0)
      telquin::SavePage(job, controls, reporter, rows, row_count);
  } catch (const telquin::AppError&) {
    // Failures are the routines' own business; only crashes count here.
  }
  return 0;
}
