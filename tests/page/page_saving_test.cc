// Forms chosen, fixed up and laid out by their layout files; pages saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "ini.h"
#include "page.h"
#include "page_test_util.h"
#include "test_env.h"

namespace telquin {
namespace {

// Members are initialised in declaration order, so the three controls must stay above page, which
// is built by dereferencing them.
struct Controls {
  std::unique_ptr<ImageControl> form = CreateImageControl();
  std::unique_ptr<ImageControl> text = CreateImageControl();
  std::unique_ptr<ImageControl> main = CreateImageControl();
  PageControls page{*form, *text, *main};
};

// Forms at the resolutions away from 200 are scaled by 200 / (resolution - 1), so 2550 dots at 300
// dpi become 2550 x 200 / 299 = 1705.7, rounded to 1706. The rows at 199, 200 and 201 dpi keep
// their size and leave no entry. The 8-bit row keeps its size too but is brought down to two
// colours.
TEST(FixImage, ScalesByTheResolutionMinusOneAndReducesColours) {
  struct Case {
    int width, height, resolution, depth;
    int new_width, new_height;
    std::vector<std::string> entries;
  } cases[] = {
      {2550, 3300, 300, 1, 1706, 2207, {"Change res from 300"}},
      {1000, 1000, 204, 1, 985, 985, {"Change res from 204"}},
      {1000, 1000, 202, 1, 995, 995, {"Change res from 202"}},
      {1000, 1000, 201, 1, 1000, 1000, {}},
      {1000, 1000, 200, 1, 1000, 1000, {}},
      {1000, 1000, 199, 1, 1000, 1000, {}},
      {100, 50, 72, 1, 282, 141, {"Change res from 72"}},
      {600, 800, 200, 8, 600, 800, {"Reduce colors"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "form.tif";
    test::WriteForm(path, c.width, c.height, c.resolution, c.depth);
    auto form = CreateImageControl();
    form->SetPicture(path);
    // A new reporter for each case, so that Texts() can be compared as a whole with the expected
    // entries.
    test::RecordingReporter reporter;
    FixImage(*form, reporter);
    EXPECT_EQ(reporter.Texts(), c.entries) << c.resolution << " dpi";
    EXPECT_EQ(form->ImageWidth(), c.new_width) << c.resolution << " dpi";
    EXPECT_EQ(form->ImageHeight(), c.new_height) << c.resolution << " dpi";
    EXPECT_EQ(form->ImageColors(), 2) << c.resolution << " dpi";
  }
}

TEST(FixImage, AFailureIsReportedAndNotPassedOn) {
  auto form = CreateImageControl();
  test::TempDir dir;
  test::WriteForm(dir / "form.tif", 100, 100, 1);
  form->SetPicture(dir / "form.tif");
  test::RecordingReporter reporter;
  FixImage(*form, reporter);  // 1 dpi: the resolution minus one is 0
  // The call returns normally. The failure shows in the second entry, which begins with the text
  // of the step that was under way.
  ASSERT_EQ(reporter.entries.size(), 2u);
  EXPECT_EQ(reporter.entries[1].text.rfind(
                "Change res from 1\r\nAn error has occured in FixImage\r\nError # 11 - ", 0),
            0u);
  // A failed scaling leaves the picture at the size it was loaded with.
  EXPECT_EQ(form->ImageWidth(), 100);
}

// Plays the part of SaveFax: Key and Layout write the ini files, Start chooses the first form and
// Page saves one page. Keys must be written before Start, which reads them.
class SavePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.run_directory = dir_.path();
    job_.job_file = dir_ / "JOB.FXI";
    job_.page_file = dir_ / "JOB.TIF";
    // Left, top, CPI, LPI and font. At 200 dpi the text starts 50 dots from the left and 100 dots
    // from the top, in cells 20 dots wide and about 33 high.
    job_.layout = {".25", ".5", "10", "6", "Lucida Console"};
    // Takes the place of the CPI when a layout file says Wide.
    job_.wide_cpi = "16";
  }
  void Key(const std::string& key, const std::string& value) {
    WriteIni(job_.job_file, "Info", key, value);
  }
  // The layout file lies beside the form under the same name with the extension FOI, so the form's
  // name is enough to find it.
  void Layout(const std::string& form, const std::string& key, const std::string& value) {
    WriteIni(LayoutFilePath(dir_ / form), "Info", key, value);
  }
  // What SaveFax does with the forms before the first page.
  void Start() {
    // A true result means that page one has a cover sheet. The overlay then has to wait: SavePage
    // goes over to it once page one is saved.
    job_.cover_sheet = SetOverlay(job_, "CoverSheet", reporter_);
    if (!job_.cover_sheet)
      SetOverlay(job_, "OverlayName", reporter_);
  }
  void Page(const std::vector<std::string>& lines) {
    // Rows are counted from 1, so index 0 holds a filler that the count leaves out.
    std::vector<std::string> rows{""};
    rows.insert(rows.end(), lines.begin(), lines.end());
    // Not const, because SavePage sets it back to 0 once the page is saved, ready for the lines of
    // the next one.
    int16_t count = static_cast<int16_t>(lines.size());
    SavePage(job_, controls_.page, reporter_, rows, count);
    EXPECT_EQ(count, 0);
  }
  // The Add Text entries, one per page.
  std::vector<std::string> AddTextEntries() const {
    std::vector<std::string> found;
    // The equals sign matters: a page also leaves a step entry "Add Text ''", which must not be
    // counted here.
    for (const auto& entry : reporter_.entries)
      if (entry.text.rfind("Add Text = ", 0) == 0)
        found.push_back(entry.text);
    return found;
  }

  test::TempDir dir_;
  PageJob job_;
  Controls controls_;
  test::RecordingReporter reporter_;
};

TEST_F(SavePageTest, WithoutFormsEveryPageIsBlankAndThePagesGoIntoOneFile) {
  // With pages_saved at 0 the first page replaces whatever file is there, and later pages are
  // added to it. If the old text stayed, the file could not be read as a TIFF.
  test::WriteFile(job_.page_file, "an old page file");
  Start();
  Page({"one"});
  Page({"two", "lines"});
  Page({"three"});
  EXPECT_EQ(job_.pages_saved, 3);
  const auto pages = test::ReadPages(job_.page_file);
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) {
    // Without a form the page is 8.5 x 11 inches at 200 dpi.
    EXPECT_EQ(page.width, 1700);
    EXPECT_EQ(page.height, 2200);
    EXPECT_EQ(page.compression, 4);  // COMPRESSION_CCITTFAX4
    EXPECT_FLOAT_EQ(page.xres, 200);
    EXPECT_FLOAT_EQ(page.yres, 200);
    // Left .25: the first character's cell starts at 50 dots.
    EXPECT_GE(page.Ink().left, 50);
    // A cell at 10 CPI is 200 / 10 = 20 dots wide, so the first letter must show ink before the
    // last dot of its cell.
    EXPECT_LT(page.Ink().left, 50 + 19);
  }
  // Guards the indexes below. The first five entries follow page one through its steps: form,
  // resolution, text, text settings, save. The resolution is 0 because no form is loaded.
  ASSERT_GE(reporter_.entries.size(), 5u);
  EXPECT_EQ(reporter_.entries[0].text, "Set imcForm to ''");
  EXPECT_EQ(reporter_.entries[1].text, "Image Resolution is 0");
  EXPECT_EQ(reporter_.entries[2].text, "Add Text ''");
  EXPECT_EQ(reporter_.entries[3].text.rfind("Add Text = ''\r\n   Lines = 1\r\n", 0), 0u);
  EXPECT_EQ(reporter_.entries[4].text, "Save image as '" + job_.page_file + "'");
  for (const auto& entry : reporter_.entries)
    EXPECT_TRUE(entry.detail) << entry.text;
}

TEST_F(SavePageTest, CoverSheetForPageOneThenTheOverlayWithTheirLayoutFiles) {
  test::WriteForm(dir_ / "COVER.TIF", 1000, 1400, 200, 1, false);
  // A form without marks leaves the text as the sole ink, which the Ink() checks below depend on.
  test::WriteForm(dir_ / "FORM1.FXO", 1600, 2000, 200, 1, false);
  // The two layout files set different keys, so a value carried over from the cover sheet can be
  // told from one that the overlay sets.
  Layout("COVER.TIF", "Top", "2");
  Layout("FORM1.FXO", "Left", "1");
  Layout("FORM1.FXO", "CPI", "Wide");
  Key("CoverSheet", "COVER.TIF");
  Key("OverlayName", "FORM1.FXO");
  Start();
  EXPECT_TRUE(job_.cover_sheet);
  Page({"cover"});
  // Saving page one clears the flag and brings in the overlay, so pages two and three share
  // FORM1.FXO.
  EXPECT_FALSE(job_.cover_sheet);
  Page({"second"});
  Page({"third"});
  const auto pages = test::ReadPages(job_.page_file);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].width, 1000);
  EXPECT_EQ(pages[0].height, 1400);
  for (int i : {1, 2}) {
    EXPECT_EQ(pages[i].width, 1600);
    EXPECT_EQ(pages[i].height, 2000);
  }
  // The cover sheet's Top stays in force: the overlay's file sets no Top.
  const auto entries = AddTextEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].find("CPI = 10\r\n    Left = .25\r\n     Top = 2"), std::string::npos)
      << entries[0];
  // Wide has become 16, taken from wide_cpi, and Left is now the overlay's own 1.
  for (int i : {1, 2})
    EXPECT_NE(entries[i].find("CPI = 16\r\n    Left = 1\r\n     Top = 2"), std::string::npos)
        << entries[i];
  // Row 1 stands at 2 inches + one line, 1 inch from the left edge.
  EXPECT_GE(pages[1].Ink().top, 400 + 33);
  // A line at 6 LPI is 200 / 6 = 33 dots high, so row 1 covers about 433 to 466.
  EXPECT_LT(pages[1].Ink().top, 400 + 67);
  EXPECT_GE(pages[1].Ink().left, 200);
  // At 16 CPI a cell is 12.5 dots wide, so the first letter's ink begins within 12 dots of the
  // text's left edge.
  EXPECT_LT(pages[1].Ink().left, 200 + 12);
  EXPECT_TRUE(reporter_.Has("Read the overlay ini file '" + dir_ / "COVER.FOI" + "'"));
  EXPECT_TRUE(reporter_.Has("Set imcForm to '" + dir_ / "COVER.TIF" + "'"));
}

TEST_F(SavePageTest, CoverSheetWithoutOverlayLeavesLaterPagesBlank) {
  test::WriteForm(dir_ / "COVER.TIF", 1000, 1400, 200);
  Key("CoverSheet", "COVER.TIF");
  Start();
  Page({"a"});
  Page({"b"});
  const auto pages = test::ReadPages(job_.page_file);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 1000);
  // The cover sheet serves page one alone. With no OverlayName the next page falls back to the
  // blank size instead of repeating the cover.
  EXPECT_EQ(pages[1].width, 1700);
  EXPECT_EQ(pages[1].height, 2200);
}

TEST_F(SavePageTest, LowerCaseWideInALayoutFileReadsAsZeroAndTheTextStepFails) {
  test::WriteForm(dir_ / "FORM.FXO", 1700, 2200, 200);
  // Wide in that spelling is exchanged for wide_cpi. This one stays as it is, reads as the number
  // 0 and makes the text step fail with error 11.
  Layout("FORM.FXO", "CPI", "wide");
  Key("OverlayName", "FORM.FXO");
  Start();
  try {
    Page({"text"});
    FAIL() << "a page without its text was saved";
  } catch (const AppError& error) {
    // AddText records its own error and does not pass it on. SavePage then fails with kImageEmpty,
    // and that is what the caller gets.
    EXPECT_EQ(error.number(), kImageEmpty);
  }
  EXPECT_TRUE(
      reporter_.Has("Add Text = ''\r\n   Lines = 1\r\n    Font = Lucida Console\r\n"
                    "     LPI = 6\r\n     CPI = wide\r\n    Left = .25\r\n     Top = .5\r\n"
                    "An error has occured in AddText\r\nError # 11 - "));
  // SavePage adds an entry of its own, so the log holds the cause as well as the error that ended
  // the page.
  EXPECT_TRUE(reporter_.Has("Add Text ''\r\nAn error has occured in SavePage\r\nError # "));
}

TEST_F(SavePageTest, OverlaysAreFixedUpBeforeTheTextAndLandscapeTurnsPortrait) {
  // The 300 dpi form is scaled, 3300 x 200 / 299 = 2207, and the one at 201 dpi is left alone. The
  // 8-bit form keeps its size and loses its colours. The last is wider than high, so its width and
  // height change places.
  struct Case {
    int width, height, resolution, depth;
    int page_width, page_height;
  } cases[] = {
      {2550, 3300, 300, 1, 1706, 2207},
      {1700, 2200, 201, 1, 1700, 2200},
      {1700, 2200, 200, 8, 1700, 2200},
      {2200, 1700, 200, 1, 1700, 2200},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "FORM" + std::to_string(++n) + ".FXO";
    test::WriteForm(dir_ / name, c.width, c.height, c.resolution, c.depth);
    Key("OverlayName", name);
    // Back to 0, so the next page starts the page file anew and one page is read back per case.
    job_.pages_saved = 0;
    Start();
    Page({"text"});
    const auto pages = test::ReadPages(job_.page_file);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, c.page_width) << name;
    EXPECT_EQ(pages[0].height, c.page_height) << name;
  }
  EXPECT_TRUE(reporter_.Has("Reduce colors"));
}

TEST_F(SavePageTest, ALandscapePageIsTurnedWithItsText) {
  // The form is blank, so the ink box measured below is that of the text alone.
  test::WriteForm(dir_ / "WIDE.FXO", 2200, 1700, 200, 1, false);
  Key("OverlayName", "WIDE.FXO");
  Start();
  Page({"TURNED TEXT ON A LANDSCAPE FORM"});
  const auto page = test::ReadPages(job_.page_file).at(0);
  ASSERT_EQ(page.width, 1700);
  ASSERT_EQ(page.height, 2200);
  const auto ink = page.Ink();
  ASSERT_FALSE(ink.empty());
  // The line ran along the top of the landscape form: now it runs down
  // along one side, taller than wide.
  EXPECT_GT(ink.bottom - ink.top, 10 * (ink.right - ink.left));
  // Before turning, the line lay about 133 to 166 dots below the top edge. Turned one way it ends
  // up left of 200, turned the other way right of 1700 - 200 = 1500. Either direction passes.
  EXPECT_TRUE(ink.left < 200 || ink.right > 1500) << ink.left << " " << ink.right;
}

TEST_F(SavePageTest, AFormChangedOnDiskBetweenPagesIsLoadedAfresh) {
  test::WriteForm(dir_ / "FORM.FXO", 1700, 2200, 200);
  Key("OverlayName", "FORM.FXO");
  Start();
  Page({"one"});
  // Name and size in dots stay the same and just the resolution changes, so the width of the
  // second page tells whether the file was read again.
  test::WriteForm(dir_ / "FORM.FXO", 1700, 2200, 300);
  Page({"two"});
  const auto pages = test::ReadPages(job_.page_file);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 1700);
  EXPECT_EQ(pages[1].width, 1137);  // 1700 / 299 x 200
}

TEST_F(SavePageTest, FormsOutsideTheRunDirectoryFailNamingKeyAndValue) {
  const std::pair<const char*, const char*> cases[] = {{"OverlayName", "../FORM.FXO"},
                                                       {"OverlayName", "sub/FORM.FXO"},
                                                       {"CoverSheet", "/etc/FORM.FXO"},
                                                       {"CoverSheet", ".."}};
  for (const auto& [key, value] : cases) {
    // A directory per case gives a job file that holds this one key.
    test::TempDir dir;
    job_.run_directory = dir.path();
    job_.job_file = dir / "JOB.FXI";
    job_.pages_saved = 0;
    WriteIni(job_.job_file, "Info", key, value);
    reporter_.entries.clear();
    // Start stands outside the try block: a refused name does not fail here but when the page is
    // saved.
    Start();
    try {
      Page({"text"});
      ADD_FAILURE() << key << " " << value;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kImageUnreadable);
      EXPECT_NE(error.description().find(std::string(key) + " '" + value + "'"), std::string::npos)
          << error.description();
    }
    // The step text shows the directory and value joined. The error after it names the key and the
    // value as written in the job file, which tells the user what to change there.
    EXPECT_TRUE(reporter_.Has("Set imcForm to '" + dir / value +
                              "'\r\nAn error has occured in "
                              "SavePage\r\nError # 31002 - " +
                              key + " '" + value + "'"))
        << reporter_.Texts().back();
  }
}

TEST_F(SavePageTest, MissingAndUnreadableFormsFailThePage) {
  test::WriteFile(dir_ / "TEXT.FXO", "not an image at all\n");
  test::WriteForm(dir_ / "GOOD.FXO", 1700, 2200, 200);
  const std::string good = test::ReadFile(dir_ / "GOOD.FXO");
  // Half of a good TIFF still begins like one but breaks off before its end, so a check of the
  // first bytes would not be enough to refuse it.
  test::WriteFile(dir_ / "CUT.FXO", good.substr(0, good.size() / 2));
  // A missing file has an error number of its own, while a text file and a cut image share
  // kImageUnreadable.
  const std::pair<const char*, long> cases[] = {
      {"NONE.FXO", kFileNotFound}, {"TEXT.FXO", kImageUnreadable}, {"CUT.FXO", kImageUnreadable}};
  for (const auto& [name, number] : cases) {
    Key("OverlayName", name);
    job_.pages_saved = 0;
    Start();
    try {
      Page({"text"});
      ADD_FAILURE() << name;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), number) << name << ": " << error.description();
      EXPECT_NE(error.description().find(name), std::string::npos) << error.description();
    }
  }
}

// A link may lead out of the run directory, and a FIFO would hang the
// server in open(): both are refused, each with its reason, the page fails
// as for any refused name, and nothing blocks.
TEST_F(SavePageTest, LinkedFormsAndFifosAreRefusedWithTheirReason) {
  test::TempDir outside;
  // A well-formed form, so that following the link would save a page and fail the case.
  test::WriteForm(outside / "SECRET.FXO", 1700, 2200, 200);
  test::WriteForm(dir_ / "GOOD.FXO", 1700, 2200, 200);
  ASSERT_EQ(symlink((outside / "SECRET.FXO").c_str(), (dir_ / "LINK.FXO").c_str()), 0);
  // Nothing writes to this FIFO, so a plain open for reading would wait without end.
  ASSERT_EQ(mkfifo((dir_ / "PIPE.FXO").c_str(), 0600), 0);
  const struct {
    const char* key;
    const char* value;
    const char* reason;
  } cases[] = {{"OverlayName", "LINK.FXO", "symbolic link"},
               {"OverlayName", "PIPE.FXO", "FIFO"},
               {"CoverSheet", "LINK.FXO", "symbolic link"},
               {"CoverSheet", "PIPE.FXO", "FIFO"}};
  for (const auto& c : cases) {
    // The job file is written whole instead of through Key, so that the key of the case before is
    // gone.
    test::WriteFile(job_.job_file, std::string("[Info]\n") + c.key + "=" + c.value + "\n");
    job_.pages_saved = 0;
    Start();
    try {
      Page({"text"});
      ADD_FAILURE() << c.key << " " << c.value;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kImageUnreadable) << error.description();
      // The key and value must open the message, since rfind with position 0 matches at the start
      // alone. The reason may stand further on.
      EXPECT_EQ(error.description().rfind(std::string(c.key) + " '" + c.value +
                                              "' does not name a file in the run directory",
                                          0),
                0u)
          << error.description();
      EXPECT_NE(error.description().find(c.reason), std::string::npos) << error.description();
    }
  }
  // A layout file that links elsewhere is not read: its Top stays unused.
  WriteIni(outside / "SECRET.FOI", "Info", "Top", "3");
  // The form is a regular file here and just its layout file is a link, so this tests the reading
  // of layouts by itself.
  ASSERT_EQ(symlink((outside / "SECRET.FOI").c_str(), (dir_ / "GOOD.FOI").c_str()), 0);
  test::WriteFile(job_.job_file, "[Info]\nOverlayName=GOOD.FXO\n");
  job_.pages_saved = 0;
  Start();
  // The value from SetUp is still there; following the link would have made it 3. No page is
  // needed, as Start reads the layout file.
  EXPECT_EQ(job_.layout.top, ".5");
}

// A page file swapped for a link between two pages: the next page is not
// added to the file the link leads to.
TEST_F(SavePageTest, APageIsNeverAddedThroughALink) {
  test::TempDir outside;
  const std::string victim = outside / "VICTIM.TIF";
  Start();
  Page({"one"});
  // The file moves away with its one page and a link to it takes its place. One page is saved by
  // now, so the next would be added and not start a new file.
  std::filesystem::rename(job_.page_file, victim);
  ASSERT_EQ(symlink(victim.c_str(), job_.page_file.c_str()), 0);
  EXPECT_THROW(Page({"two"}), AppError);
  // The refusal must come before anything is written: the file behind the link still holds its one
  // page.
  EXPECT_EQ(test::ReadPages(victim).size(), 1u);
}

}  // namespace
}  // namespace telquin
