#pragma once
// PDF pages in a fax job: a job whose document is NAME.PDF (no NAME.TXT),
// and an attachment that is a PDF. Each PDF page becomes one page of the
// page file, as the image control draws it (see pdf_document.h).

#include <functional>
#include <string>

#include "app_error.h"
#include "image_control.h"
#include "page.h"

namespace telquin {

// The name of the job's own PDF, job name + ".PDF" (or ".pdf"), when the
// job has no text document (job name + ".TXT") and a file of that name is in
// the run directory; "" otherwise. Opening it is the caller's.
std::string JobPdfName(const std::string& run_directory, const std::string& job_name);

// Appends every page of the PDF open on `fd` (named `path` in messages) to
// the job's page file through imcMain; the first page starts a new file
// when no page was saved yet. `count_pages` adds them to the pages saved
// (not for an attachment, whose pages never count). `between_pages` runs
// after each page (it may throw to end the conversion). Failures are
// reported as AddPdfPages and passed on.
void AddPdfPages(PageJob& job, ImageControl& imcMain, PageReporter& reporter, int fd,
                 const std::string& path, bool count_pages,
                 const std::function<void()>& between_pages);

// After a failed conversion: when the PDF itself is at fault (encrypted,
// damaged, too large, over its bounds), converting again cannot help, so the
// job ends with `Job` = "Error" and the reason in `Status`. True when it did.
bool EndJobForBadPdf(const AppError& error);

}  // namespace telquin
