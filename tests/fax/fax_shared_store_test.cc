// The fax store on a real PostgreSQL server that the test starts: schema,
// claims of several servers, leases, a lost database, what each server sees.

#include <gtest/gtest.h>
#include <libpq-fe.h>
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
    std::filesystem::create_directories(env_ / "spool");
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

// The system's own text: every byte from 0x80 to 0xFF (the euro sign, the
// bytes Windows-1252 leaves unassigned, those UTF-8 can't start with).
std::string HighBytes(const std::string& lead) {
  std::string text = lead;
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    text += static_cast<char>(byte);
  return text;
}

// What a UTF-8 client (psql, a report tool) reads from the database.
std::string QueryUtf8(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb((url + "&client_encoding=UTF8").c_str());
  std::string value = "(no connection: " + std::string(PQerrorMessage(conn)) + ")";
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, sql.c_str());
    value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                ? std::string(PQgetvalue(result, 0, 0))
                : "(" + std::string(PQerrorMessage(conn)) + ")";
    PQclear(result);
  }
  PQfinish(conn);
  return value;
}

TEST_F(SharedStore, EveryByteOfTheSystemsTextComesBackFromEveryTextColumn) {
  ASSERT_TRUE(cluster_->CreateDatabase("text_ascii", "SQL_ASCII"));
  for (const std::string database : {"faxes", "text_ascii"}) {
    SCOPED_TRACE(database);
    const std::string server = HighBytes("srv ");
    auto store = fax::OpenFaxStore(cluster_->url(database), server);
    const std::filesystem::path file = env_ / HighBytes("fax ").substr(0, 20);
    std::filesystem::copy_file(env_ / "P.FMF", file,
                               std::filesystem::copy_options::overwrite_existing);
    fax::QueuedFax fax;
    std::string* fields[] = {&fax.company,   &fax.phone,        &fax.to_name,
                             &fax.user_name, &fax.user_company, &fax.user_voice,
                             &fax.user_fax,  &fax.station_id,   &fax.subject,
                             &fax.user_data, &fax.banner,       &fax.submission_key};
    int n = 0;
    for (std::string* field : fields)
      *field = HighBytes(std::to_string(n++) + " ");
    fax.fax_file = file;
    const int64_t id = store->InsertPending(fax, time(nullptr));
    EXPECT_EQ(store->FindSubmission(fax.submission_key), id);

    auto claimed = store->ClaimNext(time(nullptr), HighBytes("port "));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->fax.company, fax.company);
    EXPECT_EQ(claimed->fax.phone, fax.phone);
    EXPECT_EQ(claimed->fax.to_name, fax.to_name);
    EXPECT_EQ(claimed->fax.user_name, fax.user_name);
    EXPECT_EQ(claimed->fax.user_company, fax.user_company);
    EXPECT_EQ(claimed->fax.user_voice, fax.user_voice);
    EXPECT_EQ(claimed->fax.user_fax, fax.user_fax);
    EXPECT_EQ(claimed->fax.station_id, fax.station_id);
    EXPECT_EQ(claimed->fax.subject, fax.subject);
    EXPECT_EQ(claimed->fax.user_data, fax.user_data);
    EXPECT_EQ(claimed->fax.banner, fax.banner);
    std::remove(claimed->fax.fax_file.c_str());

    fax::SendOutcome outcome;
    outcome.success = true;
    outcome.status = HighBytes("status ");
    outcome.resolution = HighBytes("res ");
    outcome.remote_id = HighBytes("csi ");
    outcome.port = HighBytes("line ");
    ASSERT_TRUE(store->FinishSend(id, outcome));
    EXPECT_EQ(store->StatusOf(id), outcome.status);
    auto row = store->RowOf(id);
    ASSERT_TRUE(row);
    const std::vector<std::string>& cells = row->first;
    EXPECT_EQ(cells[0], fax.company);
    EXPECT_EQ(cells[1], fax.phone);
    EXPECT_EQ(cells[2], fax.user_name);
    EXPECT_EQ(cells[5], outcome.status);
    EXPECT_EQ(cells[9], fax.station_id);
    EXPECT_EQ(cells[11], outcome.resolution);
    EXPECT_EQ(cells[14], fax.subject);
    EXPECT_EQ(cells[15], fax.to_name);
    EXPECT_EQ(cells[16], outcome.remote_id);
    EXPECT_EQ(cells[17], outcome.port);
    EXPECT_EQ(cells[18], fax.user_data);
    EXPECT_EQ(row->second, fax.fax_file);
    auto page = store->RowsBetween(kFaxLogCompleted, id, id);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].cells, cells);
    EXPECT_EQ(page[0].server, server);

    fax::ReceivedFax received;
    received.remote_id = HighBytes("tsi ");
    received.status = HighBytes("rx ");
    received.port = HighBytes("line ");
    received.image = HighBytes("image ");
    const int64_t in = store->InsertReceived(received, time(nullptr));
    auto in_row = store->RowOf(in);
    ASSERT_TRUE(in_row);
    EXPECT_EQ(in_row->first[0], received.remote_id);
    EXPECT_EQ(in_row->first[5], received.status);
    EXPECT_EQ(in_row->second, received.image);

    ASSERT_EQ(store->SetSoftwareLines({""}).size(), 1u);
    const int64_t device = store->ListDevices().at(0).id;
    store->SetDeviceInit(device, HighBytes("AT "));
    EXPECT_EQ(store->ListDevices().at(0).init, HighBytes("AT "));
    ASSERT_TRUE(store->DeviceOf(device));
    EXPECT_EQ(store->DeviceOf(device)->init, HighBytes("AT "));
    // Another server's lines are not this one's.
    EXPECT_FALSE(fax::OpenFaxStore(cluster_->url(database), "other-server")->DeviceOf(device));
    store->DeleteEntries({id, in});
  }
  // In a UTF8 database they are the characters themselves, as any other
  // client reads them: é, the euro sign, and U+0081 for the unassigned 0x81.
  auto store = fax::OpenFaxStore(cluster_->url("faxes"), "utf8-check");
  fax::QueuedFax fax;
  fax.company = "Soci\xE9t\xE9 G\xE9n\xE9rale \x80\x81";
  fax.fax_file = env_ / "P.FMF";
  const int64_t id = store->InsertPending(fax, time(nullptr));
  EXPECT_EQ(QueryUtf8(cluster_->url("faxes"),
                      "SELECT company FROM fax_log WHERE id = " + std::to_string(id)),
            "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale \xE2\x82\xAC\xC2\x81");
}

TEST_F(SharedStore, ADatabaseThatCannotHoldTheSystemsTextIsRefusedWithItsEncoding) {
  ASSERT_TRUE(cluster_->CreateDatabase("text_latin1", "LATIN1"));
  auto store = fax::OpenFaxStore(cluster_->url("text_latin1"), "alpha");
  try {
    store->ChangeStamp();
    ADD_FAILURE() << "a LATIN1 database was taken, which has no euro sign";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFaxStoreError);
    EXPECT_NE(error.description().find("its encoding LATIN1 cannot hold every character of the "
                                       "system code page (Windows-1252)"),
              std::string::npos)
        << error.description();
    EXPECT_NE(error.description().find("ENCODING 'UTF8'"), std::string::npos)
        << error.description();
  }
  // Nothing was made in it.
  EXPECT_EQ(QueryUtf8(cluster_->url("text_latin1"),
                      "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            "0");
}

// The owner makes the tables once; the servers run as a role with row
// rights only, which reads the schema version and creates nothing.
TEST_F(SharedStore, ARoleWithRowRightsSendsAfterTheOwnerMigratedAndOneThatMustMigrateIsTold) {
  ASSERT_TRUE(cluster_->CreateDatabase("rights", "UTF8"));
  ASSERT_TRUE(cluster_->CreateDatabase("rights_new", "UTF8"));
  const std::string grants =
      "REVOKE CREATE ON SCHEMA public FROM PUBLIC;\n"
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'sender') THEN "
      "CREATE ROLE sender LOGIN; END IF; END $$;\n"
      "GRANT CONNECT ON DATABASE %DB% TO sender;\n"
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO sender;\n"
      "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO sender;\n";
  auto with_db = [&](std::string sql, const std::string& db) {
    sql.replace(sql.find("%DB%"), 4, db);
    return sql;
  };
  fax::OpenFaxStore(cluster_->url("rights"), "owner")->ChangeStamp();
  ASSERT_TRUE(cluster_->Sql("rights", with_db(grants, "rights")));
  ASSERT_TRUE(cluster_->Sql("rights_new", with_db(grants, "rights_new")));

  auto store = fax::OpenFaxStore(cluster_->url("rights", "sender"), "alpha");
  fax::QueuedFax fax;
  fax.company = "Customer";
  fax.fax_file = env_ / "P.FMF";
  const int64_t id = store->InsertPending(fax, time(nullptr));
  auto claimed = store->ClaimNext(time(nullptr), "line");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, id);
  std::remove(claimed->fax.fax_file.c_str());
  fax::SendOutcome done;
  done.success = true;
  done.status = "Complete";
  EXPECT_TRUE(store->FinishSend(id, done));
  EXPECT_EQ(store->Find(id)->log, kFaxLogCompleted);
  EXPECT_EQ(store->DeleteEntries({id}).size(), 1u);

  // No tables yet, and no right to make them: one message that says so.
  auto fresh = fax::OpenFaxStore(cluster_->url("rights_new", "sender"), "alpha");
  try {
    fresh->ListLog(kFaxLogPending, false);
    ADD_FAILURE() << "a role without the CREATE right made the tables";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFaxStoreError);
    const std::string& text = error.description();
    EXPECT_NE(text.find("cannot create or migrate its tables: they are missing, and the role "
                        "'sender' lacks the right to create them"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("permission denied for schema public"), std::string::npos) << text;
    EXPECT_NE(text.find("CREATE right"), std::string::npos) << text;
  }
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
