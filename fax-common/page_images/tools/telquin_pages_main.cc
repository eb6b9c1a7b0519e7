// telquin-pages: writes the pages of a page file, a fax file, a received
// fax or a PDF as PNG images, or opens them in the desktop's image viewer.

#include <getopt.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_error.h"
#include "file_version.h"
#include "page_images.h"

// Turns a command line into PNG files, a printed page list or a picture shown in the desktop's
// viewer. main fills an Options from the arguments and settles the file and output prefix before
// it calls Run, which opens the document and takes its pages in order, holding one decoded page at
// a time. Bad usage ends in main with status 2, while an AppError raised while opening, reading or
// writing comes back to main, which prints its description and returns 1.
extern char** environ;

namespace {

constexpr char kUsage[] =
    "Usage: telquin-pages [OPTION]... FILE\n"
    "Write the pages of FILE as PNG images: PREFIX-1.png, PREFIX-2.png, ...\n"
    "FILE is a job's page file (.TIF), a fax file (.FMF), a received fax image\n"
    "or a PDF (drawn as the server would fax it).\n"
    "\n"
    "  -o, --output=PREFIX  where the images go (default: FILE's name without\n"
    "                       its extension, in the current folder)\n"
    "  -p, --page=N         only page N (from 1)\n"
    "  -l, --list           print the pages (size in dots and resolution), write\n"
    "                       nothing\n"
    "      --open           write the images to a temporary folder and open the\n"
    "                       first one in the desktop's image viewer (xdg-open)\n"
    "      --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when FILE cannot be read or an image cannot be\n"
    "written, 2 on bad usage.\n";

// page counts from 1, and 0 stands for no choice, so the whole document is taken. prefix stays
// empty until main fills in the default, and Run replaces it when open is set.
struct Options {
  std::string file;
  std::string prefix;
  int page = 0;
  bool list = false;
  bool open = false;
};

// Returns the exit status for bad usage, so main can report and leave in one return statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "telquin-pages: %s\nTry 'telquin-pages --help' for more information.\n",
               problem.c_str());
  return 2;
}

std::string DefaultPrefix(const std::string& file) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string name = file.substr(file.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // Just the last extension goes: "/in/fax.001.TIF" gives "fax.001". A name whose last dot comes
  // first, such as ".TIF", is kept whole, as cutting it would leave an empty prefix.
  if (dot != std::string::npos && dot > 0)
    name.erase(dot);
  return name;
}

int OpenInViewer(const std::string& path) {
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno, and searches PATH for the
  // program. The cast is needed because its argv parameter takes non-const strings.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "telquin-pages: cannot run xdg-open; the images are in %s\n",
                 path.c_str());
    return 1;
  }
  int status = 0;
  // Waits for xdg-open, so its exit status can decide that of this program.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int Run(Options options) {
  auto pages = telquin::OpenPageImages(options.file);
  const int count = pages->PageCount();
  // Checked before the temporary folder is made, so a page number past the end leaves no empty
  // folder behind. The 0 for no choice passes.
  if (options.page > count)
    throw telquin::AppError(telquin::kSubscriptOutOfRange,
                            "'" + options.file + "' has " + std::to_string(count) +
                                " pages, no page " + std::to_string(options.page));
  if (options.open) {
    std::string folder =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/telquin-pages-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so folder holds the real name afterwards.
    if (mkdtemp(folder.data()) == nullptr)
      throw telquin::AppError(telquin::kPathFileAccessError,
                              "Path/File access error: cannot make a folder in " + folder);
    options.prefix = folder + "/" + DefaultPrefix(options.file);
  }
  std::string first;
  for (int index = 0; index < count; ++index) {
    // With --page=3 just index 2 passes; the other pages are skipped before they are read.
    if (options.page > 0 && index + 1 != options.page)
      continue;
    const telquin::PageImage page = pages->Page(index);
    // The size and resolution come from the decoded picture, so listing reads the page too.
    if (options.list) {
      std::printf("page %d: %d x %d dots, %d x %d dpi\n", index + 1, page.width, page.height,
                  page.x_dpi, page.y_dpi);
      continue;
    }
    const std::string path = options.prefix + "-" + std::to_string(index + 1) + ".png";
    telquin::WritePng(page, path);
    if (!options.open)
      std::printf("%s\n", path.c_str());
    // Keeps the first image written, not page 1: with --page=3 the viewer gets PREFIX-3.png.
    if (first.empty())
      first = path;
  }
  return options.open ? OpenInViewer(first) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Options without a short letter get numbers from 1000, clear of the character codes used for
  // the others.
  enum { kOpen = 1000, kHelp, kVersion };
  static const struct option kLong[] = {{"output", required_argument, nullptr, 'o'},
                                        {"page", required_argument, nullptr, 'p'},
                                        {"list", no_argument, nullptr, 'l'},
                                        {"open", no_argument, nullptr, kOpen},
                                        {"help", no_argument, nullptr, kHelp},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  Options options;
  int option;
  // Silences getopt_long's own messages, as Usage prints the problem in this program's form.
  opterr = 0;
  while ((option = getopt_long(argc, argv, "o:p:l", kLong, nullptr)) != -1) {
    switch (option) {
      case 'o':
        options.prefix = optarg;
        break;
      case 'p': {
        char* end = nullptr;
        const long page = std::strtol(optarg, &end, 10);
        // "12x" leaves end at the x and is refused, as is an empty argument. A number too big for
        // long comes back as LONG_MAX and fails the upper bound, which also keeps the cast to int
        // exact.
        if (*optarg == '\0' || *end != '\0' || page < 1 || page > 100000)
          return Usage(std::string("not a page number: '") + optarg + "'");
        options.page = static_cast<int>(page);
        break;
      }
      case 'l':
        options.list = true;
        break;
      case kOpen:
        options.open = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        return 0;
      case kVersion: {
        auto record = telquin::VersionRecord::OfThisProgram();
        auto version =
            record ? record->Query("\\StringFileInfo\\040904B0\\FileVersion") : std::nullopt;
        std::printf("telquin-pages %s\n", version ? version->c_str() : "(unknown version)");
        return 0;
      }
      default:
        // An unknown long option leaves optopt at 0; optind has already moved past it, so
        // argv[optind - 1] is its text.
        return Usage(optopt != 0 ? std::string("bad option '-") + static_cast<char>(optopt) + "'"
                                 : std::string("bad option '") + argv[optind - 1] + "'");
    }
  }
  if (optind >= argc)
    return Usage("no FILE given");
  options.file = argv[optind];
  if (optind + 1 < argc)
    return Usage(std::string("unexpected argument '") + argv[optind + 1] + "'");
  if (options.prefix.empty())
    options.prefix = DefaultPrefix(options.file);
  try {
    return Run(options);
  } catch (const telquin::AppError& error) {
    std::fprintf(stderr, "telquin-pages: %s\n", error.description().c_str());
    return 1;
  }
}
