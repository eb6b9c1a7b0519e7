// Inbound routing at scale, beside what a user would pick instead:
// - the PDF writer per page (G4 data copied) beside tiff2pdf (libtiff's
//   tool, which also passes G4 data through) on the same pages, run for run:
//   one file of N pages each, and N one-page files each; sizes of both;
// - routing 1,000 received one-page faxes to a folder (TIFF + PDF + INI) and
//   a mail (through Postvane to an SMTP server on 127.0.0.1): CPU per fax of
//   the server and of the programs it runs, in batches, so a cost that grows
//   with the inbox shows.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target inbound_bench TelquinSrv Postvane
//   build-bench/bin/inbound_bench [faxes]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fax_pdf.h"
#include "fax_store.h"
#include "inbound_router.h"
#include "routing_rules.h"
#include "server_log.h"
#include "settings.h"
#include "settings_store.h"
#include "tiff_fixture.h"

namespace {

namespace fs = std::filesystem;

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a program still
// running adds nothing yet.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// std::system waits for the shell, so the command's CPU is already in RUSAGE_CHILDREN when this
// returns.
int Run(const std::string& command) {
  return std::system(command.c_str());
}

// Child CPU of the commands run since `before`.
struct Spent {
  // Both in seconds; cpu is this process plus its finished children.
  double cpu = 0, wall = 0;
};

// Adding both CPU counters lets one function time work done in this process and work done by a
// command. The braces evaluate left to right, so the CPU is read before the wall clock.
template <typename F>
Spent Measure(F work) {
  const double cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  const double wall = Now();
  work();
  return {CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu, Now() - wall};
}

// Writes the same page images once as a single file and once as one file per page, then times both
// writers on each set. The page count is a divisor in the table, so it must be at least 1.
void PdfBench(const std::string& root, int pages) {
  std::vector<telquin::test::Page> page_images;
  for (int i = 0; i < pages; ++i)
    page_images.push_back(telquin::test::PatternPage(1728, 2200, i + 1));
  const std::string many = root + "/pages.tif";
  telquin::test::WritePages(many, page_images, 204, 196);
  std::vector<std::string> singles;
  for (int i = 0; i < pages; ++i) {
    singles.push_back(root + "/page-" + std::to_string(i) + ".tif");
    telquin::test::WritePages(singles.back(), {page_images[static_cast<size_t>(i)]}, 204, 196);
  }
  std::printf("PDF of G4 fax pages (1728 x 2200 at 204 x 196 dpi), %d pages:\n", pages);
  std::printf("  %-34s %12s %12s %12s\n", "", "CPU/page ms", "wall/page ms", "bytes");
  const Spent ours_many = Measure([&] { telquin::WriteFaxPdf(many, root + "/ours.pdf"); });
  const Spent theirs_many =
      Measure([&] { Run("tiff2pdf -o " + root + "/theirs.pdf " + many + " 2>/dev/null"); });
  const Spent ours_single = Measure([&] {
    for (size_t i = 0; i < singles.size(); ++i)
      telquin::WriteFaxPdf(singles[i], singles[i] + ".ours.pdf");
  });
  // Starts a shell command for each page, so 200 pages also pay for 200 process starts, which the
  // in-process writer does not have.
  const Spent theirs_single = Measure([&] {
    for (const std::string& single : singles)
      Run("tiff2pdf -o " + single + ".theirs.pdf " + single + " 2>/dev/null");
  });
  long ours_bytes = 0, theirs_bytes = 0;
  for (const std::string& single : singles) {
    ours_bytes += FileSize(single + ".ours.pdf");
    theirs_bytes += FileSize(single + ".theirs.pdf");
  }
  // Seconds for the whole run become milliseconds per page: 0.5 s over 200 pages prints 2.500. The
  // bytes stay a total.
  auto row = [&](const char* what, const Spent& spent, long bytes) {
    std::printf("  %-34s %12.3f %12.3f %12ld\n", what, spent.cpu * 1000 / pages,
                spent.wall * 1000 / pages, bytes);
  };
  row("WriteFaxPdf, one file", ours_many, FileSize(root + "/ours.pdf"));
  row("tiff2pdf, one file", theirs_many, FileSize(root + "/theirs.pdf"));
  row("WriteFaxPdf, one file a page", ours_single, ours_bytes);
  row("tiff2pdf, one file a page (process)", theirs_single, theirs_bytes);
  std::printf("  size, ours / tiff2pdf: %.3f (one file), %.3f (a file a page)\n",
              static_cast<double>(FileSize(root + "/ours.pdf")) / FileSize(root + "/theirs.pdf"),
              static_cast<double>(ours_bytes) / theirs_bytes);
}

// An SMTP server on 127.0.0.1 (the mail sender tests' own).
struct Smtp {
  // A port of 0 means the server has not reported itself ready.
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;
};

// Starts the server as a child and waits for it to write its port to the ready file. Up to 200
// tries 50 ms apart give it about ten seconds; after that, or if no pipe can be made, the port
// stays 0.
Smtp StartSmtp(const std::string& root) {
  Smtp smtp;
  const std::string ready = root + "/smtp.ready";
  int to_child[2];
  if (pipe(to_child) != 0)
    return smtp;
  smtp.pid = fork();
  if (smtp.pid == 0) {
    dup2(to_child[0], 0);
    // Without this the child would hold the write end of its own stdin and could never see end of
    // file when the parent closes its copy.
    close(to_child[1]);
    execl("/usr/bin/python3", "python3", TELQUIN_SMTP_SCRIPT, "--ready", ready.c_str(), "--maildir",
          (root + "/mails").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit leaves without flushing stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(to_child[0]);
  smtp.stdin_fd = to_child[1];
  for (int i = 0; i < 200 && smtp.port == 0; ++i) {
    std::ifstream file(ready);
    file >> smtp.port;
    if (smtp.port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return smtp;
}

void RouteBench(const std::string& root, int faxes) {
  // These are set before the settings and message calls below, and the programs started later
  // inherit them.
  setenv("TELQUIN_HOME", (root + "/home").c_str(), 1);
  setenv("TELQUIN_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/inbox");
  fs::create_directories(root + "/mails");
  telquin::OpenMessageFile();
  Smtp smtp = StartSmtp(root);
  if (smtp.port == 0) {
    std::printf("routing: no SMTP server (python3-aiosmtpd); skipped\n");
    return;
  }
  postvane::SettingsStore mail = postvane::SettingsStore::ForCurrentUser();
  mail.Write("Settings", "SMTPHost", "127.0.0.1");
  // The port is the one the server reported, so it is known only after StartSmtp.
  mail.Write("Settings", "SMTPPort", std::to_string(smtp.port));
  telquin::WriteSetting("Routing", "PostvaneProgram", TELQUIN_BIN_DIR "/Postvane");
  telquin::inbound::Destination folder;
  folder.folder = root + "/inbox";
  telquin::inbound::Destination to_mail;
  to_mail.kind = telquin::inbound::DestinationKind::kMail;
  to_mail.recipient = "orders@example.test";
  to_mail.from = "fax@example.test";
  telquin::inbound::RoutingTable table;
  // One rule holds both destinations, so each fax goes to the folder and to the mail.
  table.default_rule = telquin::inbound::RoutingRule{"Default", "", "", "", "", {folder, to_mail}};
  if (std::string why = telquin::inbound::SaveRoutingTable(table); !why.empty()) {
    std::printf("routing: %s\n", why.c_str());
    return;
  }
  const std::string image = root + "/rx.tif";
  telquin::test::WritePages(image, {telquin::test::PatternPage(1728, 2200, 7)}, 204, 196);
  const std::string store_path = root + "/fax.db";
  // The benchmark inserts and polls through this store, while the router owns a second one opened
  // on the same path.
  auto store = telquin::fax::OpenFaxStore(store_path, "bench");
  telquin::inbound::InboundRouter router(telquin::fax::OpenFaxStore(store_path, "bench"),
                                         root + "/work");
  std::printf("\nrouting %d received one-page faxes to a folder (TIFF, PDF, INI) and a mail:\n",
              faxes);
  std::printf("  %-16s %14s %14s %14s\n", "faxes", "server CPU ms", "programs CPU ms",
              "wall ms/fax");
  int done = 0;
  // Batch ends are cut to the number asked for: 1000 faxes run as 1, 2-10, 11-100 and 101-1000,
  // and the last end, cut to 1000 again, is skipped. With 50 the third batch is 11-50. Zero or
  // less runs no batch.
  for (int batch_end : {1, 10, 100, 1000, 10000}) {
    if (batch_end > faxes)
      batch_end = faxes;
    if (batch_end <= done)
      continue;
    const int count = batch_end - done;
    // Fresh baselines for each batch keep earlier batches out of its figures, so a cost that grows
    // shows up in later rows.
    const double self = CpuSeconds(RUSAGE_SELF);
    const double children = CpuSeconds(RUSAGE_CHILDREN);
    const double wall = Now();
    telquin::fax::ReceivedFax received;
    received.remote_id = "+1 555 0100";
    received.called_number = "5550100";
    received.pages = 1;
    received.port = "Software line";
    received.image = image;
    // Inserting happens after the baselines, so its cost is part of the server's CPU per fax.
    for (int i = 0; i < count; ++i)
      store->InsertReceived(received, time(nullptr));
    // Until every delivery of the batch is done.
    for (;;) {
      router.Tick(time(nullptr));
      // Looking 100000 seconds ahead, over 27 hours, also counts deliveries put off until later as
      // unfinished. Unrouted faxes are checked as well, since no due deliveries alone does not
      // prove that each fax has been routed. A limit of 1 is enough to tell whether anything is
      // left.
      if (store->DeliveriesDue(time(nullptr) + 100000, 1).empty() &&
          store->UnroutedReceived(1).empty())
        break;
      // Keeps the wait from spinning and adding its own CPU to the server's figure; wall time can
      // include up to a pause of this length or a little more.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // This has to come before the readings below, because a child's CPU is counted only once it
    // has been reaped.
    router.Tick(time(nullptr));  // reaps the last monitors
    std::printf("  %-16s %14.3f %14.3f %14.3f\n",
                (std::to_string(done + 1) + "-" + std::to_string(batch_end)).c_str(),
                (CpuSeconds(RUSAGE_SELF) - self) * 1000 / count,
                (CpuSeconds(RUSAGE_CHILDREN) - children) * 1000 / count,
                (Now() - wall) * 1000 / count);
    done = batch_end;
  }
  // Counted from what is on disk, not from the store. At three files and one mail a fax, 1000
  // faxes would give 3000 files and 1000 mails.
  long mails = 0;
  for (const auto& entry : fs::directory_iterator(root + "/mails"))
    mails += entry.path().extension() == ".eml" ? 1 : 0;
  long files = 0;
  for (const auto& entry : fs::directory_iterator(root + "/inbox"))
    files += entry.is_regular_file() ? 1 : 0;
  std::printf("  delivered: %ld files in the folder, %ld mails at the SMTP server\n", files, mails);
  // Closing the pipe gives the server end of file on stdin, SIGTERM asks it to stop, and waitpid
  // collects it before the directory is removed.
  close(smtp.stdin_fd);
  kill(smtp.pid, SIGTERM);
  waitpid(smtp.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int faxes = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Line buffering shows each row as it is finished, even when the output goes to a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/telquin-inbound-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  PdfBench(root, 200);
  RouteBench(root, faxes);
  // By now RouteBench has returned and its router and stores are destroyed, so nothing in this
  // process still uses them.
  fs::remove_all(root);
  return 0;
}
