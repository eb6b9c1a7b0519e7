// Version texts: the panel's own from its numbers, other files' from their
// version records, looked for folder by folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_error.h"
#include "panel_support.h"
#include "versions.h"

namespace telquin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Record(const std::string& file_version, const std::string& translation = "040904B0") {
  return {{"\\VarFileInfo\\Translation", translation},
          {"\\StringFileInfo\\" + translation.substr(0, 8) + "\\FileVersion", file_version}};
}

TEST(Versions, PanelVersionTextFromItsNumbers) {
  EXPECT_EQ(PanelVersionText(2, 1, 1), "2.01.0001");
  EXPECT_EQ(PanelVersionText(3, 12, 345), "3.12.0345");
  EXPECT_EQ(PanelVersionText(10, 0, 0), "10.00.0000");
  EXPECT_EQ(PanelVersionText(0, 0, 0), "0.00.0000");
  EXPECT_EQ(PanelVersionText(99, 99, 9999), "99.99.9999");
  for (auto [major, minor, revision] : {std::tuple{100, 0, 0}, {1, 100, 0}, {1, 0, 10000}}) {
    try {
      PanelVersionText(major, minor, revision);
      ADD_FAILURE() << "no overflow for " << major << "." << minor << "." << revision;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kOverflow);
    }
  }
}

TEST(Versions, FileVersionTextRules) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Pairs pairs;
    const char* text;
  } cases[] = {
      {"two_parts", Record("8.0"), "8.0.0000"},
      {"three_parts", Record("8.0.1"), "8.0.1"},
      {"one_part", Record("8"), "8"},
      {"server_form", Record("2.01.0001"), "2.01.0001"},
      {"no_file_version", {{"\\VarFileInfo\\Translation", "040904B0"}}, ""},
      {"no_translation", {{"\\StringFileInfo\\040904B0\\FileVersion", "1.2"}}, "Unknown"},
      // The first translation decides, in upper case and eight digits.
      {"first_translation",
       {{"\\VarFileInfo\\Translation", "40704e4 040904B0"},
        {"\\StringFileInfo\\040904B0\\FileVersion", "1.1"},
        {"\\StringFileInfo\\040704E4\\FileVersion", "7.7"}},
       "7.7.0000"},
      {"long_value", Record(std::string(200, '9')), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteVersionedFile(dir / c.name, c.pairs);
    std::string text = GetFileVersionText(c.name, dir.path(), {});
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(text, std::string(127, '9'));
    }
  }
  test::WriteFile(dir / "not_elf", "just text");
  EXPECT_EQ(GetFileVersionText("not_elf", dir.path(), {}), "Unknown");
  EXPECT_EQ(GetFileVersionText("missing", dir.path(), {}), "Unknown");
}

TEST(Versions, FoldersAreSearchedInOrder) {
  test::TempDir program, system1, system2, work;
  test::WriteVersionedFile(system2 / "libtelquin_fax.so", Record("4.5"));
  std::vector<std::string> system = {system1.path(), system2.path()};
  // Found only in a system folder.
  EXPECT_EQ(GetFileVersionText("libtelquin_fax.so", program.path(), system), "4.5.0000");
  // An earlier system folder wins over a later one.
  test::WriteVersionedFile(system1 / "libtelquin_fax.so", Record("3.3"));
  EXPECT_EQ(GetFileVersionText("libtelquin_fax.so", program.path(), system), "3.3.0000");
  // The current directory comes before the system folders.
  test::WriteVersionedFile(work / "libtelquin_fax.so", Record("2.2"));
  const auto old_dir = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  EXPECT_EQ(GetFileVersionText("libtelquin_fax.so", program.path(), system), "2.2.0000");
  // The program folder comes first; a file there without a record is passed
  // over.
  test::WriteFile(program / "libtelquin_fax.so", "no record");
  EXPECT_EQ(GetFileVersionText("libtelquin_fax.so", program.path(), system), "2.2.0000");
  test::WriteVersionedFile(program / "libtelquin_fax.so", Record("1.1"));
  EXPECT_EQ(GetFileVersionText("libtelquin_fax.so", program.path(), system), "1.1.0000");
  std::filesystem::current_path(old_dir);
}

TEST(Versions, SystemFoldersAreTheLibraryFolders) {
  auto folders = SystemLibraryFolders();
  ASSERT_GE(folders.size(), 3u);
  // An installed panel finds the components in their private folder and the
  // server in bindir.
  EXPECT_EQ(folders[0], TELQUIN_PRIVATE_LIBDIR);
  EXPECT_EQ(folders[1], TELQUIN_INSTALL_BINDIR);
  EXPECT_EQ(folders.back(), "/usr/lib");
}

}  // namespace
}  // namespace telquin
