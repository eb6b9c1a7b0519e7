// Our fax calls against fax software we did not write: efax (its own T.30,
// Class 1) on the far modem of an emulated modem pair, in real time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spandsp.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"
#include "modem_pair.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool HaveEfax() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (access((std::string(dir) + "/efax").c_str(), X_OK) == 0)
      return true;
  return false;
}

// A program of the test, started without a shell; its output goes to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 while it still runs after `limit`.
  int Wait(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return exited_ ? status_ : -1;
  }
  void Kill() {
    if (pid_ > 0 && !exited_)
      kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

fax::Bitmap ToBitmap(const test::Page& page, int y_dpi) {
  fax::Bitmap bitmap;
  bitmap.width = page.width;
  bitmap.height = page.height;
  bitmap.x_dpi = 204;
  bitmap.y_dpi = y_dpi;
  bitmap.dots = page.dots;
  return bitmap;
}

// One page as a G3 TIFF (what efax sends).
[[maybe_unused]] void WriteG3Page(const std::string& path, const test::Page& page, int y_dpi) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.height);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<double>(y_dpi));
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<uint8_t> row((page.width + 7) / 8);
  for (int y = 0; y < page.height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < page.width; ++x)
      if (page.At(x, y))
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  TIFFClose(tiff);
}

// efax's received pages, in order.
std::vector<std::string> EfaxPages(const std::string& prefix) {
  std::vector<std::string> pages;
  for (int page = 1;; ++page) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%03d", page);
    if (!fs::exists(prefix + suffix))
      return pages;
    pages.push_back(prefix + suffix);
  }
}

class FaxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveEfax())
      GTEST_SKIP() << "efax is not installed (Debian package efax)";
  }

  // efax answering on the far modem after its first ring, storing pages
  // under `prefix`.
  std::unique_ptr<Child> EfaxReceiver(const std::string& prefix) {
    return std::make_unique<Child>(
        std::vector<std::string>{"efax", "-d", pair_.path(1), "-o1", "-iS0=1", "-w", "-l",
                                 "EFAX RECEIVER", "-r", prefix, "-v", "ewinchr"},
        prefix + ".log");
  }

  fax::lines::SendReport Send(const std::string& fax_file, fax::lines::Line& line) {
    fax::lines::SendRequest request;
    request.number = "555-0100";
    request.tx_file = fax_file;
    request.station_id = "ORBISTON";
    return fax::lines::SendOnLine(line, request);
  }

  std::unique_ptr<fax::lines::Class1Line> OurLine(bool answers = false) {
    fax::lines::Class1Settings settings;
    settings.port_path = pair_.path(0);
    settings.port_name = "Modem 1";
    settings.answers = answers;
    return std::make_unique<fax::lines::Class1Line>(settings);
  }

  test::IsolatedEnv env_;
  test::ModemPair pair_{3};
};

// Three calls in a row on one modem, each to a fresh efax: one fine page,
// ten standard pages, one standard page; efax stores every page dot for dot.
TEST_F(FaxInterop, FaxesSentToEfaxArriveWholeThreeInARow) {
  struct Case {
    int pages;
    int y_dpi;
    int height;
  };
  const Case cases[] = {{1, 196, 2200}, {10, 98, 300}, {1, 98, 1100}};
  auto line = OurLine();
  int call = 0;
  for (const Case& c : cases) {
    ++call;
    std::vector<test::Page> pages;
    std::vector<fax::Bitmap> bitmaps;
    for (int i = 0; i < c.pages; ++i) {
      pages.push_back(test::PatternPage(fax::kFaxWidth, c.height, call * 16 + i));
      bitmaps.push_back(ToBitmap(pages.back(), c.y_dpi));
    }
    const std::string fax_file = env_ / ("call" + std::to_string(call) + ".fmf");
    fax::WriteFaxFile(fax_file, bitmaps);
    const std::string prefix = env_ / ("efax" + std::to_string(call));
    auto efax = EfaxReceiver(prefix);
    std::this_thread::sleep_for(1s);  // efax sets the modem up
    fax::lines::SendReport report = Send(fax_file, *line);
    EXPECT_TRUE(report.outcome.success) << "call " << call << ": " << report.outcome.status;
    EXPECT_EQ(report.outcome.status, "Sent " + std::to_string(c.pages) + " page(s)");
    EXPECT_EQ(report.outcome.pages_sent, c.pages);
    EXPECT_EQ(report.outcome.resolution, c.y_dpi > 100 ? "Fine" : "Standard");
    EXPECT_EQ(report.outcome.hangup_code, 0);
    EXPECT_EQ(report.outcome.remote_id, "EFAX RECEIVER");
    EXPECT_GE(report.outcome.speed, 9600);
    EXPECT_EQ(efax->Wait(30s), 0) << "efax did not end well, see " << prefix << ".log";
    std::vector<std::string> stored = EfaxPages(prefix);
    ASSERT_EQ(stored.size(), static_cast<size_t>(c.pages)) << "call " << call;
    for (int i = 0; i < c.pages; ++i) {
      std::vector<test::ReadPage> got = test::ReadPages(stored[i]);
      ASSERT_EQ(got.size(), 1u) << stored[i];
      EXPECT_EQ(got[0].page.width, fax::kFaxWidth) << stored[i];
      EXPECT_NEAR(got[0].y_dpi, c.y_dpi, 2) << stored[i];
      EXPECT_EQ(test::DifferentDots(pages[i], got[0].page, 0), 0) << stored[i];
    }
  }
}

// Nobody answers: the modem gives up after its rings, the call fails
// saying so, and the line can dial again.
TEST_F(FaxInterop, AFarEndThatNeverAnswersFailsAsNoAnswer) {
  const std::string fax_file = env_ / "one.fmf";
  fax::WriteFaxFile(fax_file, {ToBitmap(test::PatternPage(fax::kFaxWidth, 300, 1), 98)});
  auto line = OurLine();
  fax::lines::SendReport report = Send(fax_file, *line);
  EXPECT_FALSE(report.outcome.success);
  EXPECT_EQ(report.outcome.status, "Failed: no answer (the modem answered NO ANSWER)");
  EXPECT_EQ(report.outcome.pages_sent, 0);
  EXPECT_FALSE(report.details.reached);
  EXPECT_EQ(pair_.Calls(), 0);
}

// efax dies after the second page of five: the call must end as a failure
// that says pages may have arrived, never as sent.
TEST_F(FaxInterop, AFarEndKilledMidFaxEndsAsAnHonestFailure) {
  std::vector<fax::Bitmap> bitmaps;
  for (int i = 0; i < 5; ++i)
    bitmaps.push_back(ToBitmap(test::PatternPage(fax::kFaxWidth, 600, 40 + i), 98));
  const std::string fax_file = env_ / "five.fmf";
  fax::WriteFaxFile(fax_file, bitmaps);
  const std::string prefix = env_ / "killed";
  auto efax = EfaxReceiver(prefix);
  std::this_thread::sleep_for(1s);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done && EfaxPages(prefix).size() < 2)
      std::this_thread::sleep_for(20ms);
    efax->Kill();
  });
  auto line = OurLine();
  fax::lines::SendReport report = Send(fax_file, *line);
  done = true;
  killer.join();
  EXPECT_FALSE(report.outcome.success) << report.outcome.status;
  EXPECT_EQ(report.outcome.status.rfind("Failed: ", 0), 0u) << report.outcome.status;
  EXPECT_NE(report.outcome.hangup_code, 0);
  EXPECT_GE(report.outcome.pages_sent, 2) << report.outcome.status;
  EXPECT_LT(report.outcome.pages_sent, 5) << report.outcome.status;
  EXPECT_TRUE(report.details.reached);
}

}  // namespace
}  // namespace telquin
