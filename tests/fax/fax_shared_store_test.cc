// The fax store on a real PostgreSQL server that the test starts: schema,
// claims of several servers, leases, a lost database, what each server sees.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "fax_store.h"
#include "pg_cluster.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

class SharedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new test::PgCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_->ok())
      GTEST_SKIP() << "no PostgreSQL server for this test: " << cluster_->reason();
    setenv("TELQUIN_FAXDB", cluster_->url().c_str(), 1);
    setenv("TELQUIN_FAX_SPOOL", (env_ / "spool").c_str(), 1);
    // Each test starts on an empty queue.
    auto any = CreateFaxControl(FaxControlRole::kDisplay);
    for (int16_t log = 0; log <= 4; ++log) {
      any->SetLog(log);
      std::vector<int32_t> all;
      for (int32_t i = 0; i < any->LogEntries(); ++i)
        all.push_back(i);
      any->DeleteLogEntries(all);
    }
    test::WritePages(env_ / "P.TIF", {test::PatternPage(1700, 100, 0)}, 200, 200);
    any->ImportFiles(env_ / "P.FMF", env_ / "P.TIF", 0);
  }
  void TearDown() override {
    unsetenv("TELQUIN_FAX_SPOOL");
    unsetenv("TELQUIN_SERVER_NAME");
    unsetenv("TELQUIN_FAX_LEASE");
  }
  int32_t Queue(const std::string& server) {
    setenv("TELQUIN_SERVER_NAME", server.c_str(), 1);
    auto fax = CreateFaxControl(FaxControlRole::kSend);
    fax->SetFaxNumber("555");
    fax->SetFaxFiles(env_ / "P.FMF");
    fax->SendFax();
    return fax->FaxLogID();
  }

  static test::PgCluster* cluster_;
  test::IsolatedEnv env_;
};

test::PgCluster* SharedStore::cluster_ = nullptr;

TEST_F(SharedStore, ServersClaimingAtOnceNeverTakeTheSameFax) {
  constexpr int kFaxes = 60;
  for (int i = 0; i < kFaxes; ++i)
    Queue(i % 2 ? "alpha" : "beta");
  std::vector<std::vector<int64_t>> taken(3);
  std::vector<std::thread> servers;
  for (int s = 0; s < 3; ++s)
    servers.emplace_back([&, s] {
      auto store = fax::OpenFaxStore(cluster_->url(), "server" + std::to_string(s));
      while (auto claimed = store->ClaimNext(time(nullptr), "line")) {
        taken[static_cast<size_t>(s)].push_back(claimed->id);
        // What was queued on any server can be sent from here.
        EXPECT_EQ(test::ReadFile(claimed->fax.fax_file), test::ReadFile(env_ / "P.FMF"));
        fax::SendOutcome done;
        done.success = true;
        EXPECT_TRUE(store->FinishSend(claimed->id, done));
      }
    });
  for (auto& server : servers)
    server.join();
  std::set<int64_t> ids;
  size_t total = 0;
  for (const auto& list : taken) {
    total += list.size();
    ids.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, static_cast<size_t>(kFaxes));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kFaxes));
}

TEST_F(SharedStore, EachServerChecksAndClearsItsOwnEntriesAndFindsAnyFax) {
  const int32_t mine = Queue("alpha");
  const int32_t theirs = Queue("beta");
  setenv("TELQUIN_SERVER_NAME", "alpha", 1);
  auto check = CreateFaxControl(FaxControlRole::kCheck);
  check->SetLog(kFaxLogPending);
  ASSERT_EQ(check->LogEntries(), 1);
  EXPECT_EQ(check->LogID(0), mine);
  int16_t log = -1;
  std::string status;
  ASSERT_TRUE(check->FindLogEntry(theirs, log, status));
  EXPECT_EQ(log, kFaxLogPending);
  // The display shows both, naming the server.
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  display->SetLog(kFaxLogPending);
  ASSERT_EQ(display->LogEntries(), 2);
  auto rows = display->LogRows(0, 2);
  EXPECT_EQ(rows[0][kFaxColumnCount], "alpha");
  EXPECT_EQ(rows[1][kFaxColumnCount], "beta");
}

TEST_F(SharedStore, ACallWhoseServerStopsRenewingEndsFailedAndIsNotSentAgain) {
  setenv("TELQUIN_FAX_LEASE", "1", 1);
  const int32_t id = Queue("alpha");
  auto dead = fax::OpenFaxStore(cluster_->url(), "alpha");
  auto live = fax::OpenFaxStore(cluster_->url(), "beta");
  ASSERT_TRUE(dead->ClaimNext(time(nullptr), "line"));
  EXPECT_EQ(live->FailExpiredClaims("cut off", time(nullptr)), 0) << "the claim is still fresh";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(live->FailExpiredClaims("cut off", time(nullptr)), 1);
  auto place = live->Find(id);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->log, kFaxLogFailed);
  EXPECT_FALSE(live->ClaimNext(time(nullptr), "line"));
  // The late outcome of the dead server's call changes nothing.
  fax::SendOutcome done;
  done.success = true;
  EXPECT_FALSE(dead->FinishSend(id, done));
  EXPECT_EQ(live->Find(id)->log, kFaxLogFailed);
}

TEST_F(SharedStore, ClaimedCopiesOfProcessesThatAreGoneAreRemovedAtStart) {
  const pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::filesystem::path spool = env_ / "spool";
  std::filesystem::create_directories(spool);
  const std::string here = std::string("-") + host + ".fmf";
  const std::string left = "claim-7-" + std::to_string(gone) + "-0" + here;
  const std::vector<std::string> kept{"claim-8-" + std::to_string(getppid()) + "-0" + here,
                                      "claim-9-" + std::to_string(gone) + "-0-elsewhere.fmf",
                                      "claim-x-" + std::to_string(gone) + "-0" + here, "P.fmf"};
  for (const std::string& name : kept)
    test::WriteFile(spool / name, "fax");
  test::WriteFile(spool / left, "fax");
  auto store = fax::OpenFaxStore(cluster_->url(), "alpha");
  EXPECT_FALSE(std::filesystem::exists(spool / left));
  for (const std::string& name : kept)
    EXPECT_TRUE(std::filesystem::exists(spool / name)) << name;
}

TEST_F(SharedStore, ALostDatabaseIsAStoreErrorWithoutThePasswordAndIsFoundAgain) {
  std::string url = cluster_->url();
  url.replace(url.find("telquin@"), 8, "telquin:SeCrEt99@");
  auto store = fax::OpenFaxStore(url, "alpha");
  EXPECT_EQ(store->location().find("SeCrEt99"), std::string::npos) << store->location();
  Queue("alpha");
  ASSERT_TRUE(cluster_->Stop());
  try {
    store->ListLog(kFaxLogPending, false);
    ADD_FAILURE() << "a stopped database answered";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFaxStoreError);
    EXPECT_NE(error.description().find("cannot be reached"), std::string::npos)
        << error.description();
    EXPECT_EQ(error.description().find("SeCrEt99"), std::string::npos) << error.description();
  }
  ASSERT_TRUE(cluster_->Start());
  EXPECT_EQ(store->ListLog(kFaxLogPending, false).size(), 1u);
}

TEST(StoreLocation, PasswordsAreHiddenInEveryForm) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"postgresql://fax:pw@db.example/faxes", "postgresql://fax:***@db.example/faxes"},
      {"postgresql://fax@db/faxes?password=pw&sslmode=require",
       "postgresql://fax@db/faxes?password=***&sslmode=require"},
      {"postgres://fax@db/faxes", "postgres://fax@db/faxes"},
      {"/var/lib/telquin/fax.db", "/var/lib/telquin/fax.db"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fax::RedactedLocation(c.given), c.shown);
  EXPECT_TRUE(fax::IsPostgresLocation("postgresql://x/y"));
  EXPECT_FALSE(fax::IsPostgresLocation("/tmp/postgresql://x"));
}

}  // namespace
}  // namespace telquin
