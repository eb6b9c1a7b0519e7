// Routing rules, file names that stay in their folder, folder delivery,
// bounded programs, the PDF writer and the delivery journal on both stores.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_error.h"
#include "child_run.h"
#include "fax_fields.h"
#include "fax_pdf.h"
#include "fax_store.h"
#include "folder_delivery.h"
#include "pg_cluster.h"
#include "routing_rules.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin::inbound {
namespace {

// Exercises the inbound side against real files, child processes and stores: routing patterns and
// tables, file naming, folder delivery, PDF output, bounded programs and the delivery journal.
// Folder and Entry build the destinations and faxes the tests pass in, and Shell collects what
// external tools print. Tests that touch settings or disk hold an IsolatedEnv, and the folder
// tests share a two-page TIFF that SetUp writes. The journal tests run once per kind of store,
// with two named servers opened on one location.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened and a command that prints nothing both give an empty string, so
  // callers must check the content they expect.
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Fields not set here keep the defaults of Destination. A test that cares about file names passes
// its own pattern.
Destination Folder(const std::string& path, const std::string& pattern = "{date}_{id}") {
  Destination d;
  d.kind = DestinationKind::kFolder;
  d.folder = path;
  d.file_name = pattern;
  return d;
}

// Only the fields that delivery and naming read are filled in. The image is just a path here: the
// naming test passes "/x" and opens no file, while the delivery tests need a real TIFF.
fax::ReceivedEntry Entry(int64_t id, const std::string& image, const std::string& tsi = "+1 555") {
  fax::ReceivedEntry entry;
  entry.id = id;
  entry.received_at = 1700000000;
  entry.remote_id = tsi;
  entry.called_number = "5550100";
  entry.port = "Software line";
  entry.pages = 2;
  entry.image = image;
  return entry;
}

TEST(RoutingPatterns, BadPatternsAreRefusedWithTheirReason) {
  struct Case {
    const char* pattern;
    const char* reason;  // "" when good
  } cases[] = {
      {"", ""},
      {"555*", ""},
      {"5550[1-3]?", ""},
      {"[!0]*", ""},
      {"555[", "is not closed"},
      {"55]5", "closes no"},
      {"[9-0]", "runs backwards"},
      {"a\tb", "control character"},
  };
  for (const Case& c : cases) {
    // The reason is looked up as a substring, so the message may say more around it. An empty
    // reason stands for a good pattern and requires an empty message.
    const std::string problem = PatternProblem(c.pattern);
    if (*c.reason == '\0')
      EXPECT_EQ(problem, "") << c.pattern;
    else
      EXPECT_NE(problem.find(c.reason), std::string::npos) << c.pattern << ": " << problem;
  }
  // 201 plain digits hold nothing else to object to, so this refusal can only come from the
  // length.
  EXPECT_NE(PatternProblem(std::string(201, '5')), "");
}

// A pattern has to cover the text from its first to its last character: "555*" takes "5550100" but
// not "4555". The empty pattern is the exception and matches anything, which is how a rule leaves
// a field open.
TEST(RoutingPatterns, GlobsMatchWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "anything", true},
      {"555*", "5550100", true},
      {"555*", "4555", false},
      {"*100", "5550100", true},
      {"555?100", "5550100", true},
      {"5550[1-3]00", "5550200", true},
      {"5550[1-3]00", "5550400", false},
      {"[!4]*", "5", true},
      {"[!4]*", "4", false},
      {"*ACME*", "FROM ACME INC", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PatternMatches(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  // No backtracking blow-up on a hostile text.
  EXPECT_FALSE(PatternMatches("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(RoutingRules, FirstMatchRoutesByNumberLineSenderAndTimeElseTheDefault) {
  RoutingTable table;
  // The strings after the name are the called number, line, sender and hours, in that order. These
  // hours run past midnight: 19:00 and 07:59 fall inside, and 08:00 is already outside because the
  // end is exclusive.
  RoutingRule night{"night", "", "", "", "18:00-08:00", {Folder("/srv/night")}};
  RoutingRule sales{"sales", "555010?", "", "", "", {Folder("/srv/sales")}};
  RoutingRule acme{"acme", "", "Software*", "*ACME*", "", {Folder("/srv/acme")}};
  // Order decides here: 5550101 at 19:00 fits both night and sales, and night wins because it
  // stands first.
  table.rules = {night, sales, acme};
  table.default_rule = RoutingRule{"Default", "", "", "", "", {Folder("/srv/all")}};
  // The result is dereferenced unchecked, so this helper works only while the table has a default
  // rule. After the reset below, SelectRule is called directly and compared with null.
  auto pick = [&](const RouteQuery& q) { return SelectRule(table, q)->name; };
  EXPECT_EQ(pick({"5550101", "Software line", "X", 19 * 60}), "night");
  EXPECT_EQ(pick({"5550101", "Software line", "X", 7 * 60 + 59}), "night");
  EXPECT_EQ(pick({"5550101", "Software line", "X", 8 * 60}), "sales");
  EXPECT_EQ(pick({"5550200", "Software line", "ACME CORP", 12 * 60}), "acme");
  // The sender still fits acme, but the line "ttyS0" does not fit "Software*". A rule applies only
  // when all its conditions hold.
  EXPECT_EQ(pick({"5550200", "ttyS0", "ACME CORP", 12 * 60}), "Default");
  table.default_rule.reset();
  EXPECT_EQ(SelectRule(table, {"5550200", "ttyS0", "", 12 * 60}), nullptr);
}

TEST(RoutingRules, StoredInOrderAndExportedAndImportedWithTelquinReg) {
  test::IsolatedEnv env;
  Destination program;
  program.kind = DestinationKind::kProgram;
  // The argument with a space and the {id} placeholder must come back unchanged as separate list
  // elements, which shows that the stored form keeps argument boundaries.
  program.program = {"/usr/local/bin/file-fax", "--id", "{id}", "a b"};
  program.timeout_seconds = 30;
  Destination mail;
  mail.kind = DestinationKind::kMail;
  mail.recipient = "orders@example.test";
  RoutingTable table;
  table.rules = {{"orders", "5550100", "", "", "08:00-18:00", {Folder("/srv/orders"), mail}},
                 {"archive", "", "", "*", "", {program}}};
  table.default_rule = RoutingRule{"", "", "", "", "", {Folder("/srv/inbox", "{tsi}")}};
  ASSERT_EQ(SaveRoutingTable(table), "");

  // Out through telquin-reg, the table deleted, back in: the same rules.
  const std::string reg = env / "routing.reg";
  const std::string bin = test::BinDir() + "/telquin-reg";
  // The single quotes keep the shell from eating the backslashes in the key name. The redirection
  // sends the export to the file, so Shell itself returns nothing of use.
  Shell(bin + " export 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\Routing' > " + reg);
  // Saving an empty table clears the stored rules. Without this step the import could do nothing
  // and the checks below would still pass on the old ones.
  ASSERT_EQ(SaveRoutingTable({}), "");
  EXPECT_TRUE(LoadRoutingTable().rules.empty());
  ASSERT_EQ(test::RunProgram("telquin-reg", {"import", reg}), 0);

  std::vector<std::string> problems;
  RoutingTable loaded = LoadRoutingTable(&problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(loaded.rules.size(), 2u);
  EXPECT_EQ(loaded.rules[0].name, "orders");
  EXPECT_EQ(loaded.rules[0].hours, "08:00-18:00");
  ASSERT_EQ(loaded.rules[0].destinations.size(), 2u);
  EXPECT_EQ(loaded.rules[0].destinations[1].recipient, "orders@example.test");
  EXPECT_EQ(loaded.rules[1].destinations[0].program, program.program);
  EXPECT_EQ(loaded.rules[1].destinations[0].timeout_seconds, 30);
  ASSERT_TRUE(loaded.default_rule);
  EXPECT_EQ(loaded.default_rule->destinations[0].file_name, "{tsi}");
}

TEST(RoutingRules, ABadRuleIsRefusedWhenSavedAndNothingChanges) {
  test::IsolatedEnv env;
  RoutingTable good;
  good.rules = {{"ok", "", "", "", "", {Folder("/srv/ok")}}};
  ASSERT_EQ(SaveRoutingTable(good), "");
  struct Case {
    RoutingRule rule;
    const char* reason;
  } cases[] = {
      {{"r", "555[", "", "", "", {Folder("/srv")}}, "called number pattern \"555[\""},
      {{"r", "", "", "", "8-18", {Folder("/srv")}}, "HH:MM-HH:MM"},
      {{"r", "", "", "", "", {}}, "no destination"},
      {{"r", "", "", "", "", {Folder("relative")}}, "absolute path"},
      {{"r", "", "", "", "", {Folder("/srv", "../{id}")}}, "must not hold \"/\""},
      {{"r", "", "", "", "", {Folder("/srv", ".hidden")}}, "start with \".\""},
  };
  // The bad rule is appended to a good one, so a save that wrote rules before checking them all
  // would leave a trace. The count of one at the end rules that out.
  for (const Case& c : cases) {
    RoutingTable bad = good;
    bad.rules.push_back(c.rule);
    const std::string why = SaveRoutingTable(bad);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  Destination printer;
  printer.kind = DestinationKind::kPrinter;
  printer.printer = "-o evil";
  RoutingTable bad = good;
  bad.rules.push_back({"p", "", "", "", "", {printer}});
  EXPECT_NE(SaveRoutingTable(bad).find("not a CUPS queue name"), std::string::npos);
  EXPECT_EQ(LoadRoutingTable().rules.size(), 1u);
}

TEST(FileNames, NoFieldOrPatternLeadsOutOfTheFolder) {
  FaxFields fields = FieldsOf(Entry(42, "/x"));
  struct Case {
    std::string tsi;
    std::string pattern;
  } cases[] = {
      {"../../etc/passwd", "{tsi}"},
      {"/etc/cron.d/x", "{tsi}_{id}"},
      {std::string("a\0b", 3), "{tsi}"},
      {std::string(500, 'x'), "{tsi}{tsi}{tsi}_{id}"},
      {"..", "{tsi}"},
      {"", "{tsi}"},
  };
  for (const Case& c : cases) {
    fields["tsi"] = c.tsi;
    const std::string name = SafeFileName(c.pattern, fields);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_NE(name[0], '.') << name;
    // Three times 500 characters must be cut to at most 180 bytes, and the cut must spare the fax
    // ID, which the next check looks for.
    EXPECT_LE(name.size(), 180u);
    EXPECT_NE(name.find("42"), std::string::npos) << "the fax ID is always in the name: " << name;
  }
  fields["tsi"] = "+49 30 1234";
  EXPECT_EQ(SafeFileName("{date}_{tsi}_{id}", fields), fields["date"] + "_+49_30_1234_42");
  // A pattern without {id} gets the ID appended, so two faxes with the same fields do not share a
  // name.
  EXPECT_EQ(SafeFileName("fax", fields), "fax_42");
}

class FolderDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = env_ / "rx.tif";
    // The drawn pages are kept in memory so that the PDF test can compare decoded dots with the
    // source, not with another decoder's output.
    pages_ = {test::PatternPage(1728, 1100, 1), test::PatternPage(1728, 1100, 2)};
    test::WritePages(image_, pages_, 204, 98);
    folder_ = env_ / "in";
    std::filesystem::create_directories(folder_);
  }
  // Directory order is unspecified, hence the sort. Hidden names are listed too, so a leftover
  // temporary file makes a comparison fail.
  std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::IsolatedEnv env_;
  std::string image_, folder_;
  std::vector<test::Page> pages_;
};

TEST_F(FolderDelivery, TiffPdfAndIniAppearUnderTheFaxIdAndAgainReplaceThem) {
  const fax::ReceivedEntry fax = Entry(7, image_, "ACME/../x");
  // The second round must replace the three files. The exact listing below would show any extra
  // copy or temporary file.
  for (int round = 0; round < 2; ++round)
    DeliverToFolder(Folder(folder_, "fax_{tsi}_{id}"), fax);
  EXPECT_EQ(Listing(folder_),
            (std::vector<std::string>{"fax_ACME_.._x_7.ini", "fax_ACME_.._x_7.pdf",
                                      "fax_ACME_.._x_7.tif"}));
  EXPECT_EQ(test::ReadFile(folder_ + "/fax_ACME_.._x_7.tif"), test::ReadFile(image_));
  const std::string ini = test::ReadFile(folder_ + "/fax_ACME_.._x_7.ini");
  EXPECT_NE(ini.find("FaxID=7\r\n"), std::string::npos);
  // Only the file name is cleaned, turning "ACME/../x" into "ACME_.._x"; the INI keeps the
  // sender's ID as received.
  EXPECT_NE(ini.find("RemoteID=ACME/../x\r\n"), std::string::npos);
  EXPECT_NE(ini.find("PDF=fax_ACME_.._x_7.pdf\r\n"), std::string::npos);
}

TEST_F(FolderDelivery, LinksNeverLeadAWriteOutOfTheFolder) {
  const std::string outside = env_ / "outside";
  std::filesystem::create_directories(outside);
  test::WriteFile(outside + "/victim", "keep");
  // A link at the file's own name is replaced, not followed.
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (folder_ + "/f_7.ini").c_str()), 0);
  DeliverToFolder(Folder(folder_, "f_{id}"), Entry(7, image_));
  EXPECT_EQ(test::ReadFile(outside + "/victim"), "keep");
  struct stat info {};
  // lstat looks at the entry itself. stat would follow a surviving link and report the victim,
  // also a regular file, so the check would pass wrongly.
  ASSERT_EQ(lstat((folder_ + "/f_7.ini").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // A folder that is itself a link is refused with its reason.
  const std::string link = env_ / "linked";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  try {
    DeliverToFolder(Folder(link), Entry(8, image_));
    FAIL() << "delivered through a link";
  } catch (const AppError& error) {
    EXPECT_NE(error.description().find("symbolic link"), std::string::npos) << error.description();
  }
  EXPECT_EQ(Listing(outside), std::vector<std::string>{"victim"});
}

TEST_F(FolderDelivery, AFolderThatCannotBeWrittenFailsAndLeavesNoTemporaryFile) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders";
  chmod(folder_.c_str(), 0555);
  EXPECT_THROW(DeliverToFolder(Folder(folder_), Entry(9, image_)), AppError);
  chmod(folder_.c_str(), 0755);
  EXPECT_TRUE(Listing(folder_).empty());
}

TEST_F(FolderDelivery, ThePdfCarriesEachPageAtItsOwnResolutionAndDecodesToTheSameDots) {
  const std::string pdf = env_ / "fax.pdf";
  ASSERT_EQ(WriteFaxPdf(image_, pdf), 2);
  // 1728 dots at 204 dpi by 1100 rows at 98 dpi: 609.9 x 808.2 points.
  const std::string info = Shell("pdfinfo " + pdf);
  const size_t pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  // Six characters skip "Pages:", and atoi passes over the padding before the number.
  EXPECT_EQ(std::atoi(info.c_str() + pages + 6), 2) << info;
  EXPECT_NE(info.find("609.882 x 808.163 pts"), std::string::npos) << info;
  // Decoded by poppler at the page's own dots: the received pages exactly.
  const std::string out = env_ / "page";
  Shell("pdftoppm -rx 204 -ry 98 -mono " + pdf + " " + out);
  for (int page = 1; page <= 2; ++page) {
    const std::string pbm = out + "-" + std::to_string(page) + ".pbm";
    std::ifstream file(pbm, std::ios::binary);
    std::string magic;
    int width = 0, height = 0;
    file >> magic >> width >> height;
    // Exactly one whitespace byte separates the PBM header from the dots. Left unread, it would
    // shift every row by a byte.
    file.get();
    ASSERT_EQ(magic, "P4") << pbm;
    ASSERT_EQ(width, 1728);
    ASSERT_EQ(height, 1100);
    long different = 0;
    std::vector<char> row(static_cast<size_t>((width + 7) / 8));
    for (int y = 0; y < height; ++y) {
      file.read(row.data(), static_cast<std::streamsize>(row.size()));
      for (int x = 0; x < width; ++x) {
        // PBM packs eight dots to a byte, leftmost in the highest bit: x = 10 is in byte 1,
        // shifted right by 5. A row of 1728 dots takes 216 bytes.
        const int dot = (row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
        different += dot != pages_[static_cast<size_t>(page - 1)].At(x, y);
      }
    }
    EXPECT_EQ(different, 0) << "page " << page;
  }
  // A page that is not G4 is refused, named.
  const std::string raw = env_ / "raw.tif";
  // The same page stored as 8-bit grey, so the image kind is what differs from the accepted file.
  test::WritePages(raw, {pages_[0]}, 204, 98, test::PageKind::kGrey8);
  try {
    WriteFaxPdf(raw, env_ / "raw.pdf");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_NE(error.description().find("page 1"), std::string::npos) << error.description();
  }
}

TEST(BoundedPrograms, ExitStatusIsKeptAndAProgramThatHangsIsKilledAtItsBound) {
  test::IsolatedEnv env;
  // Polls for up to about ten seconds (1000 times 10 ms), so a run that never reports an outcome
  // fails the checks instead of hanging the test.
  auto wait = [](const std::string& work) {
    for (int i = 0; i < 1000; ++i) {
      if (auto outcome = CheckMonitored(work))
        return *outcome;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ChildOutcome{};
  };
  // A run is known only by its work folder, so each program gets its own.
  const std::string a = env / "a", b = env / "b", c = env / "c";
  for (const std::string& dir : {a, b, c})
    std::filesystem::create_directories(dir);
  // Arguments reach the program as given: no shell sees them.
  StartMonitored(a, {"/bin/sh", "-c", "echo \"$1:$TELQUIN_FAX_ID\"; exit 3", "x", "$(touch y);"},
                 {"TELQUIN_FAX_ID=12"}, 10);
  ChildOutcome exited = wait(a);
  EXPECT_EQ(exited.kind, ChildOutcome::kExited);
  EXPECT_EQ(exited.code, 3);
  EXPECT_EQ(exited.output, "$(touch y);:12\n");
  const auto started = std::chrono::steady_clock::now();
  StartMonitored(b, {"/bin/sleep", "60"}, {}, 1);
  EXPECT_FALSE(CheckMonitored(b)) << "still running";
  ChildOutcome timed_out = wait(b);
  EXPECT_EQ(timed_out.kind, ChildOutcome::kTimedOut);
  // The program would sleep for 60 seconds with a bound of one; ending within five shows that it
  // was stopped and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  StartMonitored(c, {"/no/such/program"}, {}, 1);
  EXPECT_EQ(wait(c).kind, ChildOutcome::kNotStarted);
  // A folder in which nothing was started still yields an outcome, so a caller polling it does not
  // wait forever.
  EXPECT_EQ(CheckMonitored(env / "never").value().kind, ChildOutcome::kNotStarted);
}

// The journal and its guard, on SQLite and PostgreSQL alike.
class Journal : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { cluster_ = new test::PgCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() && !cluster_->ok())
      GTEST_SKIP() << "no PostgreSQL server for this test: " << cluster_->reason();
    const std::string location = GetParam() ? cluster_->url() : env_ / "fax.db";
    // Both handles open the same location under different server names, which lets a test see what
    // one server may do with the other's faxes.
    store_ = fax::OpenFaxStore(location, "one");
    other_ = fax::OpenFaxStore(location, "two");
  }
  int64_t Receive(fax::FaxStore& store, int64_t when) {
    fax::ReceivedFax received;
    received.remote_id = "TSI";
    received.called_number = "5550100";
    received.pages = 1;
    received.image = "/spool/rx-1.tif";
    return store.InsertReceived(received, when);
  }
  test::IsolatedEnv env_;
  std::unique_ptr<fax::FaxStore> store_, other_;
  static test::PgCluster* cluster_;
};
test::PgCluster* Journal::cluster_ = nullptr;

TEST_P(Journal, AFaxIsRoutedOnceByItsServerAndKeptUntilEveryDeliveryIsDone) {
  const int64_t id = Receive(*store_, 1000);
  const int64_t foreign = Receive(*other_, 1000);
  std::vector<fax::ReceivedEntry> unrouted = store_->UnroutedReceived(10);
  ASSERT_EQ(unrouted.size(), 1u) << "each server routes its own";
  EXPECT_EQ(unrouted[0].id, id);
  EXPECT_EQ(unrouted[0].called_number, "5550100");
  fax::Delivery a, b;
  a.index = 1;
  a.target = "folder /a";
  b.index = 2;
  b.target = "mail to x@y";
  // The first plan wins and later ones return false without adding deliveries, so a fax picked up
  // twice is still delivered once.
  ASSERT_TRUE(store_->PlanDeliveries(id, "orders", {a, b}, 1001));
  EXPECT_FALSE(store_->PlanDeliveries(id, "orders", {a, b}, 1002)) << "routed twice";
  EXPECT_TRUE(store_->UnroutedReceived(10).empty());
  EXPECT_EQ(store_->RoutedBy(id).value_or(""), "orders");

  std::vector<fax::Delivery> due = store_->DeliveriesDue(1001, 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(other_->DeliveriesDue(1001, 10).empty());
  // Undelivered: neither deleting nor the retention lets it go.
  EXPECT_TRUE(store_->DeleteEntries({id}).empty());
  EXPECT_TRUE(store_->ReceivedPastRetention(999999).empty());
  ASSERT_TRUE(store_->Find(id));

  fax::Delivery first = due[0];
  first.state = "done";
  store_->UpdateDelivery(first, 1002);
  fax::Delivery second = due[1];
  second.state = "retry";
  second.attempts = 1;
  // The retry time is inclusive: nothing is due at 1050, and the delivery is due at exactly 1100.
  second.next_try = 1100;
  second.last_error = "421 try later";
  store_->UpdateDelivery(second, 1002);
  EXPECT_TRUE(store_->DeliveriesDue(1050, 10).empty()) << "a retry waits for its time";
  ASSERT_EQ(store_->DeliveriesDue(1100, 10).size(), 1u);
  EXPECT_EQ(store_->DeliveriesOf(id)[1].last_error, "421 try later");
  std::vector<fax::ReceivedRow> newest = store_->NewestReceived(10);
  ASSERT_EQ(newest.size(), 2u) << "every server's, for the panel";
  // Both faxes were received at 1000, so the one inserted later comes first.
  EXPECT_EQ(newest[0].fax.id, foreign);
  EXPECT_EQ(newest[1].fax.id, id);
  EXPECT_EQ(newest[1].deliveries, 2);
  EXPECT_EQ(newest[1].done, 1);
  second.state = "done";
  store_->UpdateDelivery(second, 1101);

  EXPECT_TRUE(store_->ReceivedPastRetention(1000).empty()) << "not older than the cut";
  // The cut is strict: a fax received at 1000 is not past a cut of 1000 but is past 1001. The
  // other server's fax, equally old but not yet routed, stays out of the list.
  EXPECT_EQ(store_->ReceivedPastRetention(1001), std::vector<int64_t>{id});
  // Both finished deliveries become open again, which is why the delete that follows is refused
  // until the loop marks them done.
  EXPECT_EQ(store_->DeliverAgain(id, 1200), 2);
  EXPECT_TRUE(store_->DeleteEntries({id}).empty()) << "delivering again keeps it";
  for (fax::Delivery d : store_->DeliveriesOf(id)) {
    d.state = "done";
    store_->UpdateDelivery(d, 1300);
  }
  // On a shared store only this server's files are its own to remove.
  EXPECT_EQ(store_->DeleteEntries({id, foreign}).size(), GetParam() ? 1u : 2u);
  EXPECT_FALSE(store_->Find(id));
  EXPECT_TRUE(store_->DeliveriesOf(id).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, Journal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace telquin::inbound
