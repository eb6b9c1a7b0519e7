#include "conversion.h"

#include <errno.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "image_control.h"
#include "job_file.h"
#include "page.h"
#include "pdf_conversion.h"
#include "pdf_document.h"
#include "repeated_reports.h"
#include "run_directory.h"
#include "server_log.h"
#include "settings.h"
#include "stop_request.h"

namespace telquin {
namespace {

// Page entries go to the server's message log. While a job's last
// conversion failed, the always entries of this one wait: they are left out
// when it fails the same way, written when it does not.
class ServerReporter final : public PageReporter {
 public:
  void WriteMessage(const std::string& text, bool detail) override {
    if (holding_ && !detail)
      held_.push_back(text);
    else
      telquin::WriteMessage(text, detail);
  }
  void Hold(bool hold) {
    holding_ = hold;
    held_.clear();
  }
  void WriteHeld() {
    holding_ = false;
    std::vector<std::string> held = std::move(held_);
    held_.clear();
    telquin::WriteMessages(held, false);
  }
  void DropHeld() { Hold(false); }

 private:
  bool holding_ = false;
  std::vector<std::string> held_;
};

// A stop asked for during a conversion ends it between pages; the job
// keeps "Save" and is converted again after the next start.
struct ConversionStopped {};

void StopIfAsked() {
  if (StopRequested())
    throw ConversionStopped{};
}

// Every page allocates and frees a few page-sized images (about 0.5 MB
// each). Left to its defaults the allocator maps and unmaps them, or trims
// the heap, for every page, and touching fresh pages then costs about a
// third of the conversion. The server keeps them instead: its memory stays
// at the peak of one page's images.
void KeepPageMemory() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    return true;
  }();
  (void)done;
}

class Conversion final : public DocumentConversion {
 public:
  Conversion()
      : imcForm_((KeepPageMemory(), CreateImageControl())),
        imcText_(CreateImageControl()),
        imcMain_(CreateImageControl()),
        controls_(*imcForm_, *imcText_, *imcMain_) {}

  void SaveFax() override {
    const std::string report_key = "SaveFax\n" + CurrentJob().job_file;
    reporter_.Hold(ServerReports().Repeating(report_key));
    std::string progress;
    try {
      Convert(progress);
      reporter_.WriteHeld();
      if (std::string entry = ServerReports().Cleared(report_key); !entry.empty())
        telquin::WriteMessage(entry, false);
    } catch (const ConversionStopped&) {
      try {
        reporter_.WriteHeld();
        reporter_.WriteMessage("Conversion of " + CurrentJob().job_name +
                                   " stopped: the service is stopping; it is converted again "
                                   "at the next start",
                               false);
      } catch (const AppError&) {
        // The stop goes on; the job file says what is left to do.
      }
    } catch (const AppError& error) {
      ReportFailure(report_key, ErrorReportText(progress, "SaveFax", error));
      EndJobForBadPdf(error);
    } catch (const std::bad_alloc&) {
      ReportFailure(report_key, ErrorReportText(progress, "SaveFax", AppError(7, "Out of memory")));
    }
    // The images of the last page are of no further use; a large attachment
    // or form should not stay in memory until the next job.
    imcForm_->SetPicture("");
    imcText_->SetPicture("");
    imcMain_->SetPicture("");
  }

 private:
  // A failure that repeats at every scan (a missing overlay, a full disk)
  // is reported once, then at growing intervals.
  void ReportFailure(const std::string& report_key, const std::string& report) {
    const std::string entry =
        ServerReports().Filter(report_key, "SaveFax for " + CurrentJob().job_name, report);
    if (entry == report)
      reporter_.WriteHeld();
    else
      reporter_.DropHeld();
    if (!entry.empty())
      telquin::WriteMessage(entry, false);
  }

  void Convert(std::string& progress) {
    const JobContext& context = CurrentJob();
    const CurrentSettings& settings = Settings();
    PageJob job;
    job.run_directory = settings.run_directory;
    job.job_file = context.job_file;
    job.page_file = context.page_file;
    job.wide_cpi = settings.wide_cpi;

    const std::string text_path = job.run_directory + "/" + context.job_name + ".TXT";
    // Without a text document the job's own PDF, where there is one, is it.
    const std::string pdf_name = JobPdfName(job.run_directory, context.job_name);
    const std::string document_path =
        pdf_name.empty() ? text_path : job.run_directory + "/" + pdf_name;
    reporter_.WriteMessage(
        "Converting fax " + context.job_name + " from " + document_path + " to " + job.page_file,
        false);
    LetEventsRun();
    // An old page file goes first; there may be none.
    ::unlink(job.page_file.c_str());

    // Only a name that is certainly not there counts as a missing document,
    // and a link, which may lead out of the run directory, is taken for
    // none; anything else is found, and opening it says what is wrong.
    UniqueFd document_fd;
    try {
      document_fd = OpenRunDirectoryFile(job.run_directory,
                                         pdf_name.empty() ? context.job_name + ".TXT" : pdf_name);
    } catch (const AppError& error) {
      const bool refused =
          IsRefusedName(error) && error.description().find("symbolic link") != std::string::npos;
      if (error.number() != kFileNotFound && !refused)
        throw;
      if (refused)
        reporter_.WriteMessage(error.description(), false);
      reporter_.WriteMessage("Can't Find text file '" + text_path + "'", true);
      WriteJobKeys(
          {{job_key::kStatus, "Can't find text file"}, {job_key::kJob, job_state::kError}});
      return;
    }

    progress = "Read the control ini file '" + job.job_file + "'";
    reporter_.WriteMessage(progress, true);
    PageLayout& layout = job.layout;
    layout.left = ReadJobKey(job_key::kLeft, settings.left_margin);
    layout.top = ReadJobKey(job_key::kTop, settings.top_margin);
    layout.cpi = ReadJobKey(job_key::kCpi, settings.cpi);
    if (layout.cpi == "Wide")
      layout.cpi = settings.wide_cpi;
    layout.lpi = ReadJobKey(job_key::kLpi, settings.lpi);
    layout.font = ReadJobKey(job_key::kFont, settings.font);

    job.cover_sheet = SetOverlay(job, job_key::kCoverSheet, reporter_);
    if (!job.cover_sheet)
      SetOverlay(job, job_key::kOverlayName, reporter_);

    progress = "Open '" + document_path + "'";
    reporter_.WriteMessage(progress, true);
    if (!pdf_name.empty()) {
      // The cover sheet as a page of its own; overlays are for text pages.
      if (job.cover_sheet) {
        std::vector<std::string> rows(1);
        int16_t no_lines = 0;
        SavePage(job, controls_, reporter_, rows, no_lines);
      }
      AddPdfPages(job, *imcMain_, reporter_, document_fd.get(), document_path, true, StopIfAsked);
    } else {
      TextDocument document(document_fd.release(), document_path);
      // Row 0 stays empty: the first line stands one line below the top.
      std::vector<std::string> rows(1);
      int16_t row_count = 0;
      bool form_feed = false, end_of_file = false;
      do {
        std::string line = GetNextLine(document, form_feed, end_of_file, reporter_);
        if (row_count == INT16_MAX)
          throw AppError(kOverflow, "Overflow: page " + std::to_string(job.pages_saved + 1) +
                                        " of '" + document_path + "' has more than " +
                                        std::to_string(INT16_MAX) + " lines");
        ++row_count;
        if (rows.size() <= static_cast<size_t>(row_count))
          rows.resize(static_cast<size_t>(row_count) + 1);
        rows[row_count] = std::move(line);
        if (form_feed) {
          SavePage(job, controls_, reporter_, rows, row_count);
          StopIfAsked();
        }
      } while (!end_of_file);
      if (row_count > 0)
        SavePage(job, controls_, reporter_, rows, row_count);
    }

    StopIfAsked();
    if (!ReadJobKey(job_key::kAttach).empty())
      AddAttachment(job);

    WriteJobKeys({{job_key::kJob, context.job_name == kTestJobName ? job_state::kSend : ""},
                  {job_key::kStatus, ""}});
  }

  // The attachment as the last page, as it is: no fix-up, no text.
  void AddAttachment(PageJob& job) {
    try {
      const std::string name = ReadJobKey(job_key::kAttach);
      UniqueFd fd;
      try {
        fd = OpenRunDirectoryFile(job.run_directory, name);
      } catch (const AppError& error) {
        if (!IsRefusedName(error))
          throw;
        throw RefusedKey(error, job_key::kAttach, kImageUnreadable);
      }
      if (IsPdfFile(fd.get())) {
        AddPdfPages(job, *imcMain_, reporter_, fd.get(), job.run_directory + "/" + name, false,
                    StopIfAsked);
        return;
      }
      // The control reads exactly the file checked here; its errors name
      // the file, not the descriptor.
      try {
        imcMain_->SetPicture(DescriptorPath(fd.get()));
      } catch (const AppError& error) {
        throw NamingFile(error, fd.get(), job.run_directory + "/" + name);
      }
      imcMain_->SetCompression(kCompressionCcittG4);
      imcMain_->SetAppendImage(true);
      imcMain_->SaveAs(job.page_file);
    } catch (const AppError& error) {
      reporter_.ReportFailure("AddAttachment", "", error);
      throw;
    } catch (const std::bad_alloc&) {
      const AppError error(7, "Out of memory");
      reporter_.ReportFailure("AddAttachment", "", error);
      throw error;
    }
  }

  std::unique_ptr<ImageControl> imcForm_;
  std::unique_ptr<ImageControl> imcText_;
  std::unique_ptr<ImageControl> imcMain_;
  PageControls controls_;
  ServerReporter reporter_;
};

}  // namespace

std::unique_ptr<DocumentConversion> MakeConversion() {
  return std::make_unique<Conversion>();
}

}  // namespace telquin
