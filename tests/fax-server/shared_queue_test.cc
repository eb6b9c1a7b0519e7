// Three servers, two software lines each, one fax queue on a PostgreSQL
// server the test starts. Jobs are dropped in the three run directories and
// carried from "Send" to "Done" as a business program does; counted at the
// end: every job done, none lost, none received twice. Also with a server
// killed mid-way and with the database stopped and started mid-way, and
// with two servers of one name.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fax_control.h"
#include "ini.h"
#include "log_reading.h"
#include "pg_cluster.h"
#include "server_name_lock.h"
#include "settings.h"
#include "test_env.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

using namespace std::chrono_literals;

constexpr int kServers = 3;

struct Server {
  std::string name, home, registry, run, spool;
  pid_t pid = -1;
};

class SharedQueue : public ::testing::Test {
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
    setenv("TELQUIN_TICK_MS", "200", 1);
    setenv("TELQUIN_FAX_LEASE", "4", 1);
    test::WritePages(env_ / "PAGE.TIF", {test::PatternPage(1700, 120, 0)}, 200, 200);
    for (int i = 0; i < kServers; ++i) {
      Server server;
      server.name = "server" + std::to_string(i);
      server.home = env_ / (server.name + "-home");
      server.registry = env_ / (server.name + "-registry.db");
      server.run = env_ / (server.name + "-run");
      server.spool = env_ / (server.name + "-spool");
      std::filesystem::create_directories(server.home);
      std::filesystem::create_directories(server.run);
      servers_.push_back(server);
      Use(i);
      WriteSetting("RunInfo", "Run Directory", server.run);
    }
    SetLines("softline");
  }
  // Two lines of this kind for every server.
  void SetLines(const std::string& line) {
    for (int i = 0; i < kServers; ++i) {
      Use(i);
      ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", line, "--add-device", line}), 0);
    }
  }
  void TearDown() override {
    for (Server& server : servers_)
      if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        test::WaitExit(server.pid);
      }
    for (const char* name : {"TELQUIN_TICK_MS", "TELQUIN_FAX_LEASE", "TELQUIN_SERVER_NAME",
                             "TELQUIN_FAX_SPOOL", "TELQUIN_REPORT_REPEAT_MS"})
      unsetenv(name);
  }

  // Points this process's environment at server i (the next program
  // started is that server).
  void Use(int i) {
    const Server& server = servers_[static_cast<size_t>(i)];
    setenv("TELQUIN_HOME", server.home.c_str(), 1);
    setenv("TELQUIN_REGISTRY", server.registry.c_str(), 1);
    setenv("TELQUIN_SERVER_NAME", server.name.c_str(), 1);
    setenv("TELQUIN_FAX_SPOOL", server.spool.c_str(), 1);
  }
  void StartServer(int i) {
    Use(i);
    servers_[static_cast<size_t>(i)].pid = test::StartProgram("TelquinSrv", {});
    ASSERT_GT(servers_[static_cast<size_t>(i)].pid, 0);
  }

  std::string JobPath(int job) const {
    return servers_[static_cast<size_t>(job % kServers)].run + "/J" + std::to_string(job) + ".FXI";
  }
  void DropJobs(int count) {
    for (int job = 0; job < count; ++job) {
      const std::string base = JobPath(job).substr(0, JobPath(job).size() - 4);
      std::filesystem::copy_file(env_ / "PAGE.TIF", base + ".TIF");
      test::WriteFile(base + ".FXI", "[Info]\r\nToCompany=Customer\r\nToFaxNo=5550" +
                                         std::to_string(job) + "\r\nJob=Send\r\n");
    }
    jobs_ = count;
  }

  // One pass of the business program over every job; returns how many are
  // done. A job the server could not check (its store was away) is asked
  // again, as its creator would.
  int Follow() {
    int done = 0;
    for (int job = 0; job < jobs_; ++job) {
      const std::string path = JobPath(job);
      const std::string state = ReadIni(path, "Info", "Job", "");
      if (state == "Done") {
        ++done;
      } else if (state.empty() && ReadIni(path, "Info", "Status", "") == "Sending") {
        WriteIni(path, "Info", "Job", "Check");
      } else if (state == "Error") {
        ++errors_;
        WriteIni(path, "Info", "Job", "Check");
      }
    }
    return done;
  }
  // Follows the jobs until `until` says stop or all are done.
  int FollowUntil(const std::function<bool(int)>& until, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int done = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      done = Follow();
      if (done == jobs_ || until(done))
        break;
      std::this_thread::sleep_for(100ms);
    }
    return done;
  }

  // What the jobs say at the end, and what arrived at the far ends.
  struct Tally {
    int complete = 0, interrupted = 0, other = 0;
    std::set<std::string> fax_ids;
    int received_images = 0;
  };
  Tally Count() {
    Tally tally;
    for (int job = 0; job < jobs_; ++job) {
      const std::string status = ReadIni(JobPath(job), "Info", "Status", "");
      if (status == "Complete")
        ++tally.complete;
      else if (status.find("stopped during this call") != std::string::npos)
        ++tally.interrupted;
      else
        ++tally.other;
      tally.fax_ids.insert(ReadIni(JobPath(job), "Info", "FaxID", ""));
    }
    for (const Server& server : servers_) {
      std::error_code error;
      for (const auto& file : std::filesystem::directory_iterator(server.spool, error))
        if (file.path().filename().string().rfind("rx-", 0) == 0)
          ++tally.received_images;
    }
    std::printf(
        "%d jobs: %d complete, %d cut off, %d other; %d images received; %d checks "
        "asked again after a store error\n",
        jobs_, tally.complete, tally.interrupted, tally.other, tally.received_images, errors_);
    return tally;
  }

  // Faxes in the pending and sending logs submitted by `server`.
  int Unfinished(const std::string& server) {
    auto display = CreateFaxControl(FaxControlRole::kDisplay);
    int count = 0;
    for (int16_t log : {kFaxLogPending, kFaxLogSending}) {
      display->SetLog(log);
      const int32_t entries = display->LogEntries();
      for (const auto& row : display->LogRows(0, entries))
        count += row[kFaxColumnCount] == server ? 1 : 0;
    }
    return count;
  }

  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static test::PgCluster* cluster_;
  test::IsolatedEnv env_;
  std::vector<Server> servers_;
  int jobs_ = 0;
  int errors_ = 0;
};

test::PgCluster* SharedQueue::cluster_ = nullptr;

TEST_F(SharedQueue, ThreeServersSendEveryJobOnceAndLoseNone) {
  DropJobs(300);
  for (int i = 0; i < kServers; ++i)
    StartServer(i);
  ASSERT_EQ(FollowUntil([](int) { return false; }, 300s), 300);
  Tally tally = Count();
  EXPECT_EQ(tally.complete, 300);
  EXPECT_EQ(tally.fax_ids.size(), 300u) << "FaxIDs are unique across servers";
  EXPECT_EQ(tally.received_images, 300) << "each fax arrived once";
  // Every server sent some: the lines of all three served the one queue.
  for (const Server& server : servers_) {
    int sent = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(server.spool, error))
      sent += file.path().filename().string().rfind("rx-", 0) == 0 ? 1 : 0;
    EXPECT_GT(sent, 0) << server.name;
  }
}

TEST_F(SharedQueue, AKilledServersCallEndsFailedAndItsQueueGoesOutElsewhere) {
  SetLines("softline:pace=10");  // calls that last, as on real lines
  DropJobs(90);
  for (int i = 0; i < kServers; ++i)
    StartServer(i);
  // Mid-way, with calls under way and its faxes waiting.
  FollowUntil([&](int done) { return done >= 6 && Unfinished("server1") >= 10; }, 120s);
  ASSERT_GE(Unfinished("server1"), 10);
  kill(servers_[1].pid, SIGKILL);
  test::WaitExit(servers_[1].pid);
  servers_[1].pid = -1;
  // The others send what it had queued; its cut-off calls end failed once
  // its claims run out.
  ASSERT_TRUE(Eventually([&] { return Unfinished("server1") == 0; }, 120s))
      << Unfinished("server1") << " of its faxes are still waiting or sending";
  // Back again, it carries the rest of its run directory.
  StartServer(1);
  ASSERT_EQ(FollowUntil([](int) { return false; }, 240s), 90);
  Tally tally = Count();
  EXPECT_EQ(tally.complete + tally.interrupted, 90) << tally.other << " other outcomes";
  EXPECT_LE(tally.interrupted, 2) << "at most its two lines were in a call";
  EXPECT_EQ(tally.fax_ids.size(), 90u);
  // Nothing was sent twice: a cut-off call may have delivered, never again.
  EXPECT_GE(tally.received_images, tally.complete);
  EXPECT_LE(tally.received_images, tally.complete + tally.interrupted);
}

TEST_F(SharedQueue, TheServersWaitOutALostDatabaseAndCarryOn) {
  // Claims outlive the outage: no call is taken for a dead server's.
  setenv("TELQUIN_FAX_LEASE", "30", 1);
  DropJobs(90);
  for (int i = 0; i < kServers; ++i)
    StartServer(i);
  FollowUntil([](int done) { return done >= 20; }, 120s);
  ASSERT_TRUE(cluster_->Stop());
  // A few ticks without the store: reported, nothing lost.
  const auto outage = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < outage) {
    Follow();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(cluster_->Start());
  ASSERT_EQ(FollowUntil([](int) { return false; }, 240s), 90);
  Tally tally = Count();
  EXPECT_EQ(tally.complete, 90) << tally.interrupted << " cut off, " << tally.other << " other";
  EXPECT_EQ(tally.fax_ids.size(), 90u);
  EXPECT_EQ(tally.received_images, 90);
  for (int i = 0; i < kServers; ++i)
    EXPECT_GT(servers_[static_cast<size_t>(i)].pid, 0);
}

// Every byte from 0x80 to 0xFF after a lead that tells the fields apart.
std::string HighBytes(const std::string& lead) {
  std::string text = lead;
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    text += static_cast<char>(byte);
  return text;
}

// What `telquin-reg get` prints for a value of RunInfo.
std::string RegGet(const std::string& name) {
  const std::string command =
      test::BinDir() + "/telquin-reg get 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\RunInfo' " + name;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  size_t got = 0;
  while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, got);
  if (pipe != nullptr)
    pclose(pipe);
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// The system's own text (Windows-1252 bytes, as every job file holds) in
// every text field of a job and in the station ID setting, through a whole
// server on a UTF8 and on an SQL_ASCII database: each job ends Done and
// Complete, and the fax log gives back exactly the job's bytes.
TEST_F(SharedQueue, JobsInTheSystemsOwnTextGoOutOnAnyDatabaseAndComeBackByteForByte) {
  ASSERT_TRUE(cluster_->CreateDatabase("road_utf8", "UTF8"));
  ASSERT_TRUE(cluster_->CreateDatabase("road_ascii", "SQL_ASCII"));
  for (const std::string database : {"road_utf8", "road_ascii"}) {
    SCOPED_TRACE(database);
    setenv("TELQUIN_FAXDB", cluster_->url(database).c_str(), 1);
    SetLines("softline");
    Use(0);
    const std::string station = HighBytes("ID ");
    ASSERT_EQ(test::RunProgram("telquin-reg", {"set", "HKLM\\SOFTWARE\\Orbiston\\Telquin\\RunInfo",
                                               "FaxID", station}),
              0);
    EXPECT_EQ(RegGet("FaxID"), station);
    const char* keys[] = {"ToName",      "ToCompany", "ToFaxNo",   "FromName",
                          "CompanyName", "VoiceNum",  "FaxNumber", "Subject"};
    std::map<std::string, std::string> job;
    std::string file = "[Info]\r\n";
    for (const char* key : keys) {
      // A fax number is dialled: digits only.
      job[key] = std::string(key) == "ToFaxNo" ? "5550100" : HighBytes(std::string(key) + " ");
      file += std::string(key) + "=" + job[key] + "\r\n";
    }
    const std::string run = servers_[0].run;
    std::filesystem::copy_file(env_ / "PAGE.TIF", run + "/J0.TIF",
                               std::filesystem::copy_options::overwrite_existing);
    test::WriteFile(run + "/J0.FXI", file + "Job=Send\r\n");
    jobs_ = 1;
    StartServer(0);
    if (FollowUntil([](int) { return false; }, 60s) != 1) {
      ADD_FAILURE() << "the job did not end; job file:\n" << test::ReadFile(run + "/J0.FXI");
      for (const std::string& entry : test::LogEntries(servers_[0].home + "/Telquin.log"))
        std::printf("entry: %s\n", entry.c_str());
    }
    kill(servers_[0].pid, SIGTERM);
    test::WaitExit(servers_[0].pid);
    servers_[0].pid = -1;
    EXPECT_EQ(ReadIni(run + "/J0.FXI", "Info", "Status", ""), "Complete");
    EXPECT_EQ(ReadIni(run + "/J0.FXI", "Info", "Job", ""), "Done");
    // The job file's own keys are as the business program wrote them.
    for (const char* key : keys)
      EXPECT_EQ(ReadIni(run + "/J0.FXI", "Info", key, ""), job[key]) << key;

    // The fax log as the panel's display reads it.
    auto display = CreateFaxControl(FaxControlRole::kDisplay);
    display->SetLog(kFaxLogCompleted);
    ASSERT_EQ(display->LogEntries(), 1);
    const std::vector<std::string> row = display->LogRows(0, 1).at(0);
    EXPECT_EQ(row[0], job["ToCompany"]);
    EXPECT_EQ(row[1], job["ToFaxNo"]);
    EXPECT_EQ(row[2], job["FromName"]);
    EXPECT_EQ(row[5], "Sent 1 page(s)");
    EXPECT_EQ(row[9], station);
    EXPECT_EQ(row[14], job["Subject"]);
    EXPECT_EQ(row[15], job["ToName"]);
    EXPECT_EQ(row[18], "J0");
    // The status lookup by the FaxID the job was given.
    int16_t log = -1;
    std::string status;
    ASSERT_TRUE(display->FindLogEntry(
        static_cast<int32_t>(std::stol(ReadIni(run + "/J0.FXI", "Info", "FaxID", "0"))), log,
        status));
    EXPECT_EQ(log, kFaxLogCompleted);
    EXPECT_EQ(status, "Sent 1 page(s)");
    std::filesystem::remove(run + "/J0.FXI");
  }
}

// The job of a server whose database can't hold its text waits at "Send";
// the server says why at its start, and its reports do not flood the log.
TEST_F(SharedQueue, ADatabaseThatCannotHoldTheTextIsReportedAtStartAndTheJobWaits) {
  ASSERT_TRUE(cluster_->CreateDatabase("road_latin1", "LATIN1"));
  setenv("TELQUIN_FAXDB", cluster_->url("road_latin1").c_str(), 1);
  setenv("TELQUIN_TICK_MS", "20", 1);
  setenv("TELQUIN_REPORT_REPEAT_MS", "200", 1);
  Use(0);
  const std::string run = servers_[0].run;
  std::filesystem::copy_file(env_ / "PAGE.TIF", run + "/J0.TIF");
  test::WriteFile(
      run + "/J0.FXI",
      "[Info]\r\nToCompany=Soci\xE9t\xE9 G\xE9n\xE9rale\r\nToFaxNo=555\r\nJob=Send\r\n");
  const std::string errors = env_ / "errors.txt";
  EXPECT_EQ(test::WaitExit(test::StartProgram("TelquinSrv", {"--ticks", "50"}, errors)), 0)
      << test::ReadFile(errors);
  unsetenv("TELQUIN_REPORT_REPEAT_MS");
  EXPECT_NE(test::ReadFile(errors).find("The fax store cannot be used: fax store "),
            std::string::npos)
      << test::ReadFile(errors);
  EXPECT_NE(test::ReadFile(errors).find("its encoding LATIN1 cannot hold every character"),
            std::string::npos)
      << test::ReadFile(errors);
  EXPECT_EQ(ReadIni(run + "/J0.FXI", "Info", "Job", ""), "Send");
  // The queue runner, retrying in the background, says it once too.
  const std::string said = test::ReadFile(errors);
  int runner_lines = 0;
  for (size_t at = said.find("fax queue runner: "); at != std::string::npos;
       at = said.find("fax queue runner: ", at + 1))
    ++runner_lines;
  EXPECT_EQ(runner_lines, 1) << said;
  int start_entries = 0, reports = 0, still = 0, imports = 0;
  for (const std::string& entry : test::LogEntries(servers_[0].home + "/Telquin.log")) {
    start_entries += entry.rfind("The fax store cannot be used: ", 0) == 0 ? 1 : 0;
    reports += entry.find("An error has occured in SendFax") != std::string::npos ? 1 : 0;
    still += entry.rfind("Still failing: SendFax", 0) == 0 ? 1 : 0;
    imports += entry.rfind("Importing fax J0", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(start_entries, 1);
  EXPECT_EQ(reports, 1) << "50 ticks, one report";
  EXPECT_LE(imports, 1);
  EXPECT_LE(still, 4);
}

bool HasEntry(const std::string& log, const std::string& start);

// The GRANTs of the README's least-privilege setup, for a database.
std::string RowRights(const std::string& database) {
  return "REVOKE CREATE ON SCHEMA public FROM PUBLIC;\n"
         "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'telquin_send') THEN "
         "CREATE ROLE telquin_send LOGIN; END IF; END $$;\n"
         "GRANT CONNECT ON DATABASE " +
         database +
         " TO telquin_send;\n"
         "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO telquin_send;\n"
         "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO telquin_send;\n";
}

// The owner makes the tables (its first run, here adding the lines); the
// server then runs as a role with row rights only and sends. On a database
// without the tables that role is told, at start, which right it lacks.
TEST_F(SharedQueue, ARoleWithRowRightsSendsAfterTheOwnerMadeTheTables) {
  ASSERT_TRUE(cluster_->CreateDatabase("road_rights", "UTF8"));
  setenv("TELQUIN_FAXDB", cluster_->url("road_rights").c_str(), 1);
  Use(0);
  ASSERT_EQ(test::RunProgram("TelquinSrv", {"--add-device", "softline"}), 0);
  ASSERT_TRUE(cluster_->Sql("road_rights", RowRights("road_rights")));
  setenv("TELQUIN_FAXDB", cluster_->url("road_rights", "telquin_send").c_str(), 1);
  const std::string run = servers_[0].run;
  std::filesystem::copy_file(env_ / "PAGE.TIF", run + "/J0.TIF");
  test::WriteFile(run + "/J0.FXI", "[Info]\r\nToCompany=Customer\r\nToFaxNo=555\r\nJob=Send\r\n");
  jobs_ = 1;
  const std::string errors = env_ / "send-errors.txt";
  servers_[0].pid = test::StartProgram("TelquinSrv", {}, errors);
  ASSERT_GT(servers_[0].pid, 0);
  EXPECT_EQ(FollowUntil([](int) { return false; }, 60s), 1) << test::ReadFile(errors);
  EXPECT_EQ(ReadIni(run + "/J0.FXI", "Info", "Status", ""), "Complete");
  kill(servers_[0].pid, SIGTERM);
  test::WaitExit(servers_[0].pid);
  servers_[0].pid = -1;
  EXPECT_EQ(test::ReadFile(errors).find("cannot"), std::string::npos) << test::ReadFile(errors);

  ASSERT_TRUE(cluster_->CreateDatabase("road_rights_new", "UTF8"));
  ASSERT_TRUE(cluster_->Sql("road_rights_new", RowRights("road_rights_new")));
  setenv("TELQUIN_FAXDB", cluster_->url("road_rights_new", "telquin_send").c_str(), 1);
  const std::string refused = env_ / "new-errors.txt";
  EXPECT_EQ(test::WaitExit(test::StartProgram("TelquinSrv", {"--ticks", "2"}, refused)), 0);
  const std::string text = test::ReadFile(refused);
  EXPECT_NE(text.find("The fax store cannot be used: fax store "), std::string::npos) << text;
  EXPECT_NE(text.find(": cannot create or migrate its tables: they are missing, and the role "
                      "'telquin_send' lacks the right to create them (ERROR:  permission denied "
                      "for schema public)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(HasEntry(servers_[0].home + "/Telquin.log", "The fax store cannot be used: "));
}

bool HasEntry(const std::string& log, const std::string& start) {
  if (!std::filesystem::exists(log))
    return false;
  for (const std::string& entry : test::LogEntries(log))
    if (entry.rfind(start, 0) == 0)
      return true;
  return false;
}

// Rows carry the server's name: a second server of the same name would take
// the first one's calls for cut off. It does not start; and a server whose
// name was taken while it was away from the database sends nothing until the
// name is its own again.
TEST_F(SharedQueue, OnlyOneServerRunsUnderAName) {
  const std::string first_errors = env_ / "first.txt";
  Use(0);
  servers_[0].pid = test::StartProgram("TelquinSrv", {}, first_errors);
  ASSERT_TRUE(Eventually(
      [&] { return HasEntry(servers_[0].home + "/Telquin.log", "Telquin Service Started"); }, 30s));

  // Its own home and run directory, the first one's name: refused.
  Use(1);
  setenv("TELQUIN_SERVER_NAME", "server0", 1);
  const std::string errors = env_ / "second.txt";
  EXPECT_EQ(test::WaitExit(test::StartProgram("TelquinSrv", {"--ticks", "1"}, errors)), 3);
  EXPECT_NE(test::ReadFile(errors).find("another TelquinSrv named 'server0'"), std::string::npos)
      << test::ReadFile(errors);
  EXPECT_TRUE(HasEntry(servers_[1].home + "/Telquin.log",
                       "Telquin Service not started: another TelquinSrv named 'server0'"));
  // Under its own name it runs beside the first.
  Use(1);
  const pid_t other = test::StartProgram("TelquinSrv", {"--ticks", "2"});
  EXPECT_EQ(test::WaitExit(other), 0);
  EXPECT_TRUE(HasEntry(servers_[1].home + "/Telquin.log", "Telquin Service Started"));

  // The first one's name session ends (as in a loss of the database) and
  // the test takes the name, as a server started meanwhile would.
  PGconn* taker = PQconnectdb(cluster_->url().c_str());
  ASSERT_EQ(PQstatus(taker), CONNECTION_OK) << PQerrorMessage(taker);
  const std::string key = std::to_string(fax::ServerNameLockKey("server0"));
  const char* params[] = {"TelquinSrv server0 (server name)", key.c_str()};
  PGresult* taken = PQexecParams(taker,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "application_name = $1",
                                 1, nullptr, params, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(taken), PGRES_TUPLES_OK) << PQerrorMessage(taker);
  ASSERT_EQ(PQntuples(taken), 1);
  PQclear(taken);
  // Blocks until the ended session has let go of it.
  taken = PQexecParams(taker, "SELECT pg_advisory_lock($1::bigint)", 1, nullptr, params + 1,
                       nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(taken), PGRES_TUPLES_OK) << PQerrorMessage(taker);
  PQclear(taken);
  ASSERT_TRUE(Eventually(
      [&] {
        return test::ReadFile(first_errors).find("another TelquinSrv named 'server0'") !=
               std::string::npos;
      },
      30s))
      << test::ReadFile(first_errors);

  // Jobs 0, 3 and 6 are the first server's: queued, not sent.
  DropJobs(9);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Follow(), 0);
  EXPECT_EQ(Count().received_images, 0);
  EXPECT_EQ(Unfinished("server0"), 3);

  // The name free again, the server takes it back and sends them.
  PQfinish(taker);
  EXPECT_EQ(FollowUntil([](int done) { return done == 3; }, 120s), 3);
  EXPECT_EQ(Count().received_images, 3);
}

}  // namespace
}  // namespace telquin
