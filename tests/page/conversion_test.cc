// SaveFax on real job files, with the server's message log.
#include "conversion.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "ini.h"
#include "job_file.h"
#include "log_reading.h"
#include "message_log.h"
#include "page_test_util.h"
#include "pdf_fixture.h"
#include "server_log.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

// Counts the entries of /proc/self/fd. The total includes ".", ".." and the descriptor opendir
// itself holds, so it is not an exact number of open files. Those extras are the same in each
// call, so two results can be compared to find a descriptor left open between them.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr)
    ++count;
  closedir(dir);
  return count;
}

// A test writes a job's files, calls SaveFax, then judges the outcome by the job file's keys, the
// message log and the pages of the TIFF. env_ is declared first because run_ and the log path
// derive from it, and so that it outlives conversion_. One conversion_ serves all jobs of a test,
// so state left by one job would show in the next.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    // The settings have to be stored before LoadSettings reads them.
    WriteSetting("RunInfo", "Run Directory", run_);
    WriteSetting("Control", "DetailedLogging", true);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its message
    // log.
    ASSERT_TRUE(OpenMessageFile());
    LoadSettings();
  }

  // A job as a business program leaves it: document first, Job last.
  void Job(const std::string& name, const std::string& document,
           const std::vector<std::pair<std::string, std::string>>& keys = {}) {
    test::WriteFile(run_ + "/" + name + ".TXT", document);
    JobFile(name, keys);
  }
  // Used alone when a job has no .TXT, either because the document is missing or because it is a
  // PDF. Calling it again for the same name sets Job back to Save, so a later check that Job was
  // cleared proves a new conversion.
  void JobFile(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [key, value] : keys)
      WriteIni(run_ + "/" + name + ".FXI", "Info", key, value);
    WriteIni(run_ + "/" + name + ".FXI", "Info", "Job", "Save");
  }
  // Settings are loaded again for each job, so a WriteSetting in the test body takes effect here.
  // The conversion's SaveFax takes no arguments: SetJobContext must have chosen the job first.
  void SaveFax(const std::string& name) {
    LoadSettings();
    SetJobContext(run_, name + ".FXI");
    conversion_->SaveFax();
  }
  // An empty value and an absent key both come back as "<missing>". A test that has to tell them
  // apart reads the file's text instead.
  std::string Key(const std::string& name, const std::string& key) {
    return ReadIni(run_ + "/" + name + ".FXI", "Info", key, "<missing>");
  }
  std::vector<std::string> Log() { return test::LogEntries(MessageLogPath(env_ / "home")); }
  // True if an entry begins with the prefix; rfind from position 0 can match nowhere else. The log
  // holds the entries of all jobs run so far in the test, so a prefix should carry something
  // peculiar to its job, such as a path.
  bool Logged(const std::string& prefix) {
    for (const std::string& entry : Log())
      if (entry.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
  std::string Path(const std::string& file) { return run_ + "/" + file; }

  test::IsolatedEnv env_;
  std::string run_;
  std::unique_ptr<DocumentConversion> conversion_ = MakeConversion();
};

TEST_F(ConversionTest, AOnePageJobLogsEveryStepAndEndsWithEmptyJobAndStatus) {
  Job("A", "Hello\r\n");
  SaveFax("A");
  const std::string run = run_;
  // The whole log is compared, so an extra, missing or reordered entry fails too. The test sets no
  // layout values, so the font, pitch and margins here are the ones used when neither settings nor
  // job file give any.
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Converting fax A from " + run + "/A.TXT to " + run + "/A.TIF",
                       "Read the control ini file '" + run + "/A.FXI'",
                       "Open '" + run + "/A.TXT'",
                       "Set imcForm to ''",
                       "Image Resolution is 0",
                       "Add Text ''",
                       "Add Text = ''\r\n   Lines = 1\r\n    Font = Lucida Console\r\n"
                       "     LPI = 6\r\n     CPI = 9.5\r\n    Left = .25\r\n     Top = .5",
                       "Save image as '" + run + "/A.TIF'",
                   }));
  // Both keys are there, empty, and read as missing.
  const std::string job_file = test::ReadFile(Path("A.FXI"));
  EXPECT_NE(job_file.find("Job="), std::string::npos);
  EXPECT_NE(job_file.find("Status="), std::string::npos);
  EXPECT_EQ(Key("A", "Job"), "<missing>");
  EXPECT_EQ(Key("A", "Status"), "<missing>");
  const auto pages = test::ReadPages(Path("A.TIF"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_FALSE(pages[0].Ink().empty());
}

TEST_F(ConversionTest, WithoutDetailedLoggingOnlyTheConversionIsLogged) {
  WriteSetting("Control", "DetailedLogging", false);
  Job("A", "Hello\n");
  SaveFax("A");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Converting fax A from " + Path("A.TXT") + " to " +
                                             Path("A.TIF")}));
}

TEST_F(ConversionTest, OnePagePerFormFeedPartThenTheAttachment) {
  test::WriteForm(Path("ATTACH.TIF"), 1000, 800, 200);
  // The last form feed has nothing after it and starts no page: three text pages plus the
  // attachment make four. The attachment's 1000 by 800 size tells it from the 1700-dot text pages
  // and shows that it is not scaled to them.
  Job("B", "page one\fpage two\r\n\fpage three\r\n\f", {{"Attach", "ATTACH.TIF"}});
  SaveFax("B");
  EXPECT_EQ(Key("B", "Job"), "<missing>");
  const auto pages = test::ReadPages(Path("B.TIF"));
  ASSERT_EQ(pages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].width, 1700);
    EXPECT_FALSE(pages[i].Ink().empty());
  }
  EXPECT_EQ(pages[3].width, 1000);
  EXPECT_EQ(pages[3].height, 800);
  // libtiff's own tools read the file as four G4 pages.
  std::string info;
  ASSERT_EQ(test::Run("tiffinfo " + Path("B.TIF"), &info), 0) << info;
  size_t g4 = 0;
  for (size_t at = info.find("CCITT Group 4"); at != std::string::npos;
       at = info.find("CCITT Group 4", at + 1))
    ++g4;
  EXPECT_EQ(g4, 4u) << info;
  std::string copy;
  // tiffinfo reads only the directories. Copying makes libtiff decode the image data as well, so a
  // damaged page would show up here.
  EXPECT_EQ(test::Run("tiffcp -c g4 " + Path("B.TIF") + " " + Path("copy.tif"), &copy), 0) << copy;
  EXPECT_EQ(test::ReadPages(Path("copy.tif")).size(), 4u);
}

TEST_F(ConversionTest, AMissingDocumentEndsTheJobWithAnError) {
  // A page file from before is put in place to show that it is removed even when the job fails.
  test::WriteFile(Path("C.TIF"), "old page file");
  JobFile("C", {});
  SaveFax("C");
  EXPECT_EQ(Key("C", "Job"), "Error");
  EXPECT_EQ(Key("C", "Status"), "Can't find text file");
  EXPECT_FALSE(std::filesystem::exists(Path("C.TIF")));
  // Detailed logging is on, yet there is no entry for reading the job file: the missing document
  // is noticed before that step.
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Converting fax C from " + Path("C.TXT") + " to " + Path("C.TIF"),
                       "Can't Find text file '" + Path("C.TXT") + "'"}));
}

TEST_F(ConversionTest, TheTestJobMovesOnToSending) {
  Job(kTestJobName, "01 3456789|\r\n\r\n", {{"ToFaxNo", "5551234"}, {"Priority", "10"}});
  SaveFax(kTestJobName);
  EXPECT_EQ(Key(kTestJobName, "Job"), "Send");
  EXPECT_EQ(Key(kTestJobName, "Status"), "<missing>");
  // The same word in lower case is an ordinary job, whose Job is cleared instead of moving on to
  // Send.
  Job("telquintest", "text\n");
  SaveFax("telquintest");
  EXPECT_EQ(Key("telquintest", "Job"), "<missing>");
}

TEST_F(ConversionTest, LayoutComesFromTheSettingsThenTheJobFile) {
  WriteSetting("Defaults", "Left Margin", ".3");
  WriteSetting("Defaults", "Top Margin", ".4");
  WriteSetting("Defaults", "CPI", "12");
  WriteSetting("Defaults", "WideCPI", "15");
  WriteSetting("Defaults", "LPI", "8");
  WriteSetting("Defaults", "Font", "Courier New");
  Job("D", "x\n");
  // E overrides everything but the top margin, which stays at .4 from the settings. Its CPI "Wide"
  // is replaced by WideCPI, so 15 is logged, not 12.
  Job("E", "x\n", {{"CPI", "Wide"}, {"Left", "1"}, {"LPI", "5"}, {"Font", "Liberation Mono"}});
  // The key name is found whatever its case; the value is not treated that way.
  Job("F", "x\n", {{"cpi", "wide"}});
  SaveFax("D");
  SaveFax("E");
  SaveFax("F");
  // Jobs are told apart by their values alone, since this entry does not name the job. It is
  // logged before the values are used, so F has one although its text step fails.
  auto add_text = [&](const std::string& values) {
    return Logged("Add Text = ''\r\n   Lines = 1\r\n" + values);
  };
  EXPECT_TRUE(add_text(
      "    Font = Courier New\r\n     LPI = 8\r\n     CPI = 12\r\n    Left = .3\r\n     Top = .4"));
  EXPECT_TRUE(
      add_text("    Font = Liberation Mono\r\n     LPI = 5\r\n     CPI = 15\r\n"
               "    Left = 1\r\n     Top = .4"));
  // Only the exact word stands for WideCPI; "wide" reads as 0 and the text
  // step fails, so the job is not converted.
  EXPECT_TRUE(
      add_text("    Font = Courier New\r\n     LPI = 8\r\n     CPI = wide\r\n    Left = .3\r\n     "
               "Top = .4"));
  EXPECT_EQ(Key("D", "Job"), "<missing>");
  EXPECT_EQ(Key("E", "Job"), "<missing>");
  EXPECT_EQ(Key("F", "Job"), "Save");
}

// Bad input: a clear entry, the job left as it should be, and the next job
// converted normally.
TEST_F(ConversionTest, BadInputIsLoggedAndTheNextJobConvertsNormally) {
  test::WriteForm(Path("GOOD.FXO"), 1700, 2200, 200);
  const std::string form = test::ReadFile(Path("GOOD.FXO"));
  // The first third of a good form: it starts like a valid image and then breaks off.
  test::WriteFile(Path("CUT.FXO"), form.substr(0, form.size() / 3));
  test::WriteFile(Path("TEXT.FXO"), "this is not an image\r\n");
  test::WriteForm(Path("ODD.FXO"), 1700, 2200, 200);
  // The form itself is good; its layout comes from the .FOI file with the same base name. The
  // 40-letter font name turning up in the expected log entry proves that this file was read.
  test::WriteFile(Path("ODD.FOI"), "[Info]\r\nLeft=zz\r\nTop=9e9\r\nCPI=abc\r\nLPI=\r\nFont=" +
                                       std::string(40, 'F') + "\r\n");
  test::WriteFile(Path("ZERO.IMG"), "");
  std::string binary(64 * 1024, '\0');
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (char& c : binary)
    c = static_cast<char>(random());
  std::string many_lines;
  // 40000 lines are more than the 32767 that a 16-bit line count can hold, hence the Overflow
  // expected for LONG.
  for (int i = 0; i < 40000; ++i)
    many_lines += "line " + std::to_string(i) + "\r\n";

  // An empty job means that Job was cleared, so the conversion succeeded; "Save" means the job is
  // left to be tried again. Where a step had been announced, the error text is appended to that
  // step's entry, so the prefix also shows how far the job got.
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::pair<std::string, std::string>> keys;
    const char* job;     // Job afterwards
    std::string report;  // an always entry that starts so
  } cases[] = {
      {"EMPTY",
       "",
       {},
       "Save",
       "Open '" + Path("EMPTY.TXT") +
           "'\r\nAn error has occured in "
           "SaveFax\r\nError # 62 - Input past end of file"},
      {"BINARY", binary, {}, "", "Converting fax BINARY"},
      {"LONG",
       many_lines,
       {},
       "Save",
       "Open '" + Path("LONG.TXT") +
           "'\r\nAn error has occured in SaveFax\r\nError # 6 - Overflow"},
      {"NOFORM",
       "x\n",
       {{"OverlayName", "NONE.FXO"}},
       "Save",
       "Set imcForm to '" + Path("NONE.FXO") +
           "'\r\nAn error has occured in SavePage\r\nError # 53 - "},
      {"CUTFORM",
       "x\n",
       {{"OverlayName", "CUT.FXO"}},
       "Save",
       "Set imcForm to '" + Path("CUT.FXO") + "'\r\nAn error has occured in SavePage\r\nError # "},
      {"TEXTFORM",
       "x\n",
       {{"OverlayName", "TEXT.FXO"}},
       "Save",
       "Set imcForm to '" + Path("TEXT.FXO") +
           "'\r\nAn error has occured in SavePage\r\nError # 31002 - "},
      {"ODDLAYOUT",
       "x\n",
       {{"OverlayName", "ODD.FXO"}},
       "Save",
       "Add Text = ''\r\n   Lines = 1\r\n    Font = " + std::string(40, 'F')},
      {"OUTSIDE",
       "x\n",
       {{"OverlayName", "../GOOD.FXO"}},
       "Save",
       "Open '" + Path("OUTSIDE.TXT") +
           "'\r\nAn error has occured in SaveFax\r\nError # 31002 - OverlayName '../GOOD.FXO'"},
      {"NOATTACH",
       "x\n",
       {{"Attach", "ZERO.IMG"}},
       "Save",
       "An error has occured in AddAttachment\r\nError # 31002 - "},
      {"FARATTACH",
       "x\n",
       {{"Attach", "../ATTACH.TIF"}},
       "Save",
       "An error has occured in AddAttachment\r\nError # 31002 - Attach '../ATTACH.TIF'"},
  };
  // Taken after SetUp, so whatever the fixture keeps open is part of the baseline.
  const int descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    Job(c.name, c.document, c.keys);
    SaveFax(c.name);
    EXPECT_EQ(Key(c.name, "Job"), c.job[0] ? c.job : "<missing>") << c.name;
    EXPECT_TRUE(Logged(c.report)) << c.name << ": " << Log().back();

    // Runs on the same conversion object straight after each bad job, so a form, page or error
    // left over from it would spoil this one. The form feed makes two pages.
    Job("GOOD", "good\fpage\n", {{"OverlayName", "GOOD.FXO"}});
    SaveFax("GOOD");
    EXPECT_EQ(Key("GOOD", "Job"), "<missing>") << "after " << c.name;
    EXPECT_EQ(test::ReadPages(Path("GOOD.TIF")).size(), 2u) << "after " << c.name;
    EXPECT_EQ(OpenDescriptors(), descriptors) << "after " << c.name;
  }
  // The text pages written before the attachment failed stay.
  EXPECT_EQ(test::ReadPages(Path("NOATTACH.TIF")).size(), 1u);
}

TEST_F(ConversionTest, AFailedConversionLeavesNoOldPageFileAndIsTriedAgain) {
  test::WriteFile(Path("G.TIF"), "pages of an earlier attempt");
  Job("G", "text\n", {{"OverlayName", "LATER.FXO"}});
  SaveFax("G");
  EXPECT_EQ(Key("G", "Job"), "Save");
  EXPECT_FALSE(std::filesystem::exists(Path("G.TIF")));
  test::WriteForm(Path("LATER.FXO"), 1700, 2200, 200);
  // The job file is not written again: Job=Save, left by the failed attempt, is enough once the
  // form exists.
  SaveFax("G");
  EXPECT_EQ(Key("G", "Job"), "<missing>");
  EXPECT_EQ(test::ReadPages(Path("G.TIF")).size(), 1u);
}

TEST_F(ConversionTest, APdfJobHasItsCoverSheetFirstAndNoOverlay) {
  test::WriteForm(Path("COVER.TIF"), 1700, 2200, 200);
  test::WriteForm(Path("FORM.FXO"), 1700, 2200, 200);
  std::vector<test::PdfPage> pages(2);
  pages[0].boxes = {{72, 648, 72, 72}};  // 1 inch from the top left
  pages[1].boxes = {{432, 72, 72, 72}};  // near the bottom right
  test::WriteFile(Path("ONLY.PDF"), test::MakePdf(pages));
  // There is no ONLY.TXT, so the PDF of that name is taken as the document. The overlay is named
  // only to show that it is ignored.
  JobFile("ONLY", {{"CoverSheet", "COVER.TIF"}, {"OverlayName", "FORM.FXO"}});
  SaveFax("ONLY");
  EXPECT_EQ(Key("ONLY", "Job"), "<missing>");
  EXPECT_EQ(Key("ONLY", "Status"), "<missing>");
  EXPECT_TRUE(Logged("Converting fax ONLY from " + Path("ONLY.PDF") + " to " + Path("ONLY.TIF")));
  const auto tif = test::ReadPages(Path("ONLY.TIF"));
  ASSERT_EQ(tif.size(), 3u);
  // The cover sheet with its frame, then the PDF's pages without the form.
  EXPECT_TRUE(tif[0].Black(1, 1100));
  EXPECT_TRUE(tif[0].Black(200, 250));  // the cover's square
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(tif[i].Black(1, 1100)) << "page " << i + 1;
    EXPECT_EQ(tif[i].xres, 200);
  }
  // PDF boxes are in points, 72 to the inch, measured from the bottom left; the page has 200 dots
  // per inch. The first box starts at 72 points, or 200 dots, and its top edge at 648 + 72 = 720
  // is 72 points below the top of a 792-point page. The second starts at 432 / 72 * 200 = 1200 and
  // ends 200 dots above the bottom, so its last inked row is 1999.
  const auto first = tif[1].Ink(), second = tif[2].Ink();
  EXPECT_EQ(first.left, 200);
  EXPECT_EQ(first.top, 200);
  EXPECT_EQ(second.left, 1200);
  EXPECT_EQ(second.bottom, 2200 - 200 - 1);
}

TEST_F(ConversionTest, ABadPdfAttachmentEndsTheJobAndNamesTheFile) {
  test::WriteFile(Path("LOCKED.PDF"),
                  test::ReadFile(std::string(getenv("TELQUIN_TEST_DATA")) + "/pdf/encrypted.pdf"));
  Job("L", "Order\r\n", {{"Attach", "LOCKED.PDF"}});
  SaveFax("L");
  const std::string says =
      "'" + Path("LOCKED.PDF") + "' is encrypted: a password is needed to open it";
  // Unlike the unusable image attachments above, which leave Job at Save, this one ends the job,
  // and Status gives the reason.
  EXPECT_EQ(Key("L", "Job"), "Error");
  EXPECT_EQ(Key("L", "Status"), says);
  // AddPdfPages, AddAttachment and SaveFax each report it.
  for (const char* procedure : {"AddPdfPages", "AddAttachment", "SaveFax"}) {
    // The text is searched for anywhere in an entry, because an error report can follow the text
    // of the step it interrupted.
    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& entry) {
      return entry.find(std::string("An error has occured in ") + procedure +
                        "\r\nError # 31021 - " + says) != std::string::npos;
    })) << procedure;
  }
  // The text page stays in the page file.
  EXPECT_EQ(test::ReadPages(Path("L.TIF")).size(), 1u);
}

}  // namespace
}  // namespace telquin
