// telquin-log: prints the server's message log oldest to newest, and follows
// it as tail -f does.

#include <getopt.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_error.h"
#include "file_version.h"
#include "log_printer.h"
#include "message_log.h"

namespace {

constexpr char kUsage[] =
    "Usage: telquin-log [OPTION]...\n"
    "Print the message log of the fax server (Telquin.log), oldest entry first:\n"
    "date, time and text of each entry.\n"
    "\n"
    "  -f, --follow        keep printing new entries as the server writes them;\n"
    "                      after a Clear Log or a server restart start over\n"
    "  -n, --lines=N       print only the newest N entries (then follow with -f)\n"
    "  -d, --folder=DIR    the folder of Telquin.log (default: TELQUIN_HOME, else\n"
    "                      the folder of this program)\n"
    "      --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the log cannot be read, 2 on bad usage.\n";

struct Options {
  bool follow = false;
  // Stays -1 without --lines, which Print takes as no limit; 0 is a real limit and prints no
  // entries.
  long lines = -1;
  std::string folder;
};

int Usage(const char* problem) {
  std::fprintf(stderr, "telquin-log: %s\nTry 'telquin-log --help' for more information.\n",
               problem);
  return 2;
}

// Skips from the front because entries come oldest first: with 10 entries and a limit of 3, first
// is 7 and entries 7 to 9 are printed. The size test also keeps the subtraction from wrapping when
// there are fewer entries than the limit.
void Print(const std::vector<telquin::LogRecord>& entries, long lines) {
  size_t first = 0;
  if (lines >= 0 && entries.size() > static_cast<size_t>(lines))
    first = entries.size() - lines;
  for (size_t i = first; i < entries.size(); ++i)
    std::fputs(telquin::FormatEntry(entries[i]).c_str(), stdout);
  // Output to a pipe or file is block buffered, so while following, new entries would otherwise
  // sit unseen in the buffer.
  std::fflush(stdout);
}

// Returns only without --follow; the follow loop ends by an AppError, which main turns into status
// 1, or by a signal.
int Run(const Options& options) {
  telquin::MessageLogReader reader;
  // With kFail a wrong folder is an error instead of getting a new empty log.
  reader.OpenMessageFile(options.folder, telquin::MessageLogReader::IfMissing::kFail);
  telquin::LogFollower follower(reader);
  auto batch = follower.Poll();
  if (!batch.header_valid)
    std::fprintf(stderr, "telquin-log: %s has no valid header record\n", reader.path().c_str());
  Print(batch.entries, options.lines);
  if (!options.follow)
    return batch.header_valid ? 0 : 1;
  const struct timespec half_second = {0, 500 * 1000 * 1000};
  for (;;) {
    nanosleep(&half_second, nullptr);
    // A log deleted and made anew by someone else is a new file: open it again.
    if (!reader.StillAtPath()) {
      try {
        reader.OpenMessageFile(options.folder, telquin::MessageLogReader::IfMissing::kFail);
      } catch (const telquin::AppError&) {
        // Only a failed reopen is retried, half a second later; an AppError from Poll ends the
        // program.
        continue;  // not there yet
      }
      // The remembered record number and date belong to the old file. After Reset, Poll returns
      // the whole new log with started_over false, so the notice has to be printed here and
      // appears once.
      follower.Reset();
      std::fputs("--- the message log started over ---\n", stdout);
    }
    batch = follower.Poll();
    if (batch.started_over)
      std::fputs("--- the message log started over ---\n", stdout);
    // The --lines limit applies to the first batch only.
    Print(batch.entries, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option kLong[] = {
      {"follow", no_argument, nullptr, 'f'},       {"lines", required_argument, nullptr, 'n'},
      {"folder", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
  Options options;
  int option;
  // Silences getopt's own messages, so that Usage prints the only one.
  opterr = 0;
  while ((option = getopt_long(argc, argv, "fn:d:", kLong, nullptr)) != -1) {
    switch (option) {
      case 'f':
        options.follow = true;
        break;
      case 'n': {
        char* end = nullptr;
        options.lines = std::strtol(optarg, &end, 10);
        // "12x" leaves end at the x; an empty argument leaves end at its terminator, hence the
        // separate test.
        if (*optarg == '\0' || *end != '\0' || options.lines < 0)
          return Usage((std::string("not a number of lines: '") + optarg + "'").c_str());
        break;
      }
      case 'd':
        options.folder = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V': {
        auto record = telquin::VersionRecord::OfThisProgram();
        auto version =
            record ? record->Query("\\StringFileInfo\\040904B0\\FileVersion") : std::nullopt;
        std::printf("telquin-log %s\n", version ? version->c_str() : "(unknown version)");
        return 0;
      }
      default:
        // optopt is 0 for an unknown long option, whose word is then taken from argv.
        return Usage(optopt != 0
                         ? (std::string("bad option '-") + static_cast<char>(optopt) + "'").c_str()
                         : (std::string("bad option '") + argv[optind - 1] + "'").c_str());
    }
  }
  if (optind < argc)
    return Usage((std::string("unexpected argument '") + argv[optind] + "'").c_str());
  // An empty --folder argument also falls back to the default.
  if (options.folder.empty())
    options.folder = telquin::ProgramFolder();
  try {
    return Run(options);
  } catch (const telquin::AppError& error) {
    std::fprintf(stderr, "telquin-log: %s\n", error.description().c_str());
    return 1;
  }
}
