#pragma once
// Fax pages from plain text: the document read line by line (GetNextLine),
// one page's lines drawn over a form image (AddText), the form chosen and
// brought to two colours and 200 dpi (SetOverlay, FixImage), and each page
// saved into the job's page file as a CCITT Group 4 TIFF page (SavePage).
// Shared by the server and the panel's test page; neither the log nor the
// settings are reached from here: the caller hands in a PageReporter and
// the values it has read.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.h"
#include "image_control.h"

namespace telquin {

// Every conversion from inches, pitches and line spacing to dots uses it.
inline constexpr int kPageResolution = 200;
// The blank page: 8.5 x 11 inches.
inline constexpr int kBlankPageWidth = 1700;
inline constexpr int kBlankPageHeight = 2200;

// Where the page routines send their entries and failures.
class PageReporter {
 public:
  virtual ~PageReporter() = default;
  // One entry; `detail` entries are for detailed logging only. May throw
  // AppError (a log that cannot be written), which the calling routine then
  // treats as its own failure.
  virtual void WriteMessage(const std::string& text, bool detail) = 0;
  // A routine's failure. By default one always entry in the report format
  // (see ErrorReportText).
  virtual void ReportFailure(const std::string& procedure, const std::string& progress,
                             const AppError& error);
};

// "[progress CR LF]An error has occured in <procedure> CR LF Error # n - description".
std::string ErrorReportText(const std::string& progress, const std::string& procedure,
                            const AppError& error);

// The three image controls of a program's window. The form is loaded through
// LoadForm, which takes a file loaded before and unchanged since from memory
// instead of decoding it again for every page.
class PageControls {
 public:
  PageControls(ImageControl& form, ImageControl& text, ImageControl& main)
      : imcForm(form), imcText(text), imcMain(main) {}

  ImageControl& imcForm;
  ImageControl& imcText;
  ImageControl& imcMain;

  // imcForm's Picture := the file `name` of the run directory ("" empties
  // it), opened as every file a job names is.
  void LoadForm(const std::string& run_directory, const std::string& name);
  // Drops the remembered form (after a job, so its memory goes too).
  void ForgetForm() { form_ = {}; }

  // The blank page as AddText makes it, kept after its first use: every
  // page without a form starts from the same white image.
  ImageHandle& blank_page() { return blank_page_; }

 private:
  struct LoadedForm {
    std::string path;
    std::string picture;  // the name the control was given
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    ImageHandle image;
  };
  LoadedForm form_;
  ImageHandle blank_page_;
};

// An open document, read byte by byte.
class TextDocument {
 public:
  // Opens for reading; a missing file fails with 53, one that cannot be read
  // with 70 or 75, naming the path.
  explicit TextDocument(const std::string& path);
  // Takes over a descriptor already opened for reading (a plain file).
  TextDocument(int fd, const std::string& path);
  ~TextDocument();
  TextDocument(const TextDocument&) = delete;
  TextDocument& operator=(const TextDocument&) = delete;

  const std::string& path() const { return path_; }
  int64_t length() const { return length_; }
  int64_t position() const { return position_; }
  // The next byte. Reading at the end fails with 62 (Input past end of file).
  unsigned char ReadByte();

 private:
  void Fill();
  void Adopt(int fd);

  std::string path_;
  int fd_ = -1;
  int64_t length_ = 0;
  int64_t position_ = 0;
  std::vector<unsigned char> buffer_;
  size_t buffered_ = 0;
  size_t next_ = 0;
};

// The next line of the document: ends at a line feed, a form feed or the end
// of the file; characters 0 to 13 are dropped. form_feed and end_of_file
// start False. Failures are reported and passed on.
std::string GetNextLine(TextDocument& document, bool& form_feed, bool& end_of_file,
                        PageReporter& reporter);

// Draws rows 0 to last_row of `rows` (rows past its end are empty) over the
// form in imcForm (a blank page when it holds no picture) and leaves the page
// in imcMain. Failures are reported, not passed on.
void AddText(PageControls& controls, PageReporter& reporter, const std::vector<std::string>& rows,
             int16_t last_row, const std::string& font, const std::string& lpi,
             const std::string& cpi, const std::string& left, const std::string& top);

// Brings the form in imcForm to two colours and about 200 dpi. Failures are
// reported, not passed on.
void FixImage(ImageControl& imcForm, PageReporter& reporter);

// Layout values as text, as the settings, job files and layout files hold them.
struct PageLayout {
  std::string left;  // inches
  std::string top;   // inches
  std::string cpi;
  std::string lpi;
  std::string font;
};

// The conversion of one job, as far as its pages are concerned.
struct PageJob {
  std::string run_directory;
  std::string job_file;   // its section Info names the forms
  std::string page_file;  // the TIFF the pages go to
  PageLayout layout;
  std::string wide_cpi;  // what a CPI of "Wide" stands for
  // The current form: its full path and its name in the run directory, ""
  // for a blank page.
  std::string overlay_path;
  std::string overlay_name;
  std::string overlay_key;  // the job-file key that named it
  bool cover_sheet = false;
  int16_t pages_saved = 0;
};

// Sets the form from the job-file key `ini_name` (CoverSheet or
// OverlayName) and applies its layout file. True when the key names a file.
// Failures are reported, not passed on.
bool SetOverlay(PageJob& job, const std::string& ini_name, PageReporter& reporter);

// Builds page rows 0..line_count on the current form, appends it to the page
// file and sets line_count to 0. Failures are reported and passed on.
void SavePage(PageJob& job, PageControls& controls, PageReporter& reporter,
              const std::vector<std::string>& rows, int16_t& line_count);

// The layout file of a form image: its name up to the last "." + "FOI"
// ("FORM1.FXO" -> "FORM1.FOI"), or the name + ".FOI" when it has no dot.
std::string LayoutFilePath(const std::string& overlay_path);

// The numbers of layout values.
namespace layout_number {
// Leading blanks skipped, then digits with an optional decimal point; the
// rest is ignored; no number gives 0.
double Leading(std::string_view text);
// A whole decimal number (blanks around it, a sign, an exponent allowed);
// anything else fails with 13 (Type mismatch) naming `what` and the text.
double Decimal(std::string_view text, const std::string& what);
// Rounded half to even; outside the 16-bit (32-bit) range fails with 6.
int16_t ToInteger(double value, const std::string& what);
int32_t ToLong(double value, const std::string& what);
// numerator / denominator; a zero denominator fails with 11.
double Divide(double numerator, double denominator, const std::string& what);
}  // namespace layout_number

}  // namespace telquin
