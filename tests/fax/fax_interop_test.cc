// Our fax calls against fax software we did not write: efax (its own T.30,
// Class 1) on the far modem of an emulated modem pair, in real time.

#include <gtest/gtest.h>
#include <poll.h>
#include <spandsp.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_error.h"
#include "child_process.h"
#include "fax_control.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"
#include "modem_pair.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;
using test::Child;
namespace fs = std::filesystem;

bool HaveEfax() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (access((std::string(dir) + "/efax").c_str(), X_OK) == 0)
      return true;
  return false;
}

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
void WriteG3Page(const std::string& path, const test::Page& page, int y_dpi) {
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

// Dots that differ between `page` and the rows of `fax` below a header of
// `header` rows. efax draws its header line over the page's first rows at
// standard resolution and adds rows below the page: those are its own.
long DotsBelowHeader(const test::Page& page, const test::Page& fax, int header) {
  constexpr int kEfaxHeaderRows = 16;
  if (fax.width != page.width || fax.height < header + page.height)
    return page.width * static_cast<long>(page.height);
  long different = 0;
  for (int row = kEfaxHeaderRows; row < page.height; ++row)
    for (int x = 0; x < fax.width; ++x)
      different += fax.At(x, row + header) != page.At(x, row);
  return different;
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

// A line too poor for V.17: efax refuses the garbled training (FTT) at each
// V.17 speed, and the page arrives whole over V.29 9600.
TEST_F(FaxInterop, ALineTooPoorForV17FallsBackAndEfaxReceivesAtV29) {
  pair_.GarbleFastCarriers(0, test::ModemPair::kV17);
  test::Page page = test::PatternPage(fax::kFaxWidth, 600, 71);
  const std::string fax_file = env_ / "one.fmf";
  fax::WriteFaxFile(fax_file, {ToBitmap(page, 98)});
  const std::string prefix = env_ / "fallback";
  auto efax = EfaxReceiver(prefix);
  std::this_thread::sleep_for(1s);
  auto line = OurLine();
  fax::lines::SendReport report = Send(fax_file, *line);
  EXPECT_EQ(report.outcome.status, "Sent 1 page(s)");
  EXPECT_EQ(report.outcome.speed, 9600);
  const std::vector<int> carriers = pair_.FastCarriersSent(0);
  ASSERT_FALSE(carriers.empty());
  EXPECT_EQ(carriers.front(), 145);  // V.17 14400 first
  EXPECT_EQ(carriers.back(), 96);    // the page over V.29 9600
  EXPECT_EQ(efax->Wait(30s), 0) << "efax did not end well, see " << prefix << ".log";
  std::vector<std::string> stored = EfaxPages(prefix);
  ASSERT_EQ(stored.size(), 1u);
  std::vector<test::ReadPage> got = test::ReadPages(stored[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(test::DifferentDots(page, got[0].page, 0), 0);
}

// efax dies after its second page of five (it makes its page files ahead
// of the pages): the call must end as a failure that says what arrived,
// never as sent.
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
    while (!done && EfaxPages(prefix).size() < 4)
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
  EXPECT_NE(report.outcome.status.find("the far end hung up during the call"), std::string::npos)
      << report.outcome.status;
  EXPECT_NE(report.outcome.status.find("confirmed " + std::to_string(report.outcome.pages_sent) +
                                       " of 5 page(s)"),
            std::string::npos)
      << report.outcome.status;
  EXPECT_GE(report.outcome.pages_sent, 2) << report.outcome.status;
  EXPECT_LT(report.outcome.pages_sent, 5) << report.outcome.status;
  EXPECT_TRUE(report.details.reached);
}

// efax calls and sends two pages; our modem line answers after its ring
// and files both pages whole.
TEST_F(FaxInterop, AFaxFromEfaxIsAnsweredAndArrivesWhole) {
  std::vector<test::Page> pages = {test::PatternPage(fax::kFaxWidth, 1100, 7),
                                   test::PatternPage(fax::kFaxWidth, 1100, 8)};
  std::vector<std::string> argv = {"efax",        "-d", pair_.path(1), "-o1", "-l",
                                   "EFAX SENDER", "-v", "ewinchr",     "-t",  "5550199"};
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string file = env_ / ("page" + std::to_string(i) + ".tif");
    WriteG3Page(file, pages[i], 196);
    argv.push_back(file);
  }
  auto line = OurLine(true);
  Child efax(argv, env_ / "efax-send.log");
  bool rang = false;
  for (int waited = 0; !rang && waited < 60; ++waited)
    rang = line->WaitForCall(500);
  ASSERT_TRUE(rang) << "no call rang in";
  fax::lines::ReceiveRequest request;
  request.rx_image = env_ / "received.tif";
  request.station_id = "ORBISTON";
  fax::lines::ReceiveReport report = fax::lines::ReceiveOnLine(*line, request);
  ASSERT_TRUE(report.received) << report.status;
  EXPECT_EQ(report.received->status, "Received");
  EXPECT_EQ(report.received->pages, 2);
  EXPECT_EQ(report.received->remote_id, "EFAX SENDER");
  EXPECT_EQ(report.received->resolution, "Fine");
  EXPECT_EQ(report.received->port, "Modem 1");
  EXPECT_EQ(efax.Wait(30s), 0) << "efax did not end well, see its log";
  std::vector<test::ReadPage> got = test::ReadPages(report.received->image);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].compression, COMPRESSION_CCITTFAX4);
    // efax puts a header line of its own above each page (and a few rows
    // below): the page must be there whole between them.
    long best = -1;
    for (int header = 0; header <= 64 && best != 0; ++header)
      if (long different = DotsBelowHeader(pages[i], got[i].page, header);
          best < 0 || different < best)
        best = different;
    EXPECT_EQ(best, 0) << "page " << i;
  }
  EXPECT_FALSE(fs::exists(env_ / "received.tif.part"));
}

// efax dies while it sends the second of four pages: what arrived is kept,
// as received in part.
TEST_F(FaxInterop, AFaxFromEfaxThatBreaksOffIsKeptAsReceivedInPart) {
  std::vector<std::string> argv = {"efax", "-d",          pair_.path(1), "-o1",
                                   "-l",   "EFAX SENDER", "-t",          "5550199"};
  for (int i = 0; i < 4; ++i) {
    const std::string file = env_ / ("page" + std::to_string(i) + ".tif");
    WriteG3Page(file, test::PatternPage(fax::kFaxWidth, 1100, 50 + i), 98);
    argv.push_back(file);
  }
  auto line = OurLine(true);
  Child efax(argv, env_ / "efax-send.log");
  const std::string image = env_ / "received.tif";
  std::atomic<bool> done{false};
  std::thread killer([&] {
    // spandsp writes a page's directory when the page is over.
    std::error_code error;
    while (!done && !(fs::exists(image + ".part") && fs::file_size(image + ".part", error) > 2000))
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);  // into the second page
    efax.Kill();
  });
  bool rang = false;
  for (int waited = 0; !rang && waited < 60; ++waited)
    rang = line->WaitForCall(500);
  ASSERT_TRUE(rang);
  fax::lines::ReceiveReport report = fax::lines::ReceiveOnLine(*line, {image, "ORBISTON", {}, -1});
  done = true;
  killer.join();
  ASSERT_TRUE(report.received) << report.status;
  EXPECT_EQ(report.received->status.rfind("Received in part: ", 0), 0u) << report.received->status;
  EXPECT_GE(report.received->pages, 1);
  EXPECT_LT(report.received->pages, 4);
  EXPECT_NE(report.received->hangup_code, 0);
  EXPECT_EQ(test::ReadPages(image).size(), static_cast<size_t>(report.received->pages));
  EXPECT_FALSE(fs::exists(image + ".part"));
}

// The whole server: the modem is detected, set to answer, and a fax that
// efax sends lands in the received log with every column and its image.
TEST_F(FaxInterop, TheServerAnswersAndFilesAFaxFromEfax) {
  fs::create_directory(env_ / "lock");
  setenv("TELQUIN_LOCK_DIR", (env_ / "lock").c_str(), 1);
  setenv("TELQUIN_FAX_PORTS", pair_.path(0).c_str(), 1);
  {
    auto display = CreateFaxControl(FaxControlRole::kDisplay);
    int done = 0;
    display->OnConfigurationDone([&] { ++done; });
    display->AutoDetect();
    for (int waited = 0; done == 0 && waited < 300; ++waited) {
      pollfd ready{display->EventDescriptor(), POLLIN, 0};
      if (poll(&ready, 1, 100) == 1)
        display->ProcessEvents();
    }
    ASSERT_EQ(display->DeviceCount(), 1) << "the modem was not detected";
  }
  EXPECT_THROW(SetModemOptions(pair_.path(0), "answer;ring=2"), AppError);
  SetModemOptions(pair_.path(0), "rings=1");
  auto server = CreateFaxControl(FaxControlRole::kSend);
  server->StartQueueRunner();
  server->SetAnswerFaxID("ORBISTON ANSWERS");  // as the server's tick sets it
  test::Page page = test::PatternPage(fax::kFaxWidth, 1100, 31);
  WriteG3Page(env_ / "page.tif", page, 98);
  Child efax({"efax", "-d", pair_.path(1), "-o1", "-l", "EFAX SENDER", "-v", "ewinchr", "-t",
              "5550199", env_ / "page.tif"},
             env_ / "efax-send.log");
  EXPECT_EQ(efax.Wait(90s), 0) << "efax did not end well, see its log";
  // The caller heard whom it reached.
  const std::string efax_log = test::ReadFile(env_ / "efax-send.log");
  const size_t remote = efax_log.find("remote ID -> ");
  ASSERT_NE(remote, std::string::npos) << efax_log;
  const size_t end = efax_log.find('\n', remote);
  const std::string ident = efax_log.substr(remote + 13, end - remote - 13);
  const size_t first = ident.find_first_not_of(' ');
  EXPECT_EQ(first == std::string::npos ? "" : ident.substr(first), "ORBISTON ANSWERS");
  auto checker = CreateFaxControl(FaxControlRole::kCheck);
  checker->SetLog(kFaxLogReceived);
  for (int waited = 0; checker->LogEntries() == 0 && waited < 100; ++waited) {
    std::this_thread::sleep_for(100ms);
    checker->SetLog(kFaxLogReceived);
  }
  ASSERT_EQ(checker->LogEntries(), 1);
  std::vector<std::string> row = checker->LogRow(0);
  ASSERT_EQ(row.size(), 22u);
  EXPECT_EQ(row[5], "Received");
  EXPECT_EQ(row[7], "1");          // pages
  EXPECT_EQ(row[11], "Standard");  // resolution
  EXPECT_EQ(row[13], "0");         // hang-up code
  EXPECT_EQ(row[16], "EFAX SENDER");
  EXPECT_EQ(row[21], checker->LogFaxFile(0));
  std::vector<test::ReadPage> got = test::ReadPages(checker->LogFaxFile(0));
  ASSERT_EQ(got.size(), 1u);
  long best = -1;
  for (int header = 0; header <= 64 && best != 0; ++header)
    if (long different = DotsBelowHeader(page, got[0].page, header); best < 0 || different < best)
      best = different;
  EXPECT_EQ(best, 0);
  server.reset();
  unsetenv("TELQUIN_FAX_PORTS");
  unsetenv("TELQUIN_LOCK_DIR");
}

// Both ends ours, over the modem pair: with error correction the pages go
// as T.6 in image frames that this side frames itself; without it, as 2D
// coding. Either way they arrive dot for dot.
TEST(FaxModemPair, OurModemLinesSendAndReceiveWithAndWithoutEcm) {
  struct Case {
    bool ecm;
    const char* compression;
  };
  for (const Case& c : {Case{true, "MMR"}, Case{false, "MR"}}) {
    test::IsolatedEnv env;
    test::ModemPair pair;
    std::vector<test::Page> pages = {test::PatternPage(fax::kFaxWidth, 1100, 21),
                                     test::PatternPage(fax::kFaxWidth, 1100, 22)};
    const std::string fax_file = env / "two.fmf";
    fax::WriteFaxFile(fax_file, {ToBitmap(pages[0], 196), ToBitmap(pages[1], 196)});
    fax::lines::Class1Settings answering;
    answering.port_path = pair.path(0);
    answering.port_name = "Modem 1";
    answering.answers = true;
    answering.ecm = c.ecm;
    fax::lines::Class1Line answerer(answering);
    fax::lines::ReceiveReport received;
    std::thread answer([&] {
      for (int waited = 0; waited < 60; ++waited)
        if (answerer.WaitForCall(500)) {
          received = fax::lines::ReceiveOnLine(answerer, {env / "rx.tif", "ANSWERER", {}, -1});
          return;
        }
    });
    fax::lines::Class1Settings sending;
    sending.port_path = pair.path(1);
    sending.port_name = "Modem 2";
    sending.ecm = c.ecm;
    fax::lines::Class1Line sender(sending);
    fax::lines::SendReport sent =
        fax::lines::SendOnLine(sender, {"5550100", fax_file, "ORBISTON", {}});
    answer.join();
    EXPECT_TRUE(sent.outcome.success) << sent.outcome.status;
    EXPECT_EQ(sent.details.ecm, c.ecm);
    EXPECT_EQ(sent.details.compression, c.compression);
    EXPECT_EQ(sent.outcome.speed, 14400);
    EXPECT_EQ(sent.outcome.remote_id, "ANSWERER");
    ASSERT_TRUE(received.received) << received.status;
    EXPECT_EQ(received.received->status, "Received");
    EXPECT_EQ(received.details.ecm, c.ecm);
    EXPECT_EQ(received.received->remote_id, "ORBISTON");
    std::vector<test::ReadPage> got = test::ReadPages(received.received->image);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(test::DifferentDots(pages[i], got[i].page, 0), 0) << c.compression << " page " << i;
  }
}

}  // namespace
}  // namespace telquin
