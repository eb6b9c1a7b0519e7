// Forms (overlays and cover sheets), their layout files, their fix-up to two
// colours at 200 dpi, and the pages saved into the page file.
#include <sys/stat.h>

#include <new>

#include "ini.h"
#include "job_file.h"
#include "page.h"

namespace telquin {
namespace {

// A remembered form costs its memory for as long as the server runs, so only
// forms of a fax page's size (1-bit at 200 or 300 dpi) are kept.
constexpr int64_t kMaxRememberedBytes = int64_t{8} << 20;

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int BitsPerDot(long colors) {
  int bits = 0;
  while (bits < 32 && (1L << bits) < colors)
    ++bits;
  return bits;
}

// A job may only name files in the run directory.
std::string Refusal(const PageJob& job, const std::string& key, const std::string& name) {
  return key + " '" + name + "' does not name a file in the run directory '" + job.run_directory +
         "'";
}

void ReadLayoutValue(const std::string& file, const char* key, std::string& value) {
  value = ReadIni(file, kJobSection, key, value);
}

}  // namespace

void PageControls::LoadForm(const std::string& path) {
  if (path.empty()) {
    imcForm.SetPicture("");
    return;
  }
  struct stat info;
  const bool found = stat(path.c_str(), &info) == 0;
  if (found && form_.image && form_.path == path && imcForm.Picture() == path &&
      form_.device == info.st_dev && form_.inode == info.st_ino && form_.size == info.st_size &&
      form_.modified.tv_sec == info.st_mtim.tv_sec &&
      form_.modified.tv_nsec == info.st_mtim.tv_nsec &&
      form_.changed.tv_sec == info.st_ctim.tv_sec &&
      form_.changed.tv_nsec == info.st_ctim.tv_nsec) {
    // Same file, same content: the image as it was loaded, shared until
    // the page changes it.
    imcForm.SethImage(form_.image);
    return;
  }
  form_ = {};
  imcForm.SetPicture(path);
  const int64_t bytes =
      int64_t{imcForm.ImageWidth()} * imcForm.ImageHeight() * BitsPerDot(imcForm.ImageColors()) / 8;
  if (found && bytes <= kMaxRememberedBytes)
    form_ = {path,         info.st_dev,  info.st_ino,     info.st_size,
             info.st_mtim, info.st_ctim, imcForm.hImage()};
}

std::string LayoutFilePath(const std::string& overlay_path) {
  const size_t slash = overlay_path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = overlay_path.rfind('.');
  // Only a dot of the file name counts: one in a folder name would put the
  // layout file outside the run directory.
  if (dot == std::string::npos || dot < name_start)
    return overlay_path + ".FOI";
  return overlay_path.substr(0, dot + 1) + "FOI";
}

bool SetOverlay(PageJob& job, const std::string& ini_name, PageReporter& reporter) {
  std::string progress;
  bool result = false;
  try {
    const std::string name = ReadIni(job.job_file, kJobSection, ini_name, "");
    job.overlay_path.clear();
    job.overlay_refusal.clear();
    if (name.empty())
      return false;
    result = true;
    const std::string path = RunDirectoryFile(job.run_directory, name);
    job.overlay_path = path.empty() ? job.run_directory + "/" + name : path;
    if (path.empty())
      job.overlay_refusal = Refusal(job, ini_name, name);
    progress = "Set overlay to '" + job.overlay_path + "'";
    reporter.WriteMessage(progress, true);
    if (path.empty())
      return result;

    const std::string layout_file = LayoutFilePath(path);
    if (IsFile(layout_file)) {
      progress = "Read the overlay ini file '" + layout_file + "'";
      reporter.WriteMessage(progress, true);
      PageLayout& layout = job.layout;
      ReadLayoutValue(layout_file, job_key::kLeft, layout.left);
      ReadLayoutValue(layout_file, job_key::kTop, layout.top);
      ReadLayoutValue(layout_file, job_key::kCpi, layout.cpi);
      if (layout.cpi == "Wide")
        layout.cpi = job.wide_cpi;
      ReadLayoutValue(layout_file, job_key::kLpi, layout.lpi);
      ReadLayoutValue(layout_file, job_key::kFont, layout.font);
    }
  } catch (const AppError& error) {
    reporter.ReportFailure("SetOverlay", progress, error);
  } catch (const std::bad_alloc&) {
    reporter.ReportFailure("SetOverlay", progress, AppError(7, "Out of memory"));
  }
  return result;
}

void FixImage(ImageControl& imcForm, PageReporter& reporter) {
  using namespace layout_number;
  std::string progress;
  try {
    if (imcForm.ImageColors() > 2) {
      progress = "Reduce colors";
      reporter.WriteMessage(progress, true);
      imcForm.ReduceTo(2, false, true);
    }
    const int xres = imcForm.ImageXRes();
    if (xres > 201 || xres < 199) {
      progress = "Change res from " + std::to_string(xres);
      reporter.WriteMessage(progress, true);
      // The resolution minus one, as the forms in use were made for.
      const double r = xres - 1;
      const std::string what = " at " + std::to_string(xres) + " dpi";
      const int32_t width =
          ToLong(Divide(imcForm.ImageWidth(), r, "image width / (resolution - 1)" + what) * 200,
                 "new width" + what);
      const int32_t height =
          ToLong(Divide(imcForm.ImageHeight(), r, "image height / (resolution - 1)" + what) * 200,
                 "new height" + what);
      imcForm.ScaleImage(width, height);
    }
  } catch (const AppError& error) {
    reporter.ReportFailure("FixImage", progress, error);
  } catch (const std::bad_alloc&) {
    reporter.ReportFailure("FixImage", progress, AppError(7, "Out of memory"));
  }
}

void SavePage(PageJob& job, PageControls& controls, PageReporter& reporter,
              const std::vector<std::string>& rows, int16_t& line_count) {
  std::string progress;
  try {
    progress = "Set imcForm to '" + job.overlay_path + "'";
    reporter.WriteMessage(progress, true);
    if (!job.overlay_refusal.empty())
      throw AppError(kImageUnreadable, job.overlay_refusal);
    controls.LoadForm(job.overlay_path);

    const std::string cover = ReadIni(job.job_file, kJobSection, job_key::kCoverSheet, "");
    if (!cover.empty() && job.pages_saved == 0) {
      progress = "Set imcForm to '" + job.run_directory + "/" + cover + "'";
      reporter.WriteMessage(progress, true);
      const std::string path = RunDirectoryFile(job.run_directory, cover);
      if (path.empty())
        throw AppError(kImageUnreadable, Refusal(job, job_key::kCoverSheet, cover));
      controls.LoadForm(path);
    }

    const int xres = controls.imcForm.ImageXRes();
    progress = "Image Resolution is " + std::to_string(xres);
    reporter.WriteMessage(progress, true);
    if (xres > 0)
      FixImage(controls.imcForm, reporter);

    progress = "Add Text '" + (rows.empty() ? std::string() : rows[0]) + "'";
    reporter.WriteMessage(progress, true);
    // A page whose text could not be drawn must not go out as whatever page
    // was built before it (the last page of this or of another job).
    ImageControl& main = controls.imcMain;
    main.SethImage(nullptr);
    AddText(controls, reporter, rows, line_count, job.layout.font, job.layout.lpi, job.layout.cpi,
            job.layout.left, job.layout.top);
    if (!main.hImage())
      throw AppError(kImageEmpty, "page " + std::to_string(job.pages_saved + 1) + " of '" +
                                      job.page_file +
                                      "' has no image: its text could not be drawn (see the "
                                      "AddText report)");

    // A landscape form gives a portrait page, the text turned with it.
    if (main.ImageHeight() < main.ImageWidth())
      main.Rotate(9000, 0);
    main.SetCompression(kCompressionCcittG4);
    main.SetAppendImage(job.pages_saved > 0);
    progress = "Save image as '" + job.page_file + "'";
    reporter.WriteMessage(progress, true);
    main.SaveAs(job.page_file);

    job.pages_saved = layout_number::ToInteger(job.pages_saved + 1.0, "pages saved");
    line_count = 0;
    if (job.cover_sheet) {
      SetOverlay(job, job_key::kOverlayName, reporter);
      job.cover_sheet = false;
    }
  } catch (const AppError& error) {
    reporter.ReportFailure("SavePage", progress, error);
    throw;
  } catch (const std::bad_alloc&) {
    const AppError error(7, "Out of memory");
    reporter.ReportFailure("SavePage", progress, error);
    throw error;
  }
}

}  // namespace telquin
