/*
 * Draws a PDF into a job's page file, one page at a time, and settles whether a failed PDF ends
 * the job. The caller looks up the name, opens the file and passes in the descriptor. Each page
 * goes through the shared image control and is saved before the next one is rendered. A failure is
 * reported with the step it happened in and thrown on, and that same error later decides the job's
 * end.
 */
#include "pdf_conversion.h"

#include <errno.h>
#include <sys/stat.h>

#include <new>

#include "job_file.h"
#include "pdf_document.h"

namespace telquin {

std::string JobPdfName(const std::string& run_directory, const std::string& job_name) {
  struct stat info;
  // Only ENOENT lets the search go on: a .TXT of any kind, even a dangling link, or a lookup that
  // fails otherwise gives "".
  if (lstat((run_directory + "/" + job_name + ".TXT").c_str(), &info) == 0 || errno != ENOENT)
    return "";
  for (const char* extension : {".PDF", ".pdf"})
    if (lstat((run_directory + "/" + job_name + extension).c_str(), &info) == 0)
      return job_name + extension;
  return "";
}

void AddPdfPages(PageJob& job, ImageControl& imcMain, PageReporter& reporter, int fd,
                 const std::string& path, bool count_pages,
                 const std::function<void()>& between_pages) {
  std::string progress;
  try {
    progress = "Open PDF '" + path + "'";
    const std::unique_ptr<PdfDocument> document = OpenPdfDocument(fd, path);
    const int pages = document->PageCount();
    for (int index = 0; index < pages; ++index) {
      progress = "Draw page " + std::to_string(index + 1) + " of " + std::to_string(pages) +
                 " of '" + path + "'";
      reporter.WriteMessage(progress, true);
      imcMain.SethImage(document->RenderPage(index));
      imcMain.SetCompression(kCompressionCcittG4);
      // The attachment of a job without text pages is its first page.
      imcMain.SetAppendImage(job.pages_saved > 0 || index > 0);
      progress = "Save image as '" + job.page_file + "'";
      reporter.WriteMessage(progress, true);
      imcMain.SaveAs(job.page_file);
      // For an attachment to a job without text, pages_saved stays 0, so its page 2 is appended
      // only because index is then 1.
      if (count_pages)
        job.pages_saved = layout_number::ToInteger(job.pages_saved + 1.0, "pages saved");
      // Runs after the save and the count, so a throw from here leaves the page just drawn in the
      // file.
      between_pages();
    }
    imcMain.SethImage(nullptr);
  } catch (const AppError& error) {
    reporter.ReportFailure("AddPdfPages", progress, error);
    throw;
  } catch (const std::bad_alloc&) {
    // Callers then have one error type to handle, and the page reached is still reported.
    const AppError error(7, "Out of memory");
    reporter.ReportFailure("AddPdfPages", progress, error);
    throw error;
  }
}

bool EndJobForBadPdf(const AppError& error) {
  if (!IsPdfContentError(error.number()))
    return false;
  WriteJobKeys({{job_key::kStatus, error.description()}, {job_key::kJob, job_state::kError}});
  return true;
}

}  // namespace telquin
