// Forms (overlays and cover sheets), their layout files, their fix-up to two
// colours at 200 dpi, and the pages saved into the page file.
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <optional>

#include "ini.h"
#include "job_file.h"
#include "page.h"
#include "run_directory.h"

namespace telquin {
namespace {

// A remembered form costs its memory for as long as the server runs, so only
// forms of a fax page's size (1-bit at 200 or 300 dpi) are kept.
constexpr int64_t kMaxRememberedBytes = int64_t{8} << 20;

int BitsPerDot(long colors) {
  int bits = 0;
  while (bits < 32 && (1L << bits) < colors)
    ++bits;
  return bits;
}

// The layout file of a form, when there is one. One that is refused (a
// link, a FIFO) is reported by SetOverlay like any other failure.
std::optional<std::string> ReadLayoutFile(const std::string& run_directory,
                                          const std::string& name) {
  try {
    UniqueFd fd = OpenRunDirectoryFile(run_directory, name);
    std::string bytes;
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got == 0)
        return bytes;
      if (got < 0)
        throw AppError(kPathFileAccessError,
                       "Path/File access error: cannot read '" + run_directory + "/" + name + "'");
      bytes.append(buffer, static_cast<size_t>(got));
    }
  } catch (const AppError& error) {
    if (error.number() == kFileNotFound)
      return std::nullopt;
    throw;
  }
}

// A key of the job file, read like every job file: inside the run directory.
std::string JobValue(const PageJob& job, const std::string& key) {
  const size_t slash = job.job_file.rfind('/');
  if (slash == std::string::npos || job.job_file.compare(0, slash, job.run_directory) != 0 ||
      slash != job.run_directory.size())
    return ReadIni(job.job_file, kJobSection, key, "");
  try {
    return IniValue(ReadJobFile(job.run_directory, job.job_file.substr(slash + 1)).bytes,
                    kJobSection, key, "");
  } catch (const AppError&) {
    return "";
  }
}

void ReadLayoutValue(const std::string& bytes, const char* key, std::string& value) {
  value = IniValue(bytes, kJobSection, key, value);
}

// A form a job-file key names; a refused name is reported with its key.
void LoadKeyedForm(PageControls& controls, const PageJob& job, const std::string& key,
                   const std::string& name) {
  try {
    controls.LoadForm(job.run_directory, name);
  } catch (const AppError& error) {
    if (!IsRefusedName(error))
      throw;
    throw RefusedKey(error, key, kImageUnreadable);
  }
}

}  // namespace

void PageControls::LoadForm(const std::string& run_directory, const std::string& name) {
  if (name.empty()) {
    imcForm.SetPicture("");
    return;
  }
  struct stat info {};
  UniqueFd fd = OpenRunDirectoryFile(run_directory, name, &info);
  const std::string path = run_directory + "/" + name;
  if (form_.image && form_.path == path && imcForm.Picture() == form_.picture &&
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
  // The control reads exactly the file opened here, whatever is put at
  // its name meanwhile; its errors name the file, not the descriptor.
  const std::string picture = DescriptorPath(fd.get());
  try {
    imcForm.SetPicture(picture);
  } catch (const AppError& error) {
    throw NamingFile(error, fd.get(), path);
  }
  const int64_t bytes =
      int64_t{imcForm.ImageWidth()} * imcForm.ImageHeight() * BitsPerDot(imcForm.ImageColors()) / 8;
  if (bytes <= kMaxRememberedBytes)
    form_ = {path,         picture,      info.st_dev,  info.st_ino,
             info.st_size, info.st_mtim, info.st_ctim, imcForm.hImage()};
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
    const std::string name = JobValue(job, ini_name);
    job.overlay_path.clear();
    job.overlay_name.clear();
    if (name.empty())
      return false;
    result = true;
    job.overlay_name = name;
    job.overlay_key = ini_name;
    job.overlay_path = job.run_directory + "/" + name;
    progress = "Set overlay to '" + job.overlay_path + "'";
    reporter.WriteMessage(progress, true);

    // A name that leaves the run directory is refused when its form is
    // loaded; its layout file is not looked for.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
      return result;
    const std::string layout_name = LayoutFilePath(name);
    const std::string layout_file = job.run_directory + "/" + layout_name;
    if (std::optional<std::string> bytes = ReadLayoutFile(job.run_directory, layout_name)) {
      progress = "Read the overlay ini file '" + layout_file + "'";
      reporter.WriteMessage(progress, true);
      PageLayout& layout = job.layout;
      ReadLayoutValue(*bytes, job_key::kLeft, layout.left);
      ReadLayoutValue(*bytes, job_key::kTop, layout.top);
      ReadLayoutValue(*bytes, job_key::kCpi, layout.cpi);
      if (layout.cpi == "Wide")
        layout.cpi = job.wide_cpi;
      ReadLayoutValue(*bytes, job_key::kLpi, layout.lpi);
      ReadLayoutValue(*bytes, job_key::kFont, layout.font);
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
    LoadKeyedForm(controls, job, job.overlay_key, job.overlay_name);

    const std::string cover = JobValue(job, job_key::kCoverSheet);
    if (!cover.empty() && job.pages_saved == 0) {
      progress = "Set imcForm to '" + job.run_directory + "/" + cover + "'";
      reporter.WriteMessage(progress, true);
      LoadKeyedForm(controls, job, job_key::kCoverSheet, cover);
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
