/*
 * Builds a test page of numbered ruler rows, laid over a form or a blank sheet, and either prints
 * it or queues it as a fax. For printing, the settings are saved and reloaded, CreateTestFile
 * leaves the finished page in imcMain_, and PrintImageBestFit scales it to the paper;
 * QtImagePrinter draws it between StartDoc and EndDoc. For faxing nothing is drawn: the text and a
 * job file go into the run directory for the server. Both ways take their rows from BuildTestText,
 * and the print and fax handlers send an AppError to the error box with the step reached. The two
 * desktop dialogs sit behind replaceable functions.
 */
#include "test_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "ini.h"
#include "job_file.h"
#include "panel_dialogs.h"
#include "panel_text.h"
#include "run_directory.h"
#include "settings.h"

namespace telquin {
namespace {

// Both pieces must be ten characters long, because BuildTestText extends its lines in steps of ten
// columns.
constexpr char kRuler[] = "123456789|";
constexpr char kMarks[] = "----------";

std::string S(const QString& text) {
  return text.toStdString();
}

// Round half to even, as every conversion to a whole number here does.
long RoundEven(double value) {
  // std::lrint follows the current floating-point rounding mode, whose default gives 2.5 -> 2 and
  // 3.5 -> 4. Changing that mode would shift the page placement worked out below.
  return std::lrint(value);
}

// A number as the run time writes it ("58", "58.5").
std::string NumberText(double value) {
  char text[64];
  // %.15g drops trailing zeros, so 58.0 becomes "58". BuildTestText relies on this, as it takes
  // the length of the text as the width of its row numbers.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Follows symbolic links and is false for folders, for missing paths and for paths stat cannot
// reach.
bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Creates or empties the file and writes all bytes, or throws. The file is not replaced in one
// step, so a reader can meet it half written; cmdFax_Click therefore writes the job that announces
// it afterwards.
void WriteWholeFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is copied at once, because the calls that build the message may change it.
    const int error = errno;
    throw AppError(
        error == ENOENT ? kPathNotFound : kPathFileAccessError,
        std::string(ClassicErrorText(error == ENOENT ? kPathNotFound : kPathFileAccessError)) +
            ": cannot create '" + path + "': " + std::strerror(error));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    // write may take fewer bytes than asked, so the loop goes on from done. A result of 0 sets no
    // errno; it is treated as an I/O error, which also keeps the loop from spinning forever.
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      close(fd);
      throw AppError(kPathFileAccessError, "Path/File access error: cannot write '" + path +
                                               "': " + std::strerror(error));
    }
    done += static_cast<size_t>(written);
  }
  // Some file systems report a failed write only at close, so its result counts as part of
  // writing.
  if (close(fd) != 0)
    throw AppError(kPathFileAccessError,
                   "Path/File access error: cannot write '" + path + "': " + std::strerror(errno));
}

// The panel writes no log: page failures go to the detailed error box.
class PanelPageReporter : public PageReporter {
 public:
  explicit PanelPageReporter(TestForm::ErrorBox error_box) : error_box_(std::move(error_box)) {}
  void WriteMessage(const std::string&, bool) override {}
  void ReportFailure(const std::string& procedure, const std::string& progress,
                     const AppError& error) override {
    error_box_(procedure, progress, error);
  }

 private:
  TestForm::ErrorBox error_box_;
};

bool DesktopPrinter(QPrinter& printer, QWidget* parent, bool select_printer) {
  // Without a selection the QPrinter stays as constructed, on the default printer. False means
  // that the user cancelled, which StartDoc turns into kPrintCancelled.
  if (!select_printer)
    return true;
  QPrintDialog dialog(&printer, parent);
  return dialog.exec() == QDialog::Accepted;
}

QString DesktopOverlay(QWidget* parent, const QString& start_file, const QString& start_folder,
                       const QString& filter) {
  QFileDialog dialog(parent, QString(), start_folder, filter);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (!start_file.isEmpty())
    dialog.selectFile(start_file);
  // Cancelling returns start_file, so a caller may store the result without asking whether a file
  // was picked.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return start_file;
  return dialog.selectedFiles().first();
}

PrinterChooser& Chooser() {
  // Built at the first call and shared by every QtImagePrinter. The reference lets
  // SetPrinterChooser exchange the function in place.
  static PrinterChooser chooser = DesktopPrinter;
  return chooser;
}

OverlayPicker& Picker() {
  static OverlayPicker picker = DesktopOverlay;
  return picker;
}

}  // namespace

// Returns the function used until now, so that a caller can put it back later. An empty chooser
// restores the desktop dialog, which keeps the stored function callable in StartDoc.
PrinterChooser SetPrinterChooser(PrinterChooser chooser) {
  PrinterChooser old = std::move(Chooser());
  Chooser() = chooser ? std::move(chooser) : PrinterChooser(DesktopPrinter);
  return old;
}

OverlayPicker SetOverlayPicker(OverlayPicker picker) {
  OverlayPicker old = std::move(Picker());
  Picker() = picker ? std::move(picker) : OverlayPicker(DesktopOverlay);
  return old;
}

// Splits a path: part 2 is the name after the last slash, part 3 the folder with its closing
// slash, and other values give "". For "/srv/fax/a1.FXO" these are "a1.FXO" and "/srv/fax/"; a
// path without a slash has the folder "".
std::string FilePart(const std::string& path, int part) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (part == 2)
    return name;
  if (part != 3)
    return "";
  // A path that is empty or ends in a slash is all folder. The early return is also needed because
  // searching for an empty name would match at the same place without end.
  if (name.empty())
    return path;
  std::string folder;
  size_t start = 0;
  for (size_t found; (found = path.find(name, start)) != std::string::npos;
       start = found + name.size())
    folder += path.substr(start, found - start);
  return folder + path.substr(start);
}

// Makes the lines of the test page, with row r at index r - 1 and the unused entries left empty.
// Each line is exactly cols characters long, so the printed columns can be counted. Throws when
// the rows exceed the buffer or the row numbers leave no room. Both PrintImageBestFit's page and
// the fax text start from this result.
std::vector<std::string> BuildTestText(const std::string& rows_text, const std::string& cols_text) {
  int cols = RoundToInteger16(LeadingNumber(cols_text));
  if (cols < 4)
    cols = 4;
  const double rows_value = LeadingNumber(rows_text);
  const int digits = static_cast<int>(NumberText(rows_value).size());

  std::string ruler = kRuler;
  std::string marks = kMarks;
  // Writes each tens number so that its first digit stands in the column it names. For c = 10,
  // nine dashes and "10" make 11 characters, and ten more dashes follow; for c = 20 the text is
  // cut to 19 before "20" is added. Keeping c + 2 characters leaves room for three-digit numbers
  // such as 100. Both lines end up longer than cols and are trimmed after the loop.
  for (int c = 10; c <= cols; c += 10) {
    ruler += kRuler;
    marks = marks.substr(0, static_cast<size_t>(c - 1)) + std::to_string(c);
    marks = marks.substr(0, static_cast<size_t>(c + 2)) + kMarks;
  }
  ruler.resize(std::min(ruler.size(), static_cast<size_t>(cols)));
  marks.resize(std::min(marks.size(), static_cast<size_t>(cols)));

  const int rows = RoundToInteger16(rows_value);
  if (rows > kTestTextRows)
    throw AppError(kSubscriptOutOfRange, "Subscript out of range: " + std::to_string(rows) +
                                             " rows do not fit the test text of rows 0 to " +
                                             std::to_string(kTestTextRows - 1));
  // What is left of a line after the number and one space: 80 columns and 58 rows give 80 - 2 - 1
  // = 77. The check has to precede the cast to size_t below, where a negative value would become
  // huge. With no rows there is no label to fit, so it does not apply.
  const int tail = cols - digits - 1;
  if (rows >= 1 && tail < 0)
    throw AppError(kInvalidProcedureCall,
                   "Invalid procedure call or argument: " + std::to_string(cols) +
                       " columns leave no room for " + "row numbers of " + std::to_string(digits) +
                       " digits");
  std::vector<std::string> buffer(kTestTextRows);
  for (int r = 1; r <= rows; ++r) {
    // The row number with leading zeros, as wide as the number of rows.
    std::string label = std::to_string(r);
    if (static_cast<int>(label.size()) < digits)
      label.insert(0, static_cast<size_t>(digits) - label.size(), '0');
    label += ' ';
    // Every tenth row shows the column numbers, the others the plain ruler.
    const std::string& source = r % 10 == 0 ? marks : ruler;
    const size_t take = std::min(source.size(), static_cast<size_t>(tail));
    // Takes the end of the ruler, not its start, so that the label covers the first columns and
    // the rest stays in place. With 20 columns and 58 rows, row 1 is "01 " plus the last 17
    // characters, "01 456789|123456789|", and the first "|" is still in column 10.
    buffer[static_cast<size_t>(r - 1)] = label + source.substr(source.size() - take);
  }
  return buffer;
}

// --- The printer --------------------------------------------------------------

class QtImagePrinter::Job : public PrinterContext {
 public:
  // Must be declared before painter: members are destroyed in reverse order, and a QPainter has to
  // be gone before the device it paints on.
  QPrinter printer{QPrinter::HighResolution};
  QPainter painter;
  // The box starts at 0, 0 and is measured in the printer's own dots, the unit in which PrintImage
  // later takes its target.
  ClipBox GetClipBox() const override { return {0, 0, printer.width(), printer.height()}; }
};

QtImagePrinter::QtImagePrinter(QWidget* parent) : parent_(parent) {}

QtImagePrinter::~QtImagePrinter() {
  if (job_ != nullptr && job_->painter.isActive())
    job_->painter.end();
}

// Begins a new job and first ends one that an earlier error left open. On return job_ holds an
// active painter; on cancel or failure job_ is empty again, so the other methods refuse to work.
void QtImagePrinter::StartDoc(bool select_printer) {
  if (job_ != nullptr && job_->painter.isActive())
    job_->painter.end();
  job_ = std::make_unique<Job>();
  job_->printer.setDocName("Telquin");
  if (!Chooser()(job_->printer, parent_, select_printer)) {
    job_.reset();
    throw AppError(kPrintCancelled, "Cancel was selected.");
  }
  if (!job_->painter.begin(&job_->printer)) {
    // The message reads the printer's names, so it must be put together before job_ is reset.
    const std::string where = job_->printer.outputFileName().isEmpty()
                                  ? "printer '" + S(job_->printer.printerName()) + "'"
                                  : "file '" + S(job_->printer.outputFileName()) + "'";
    job_.reset();
    throw AppError(kImageNoPrinter, "cannot start printing on " + where);
  }
}

PrinterContext& QtImagePrinter::Context() {
  if (job_ == nullptr)
    throw AppError(kImageNoPrinter, "no print job has been started");
  return *job_;
}

// Copies the snapshot into a QImage and draws it scaled to the target rectangle. It can be called
// only between StartDoc and EndDoc.
void QtImagePrinter::PrintImage(const ImageSnapshot& image, const ClipBox& target) {
  if (job_ == nullptr || !job_->painter.isActive())
    throw AppError(kImageNoPrinter, "no print job has been started");
  QImage picture(image.Width(), image.Height(), QImage::Format_RGB32);
  // A QImage is null when its memory could not be had or a side is not positive; scanLine must not
  // be used on it.
  if (picture.isNull())
    throw AppError(7, "Out of memory: an image of " + std::to_string(image.Width()) + " x " +
                          std::to_string(image.Height()) + " dots for the printer");
  // Format_RGB32 keeps each dot in one 32-bit word, so ReadRow can fill a picture line directly.
  for (int y = 0; y < image.Height(); ++y)
    image.ReadRow(y, reinterpret_cast<uint32_t*>(picture.scanLine(y)));
  job_->painter.drawImage(
      QRect(target.left, target.top, target.right - target.left, target.bottom - target.top),
      picture);
}

void QtImagePrinter::EndDoc() {
  if (job_ == nullptr)
    throw AppError(kImageNoPrinter, "no print job has been started");
  // The result is kept while the job is dropped, so that even a failed end leaves no job behind
  // and the next StartDoc begins afresh.
  const bool ended = job_->painter.end();
  job_.reset();
  if (!ended)
    throw AppError(kImageNoPrinter, "the print job could not be finished");
}

// --- The test form ---------------------------------------------------------------

TestForm::TestForm(QWidget* window, TestFormFields fields, std::function<void()> save_settings,
                   ErrorBox error_box)
    : QObject(window),
      window_(window),
      fields_(fields),
      save_settings_(std::move(save_settings)),
      error_box_(std::move(error_box)),
      imcForm_(CreateImageControl()),
      imcText_(CreateImageControl()),
      imcMain_(CreateImageControl()) {
  controls_ = std::make_unique<PageControls>(*imcForm_, *imcText_, *imcMain_);
  reporter_ = std::make_unique<PanelPageReporter>(error_box_);
  // Only imcMain_ gets a printer, as it is the one image that is printed; the other two serve to
  // build the page.
  imcMain_->SetPrinter(std::make_shared<QtImagePrinter>(window));
}

TestForm::~TestForm() = default;

// Wraps BuildTestText for both buttons: a failure is shown here, so a caller that gets false just
// stops and shows nothing more.
bool TestForm::CreateText(std::vector<std::string>& buffer) {
  try {
    buffer = BuildTestText(S(fields_.txtRows->text()), S(fields_.txtCols->text()));
    return true;
  } catch (const AppError& error) {
    error_box_("CreateText", "", error);
  } catch (const std::bad_alloc&) {
    error_box_("CreateText", "", AppError(7, "Out of memory"));
  }
  return false;
}

// Composes the page in three stages: the form or a blank sheet goes into imcForm_, the row and
// column counts are checked, then the text is added and the result lands in imcMain_. The layout
// values start from the fields and may be replaced by the overlay's layout file. cmdPrint_Click
// prints only when this returns true.
bool TestForm::CreateTestFile() {
  bool result = false;
  bool overlay_failed = false;
  std::string progress;
  try {
    std::string left = S(fields_.txtLeft->text()), top = S(fields_.txtTop->text());
    std::string cpi = S(fields_.txtCPI->text()), lpi = S(fields_.txtLPI->text());
    std::string font = S(fields_.txtFont->text());
    const std::string wide_cpi = S(fields_.txtWideCPI->text());
    // "Wide" is a word in place of a number and stands for the value of the wide field.
    if (cpi == "Wide")
      cpi = wide_cpi;
    bool layout_gave_cpi = false;

    const std::string overlay = S(fields_.txtOverlay->text());
    if (!overlay.empty()) {
      progress = "Load the overlay '" + overlay + "'";
      try {
        imcForm_->SetPicture(overlay);
        result = true;
      } catch (const AppError&) {
        // Kept quiet here because a message box tells the user below. result stays false, yet the
        // counts are still checked, so one click can show both mistakes.
        overlay_failed = true;
      }
      if (result) {
        try {
          const std::string layout_file = LayoutFilePath(overlay);
          if (IsFile(layout_file)) {
            progress = "Read the overlay ini file '" + layout_file + "'";
            // Each read passes the present value as its default, so a key missing from the layout
            // file leaves the field's value in force.
            left = ReadIni(layout_file, kJobSection, job_key::kLeft, left);
            top = ReadIni(layout_file, kJobSection, job_key::kTop, top);
            bool found = false;
            cpi = ReadIni(layout_file, kJobSection, job_key::kCpi, cpi, &found);
            layout_gave_cpi = found;
            // The layout file may say "Wide" too; here the number comes from the settings, which
            // cmdPrint_Click has just saved and reloaded.
            if (cpi == "Wide")
              cpi = Settings().wide_cpi;
            lpi = ReadIni(layout_file, kJobSection, job_key::kLpi, lpi);
            font = ReadIni(layout_file, kJobSection, job_key::kFont, font);
          }
          progress = "Fix the overlay '" + overlay + "'";
          FixImage(*imcForm_, *reporter_);
        } catch (const AppError& error) {
          // A failure here is shown but leaves result true: the overlay itself was loaded, so the
          // page goes on with the values read so far.
          error_box_("CreateTestFile", progress, error);
        }
      }
    } else {
      progress = "Make a blank page";
      // imcText_ serves as a work area for the sheet, which is then handed to imcForm_. Both
      // branches thus leave the background in imcForm_, where the pitch choice below looks at its
      // shape.
      imcText_->SetPicture("");
      imcText_->CreateBitmap(kBlankPageWidth, kBlankPageHeight, 1);
      imcText_->Invert();
      imcForm_->SetPicture("");
      imcForm_->SethImage(imcText_->hImage());
      result = true;
    }

    if (overlay_failed)
      ShowMessage(window_, {"Invalid File!", "You must enter a valid overlay file!",
                            QMessageBox::Critical, QMessageBox::Ok});

    const double cols_value = LeadingNumber(S(fields_.txtCols->text()));
    const double rows_value = LeadingNumber(S(fields_.txtRows->text()));
    // Tested on the unrounded numbers: 0.5 and 999.5 are refused, 1 and 999 accepted.
    if (cols_value < 1 || cols_value > 999 || rows_value < 1 || rows_value > 999) {
      ShowMessage(window_, {"Invalid Rows and Colums!", "You must enter valid rows and columes!",
                            QMessageBox::Critical, QMessageBox::Ok});
      result = false;
    }

    if (result) {
      progress = "Create the test text";
      std::vector<std::string> buffer;
      if (!CreateText(buffer))
        return false;
      // The wide pitch begins at 81 columns: 80 take cpi, while 132 on an upright form take
      // wide_cpi.
      std::string pitch = cols_value >= 81 ? wide_cpi : cpi;
      // A landscape form keeps the 80-column pitch unless its layout file
      // chose one.
      if (!layout_gave_cpi && imcForm_->ImageHeight() < imcForm_->ImageWidth())
        pitch = cpi;
      progress = "Add the test text";
      // Emptied first so that the check after AddText cannot take the page of an earlier click for
      // a new one.
      imcMain_->SethImage(nullptr);
      AddText(*controls_, *reporter_, buffer, RoundToInteger16(rows_value), font, lpi, pitch, left,
              top);
      // A page whose text could not be drawn is not printed (AddText has
      // shown why).
      if (!imcMain_->hImage())
        return false;
      // A page wider than tall is turned before printing; a square one stays as it is.
      if (imcMain_->ImageHeight() < imcMain_->ImageWidth()) {
        progress = "Turn the page";
        imcMain_->Rotate(9000, 0);
      }
    }
  } catch (const AppError& error) {
    error_box_("CreateTestFile", progress, error);
  } catch (const std::bad_alloc&) {
    error_box_("CreateTestFile", progress, AppError(7, "Out of memory"));
  }
  return result;
}

// Prints imcMain_ as large as the printable area allows, centred and with its proportions kept.
// The job is started first, because the area is known only once the printer has been chosen.
void TestForm::PrintImageBestFit() {
  std::string progress;
  bool hourglass = false;
  try {
    ImageControl& main = *imcMain_;
    progress = "Start the print job";
    main.PrintStart(true);
    const ClipBox box = main.PrnHdc().GetClipBox();

    progress = "Fit the page to the printable area";
    // Sizes are compared in 1440ths of an inch, not in dots, because a fax image can have
    // different resolutions across and down and would otherwise be distorted. At 300 dots per
    // inch, 2550 x 3300 dots give 12240 x 15840. An image without a resolution counts as 300.
    const double xr = main.ImageXRes() != 0 ? main.ImageXRes() : 300;
    const double yr = main.ImageYRes() != 0 ? main.ImageYRes() : 300;
    const double wt = RoundEven(main.ImageWidth() * 1440.0 / xr);
    const double ht = RoundEven(main.ImageHeight() * 1440.0 / yr);
    // Both sizes are divisors below, so an empty page has to stop here.
    if (wt <= 0 || ht <= 0)
      throw AppError(kDivisionByZero, "Division by zero: the page to print has no size (" +
                                          std::to_string(main.ImageWidth()) + " x " +
                                          std::to_string(main.ImageHeight()) + " dots)");
    const double area_width = box.right - box.left;
    const double area_height = std::abs(box.bottom - box.top);
    const double cx = RoundEven(area_width / 2), cy = RoundEven(area_height / 2);
    const double sx = area_width / wt, sy = area_height / ht;
    // The smaller scale makes both sides fit. For 12240 x 15840 on an area of 4800 x 6400, sx is
    // about 0.392 and sy 0.404; sx wins, so w = 4800 and h = 6212. Around the centre 2400, 3200
    // this gives left 0, top 94, right 4800 and bottom 6306.
    const double s = sx <= sy ? sx : sy;
    const double w = RoundEven(wt * s), h = RoundEven(ht * s);
    main.SetDstLeft(RoundEven(cx - w / 2));
    main.SetDstTop(RoundEven(cy - h / 2));
    main.SetDstRight(RoundEven(w / 2 + cx));
    main.SetDstBottom(RoundEven(h / 2 + cy));

    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Qt stacks override cursors, so one may be taken off only after one was put on; the flag
    // tells the handler whether an error came before or after that.
    hourglass = true;
    progress = "Print the page";
    main.PrintImage();
    progress = "End the print job";
    main.PrintEndDoc();
    QApplication::restoreOverrideCursor();
  } catch (const AppError& error) {
    if (hourglass)
      QApplication::restoreOverrideCursor();
    // Cancelling the printer dialog is the user's choice, not a failure.
    if (error.number() != kPrintCancelled)
      error_box_("PrintImageBestFit", progress, error);
  }
}

void TestForm::cmdPrint_Click() {
  try {
    // The fields are stored and read back first, so that Settings() agrees with the window when
    // CreateTestFile uses it.
    save_settings_();
    LoadSettings();
    if (CreateTestFile())
      PrintImageBestFit();
  } catch (const AppError& error) {
    error_box_("cmdPrint_Click", "", error);
  }
}

// Queues the test fax by leaving a text file and a job file in the run directory. The overlay and
// the phone number are checked before anything is deleted or written, so a refused click leaves
// earlier test files alone.
void TestForm::cmdFax_Click() {
  std::string progress;
  try {
    progress = "Save the settings";
    save_settings_();
    LoadSettings();
    const std::string run_directory = Settings().run_directory;
    const std::string overlay = S(fields_.txtOverlay->text());
    if (!overlay.empty()) {
      const std::string folder = FilePart(overlay, 3);
      // The job carries only the overlay's name, so the file has to be in the run directory
      // itself. The texts are compared as they stand: with "/srv/fax" only the folder "/srv/fax/"
      // passes, not a subfolder or another spelling of the path.
      if (folder != run_directory + "/") {
        ShowMessage(window_, {"Invalid Fax #!",
                              QString::fromStdString("The path of the file , '" + folder +
                                                     "' does not match the run directory: '" +
                                                     run_directory + "/'"),
                              QMessageBox::Critical, QMessageBox::Ok});
        return;
      }
    }
    if (fields_.txtPhoneNumber->text().isEmpty()) {
      ShowMessage(window_, {"Invalid Fax #!", "You must enter a phone number!",
                            QMessageBox::Critical, QMessageBox::Ok});
      return;
    }
    // Without a run directory the files would land in the root folder.
    if (run_directory.empty())
      throw AppError(kPathNotFound, "Path not found: the run directory is not set");

    const std::string base = run_directory + "/" + kTestJobName;
    progress = "Delete the old test files '" + base + ".*'";
    // The results are ignored, since most of these files need not exist.
    for (const char* extension : {".FMF", ".TIF", ".FAX", ".TXT", ".FXI"})
      unlink((base + extension).c_str());

    std::vector<std::string> buffer;
    if (!CreateText(buffer))
      return;

    progress = "Write the test text '" + base + ".TXT'";
    const int rows = RoundToInteger16(LeadingNumber(S(fields_.txtRows->text())));
    // Stricter than BuildTestText, which accepts rows equal to kTestTextRows: the loop below also
    // reads the entry after the last row.
    if (rows >= kTestTextRows)
      throw AppError(kSubscriptOutOfRange, "Subscript out of range: row " + std::to_string(rows) +
                                               " of the test text (rows 0 to " +
                                               std::to_string(kTestTextRows - 1) + ")");
    std::string text;
    // Runs up to and including rows, so the text ends with an empty line: 58 rows fill entries 0
    // to 57, and entry 58 adds a bare CR LF.
    for (int r = 0; r <= rows; ++r)
      text += buffer[static_cast<size_t>(r)] + "\r\n";
    WriteWholeFile(base + ".TXT", text);

    // Job last, whole and in one replacement: the server never sees a
    // half-written job, and may take it on as soon as it lands.
    const std::string job_name = std::string(kTestJobName) + ".FXI";
    progress = "Write the test job '" + base + ".FXI'";
    // Without an overlay, FilePart returns "" and the job names none.
    UpdateJobFile(run_directory, job_name,
                  {{job_key::kToFaxNo, S(fields_.txtPhoneNumber->text())},
                   {job_key::kPriority, "10"},
                   {"Overlayname", FilePart(overlay, 2)},
                   {job_key::kJob, job_state::kSave}});
  } catch (const AppError& error) {
    error_box_("cmdFax_Click", progress, error);
  } catch (const std::bad_alloc&) {
    error_box_("cmdFax_Click", progress, AppError(7, "Out of memory"));
  }
}

void TestForm::cmdOverlay_Click() {
  const QString overlay = fields_.txtOverlay->text();
  QString start_file, start_folder;
  // An existing overlay is preselected in the dialog; otherwise the dialog opens in the run
  // directory of the settings last loaded.
  if (!overlay.isEmpty() && IsFile(S(overlay)))
    start_file = overlay;
  else
    start_folder = QString::fromStdString(Settings().run_directory);
  fields_.txtOverlay->setText(
      Picker()(window_, start_file, start_folder, "Fax Overlay Files (*.FXO)"));
}

}  // namespace telquin
