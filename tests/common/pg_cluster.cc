#include "pg_cluster.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace telquin::test {
namespace {

// The newest installed server, or PG_BIN.
std::string FindBin() {
  if (const char* bin = getenv("PG_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  std::string best;
  std::error_code error;
  // With an error code passed in, a missing directory gives no entries and so an empty result, not
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bin = entry.path().string() + "/bin";
    if (access((bin + "/initdb").c_str(), X_OK) == 0 && bin > best)
      best = bin;
  }
  return best;
}

}  // namespace

PgCluster::PgCluster() {
  bin_ = FindBin();
  if (bin_.empty()) {
    reason_ = "no PostgreSQL server is installed (Debian package postgresql)";
    return;
  }
  char pattern[] = "/tmp/telquin-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    reason_ = "cannot make a temporary folder";
    return;
  }
  folder_ = pattern;
  chmod(folder_.c_str(), 0755);
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || access("/usr/sbin/runuser", X_OK) != 0) {
      reason_ = "running as root, and neither the user nobody nor runuser is there";
      return;
    }
    if (chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      reason_ = "cannot give " + folder_ + " to the user nobody";
      return;
    }
    as_user_ = "/usr/sbin/runuser -u nobody -- ";
  }
  const std::string data = folder_ + "/data";
  // Each step needs the one before: createdb connects through the socket in folder_, which is
  // there once Start has succeeded.
  ok_ = Run(bin_ + "/initdb -D " + data + " -U telquin -A trust -E UTF8 --locale=C --no-sync",
            "initdb") &&
        Start() && Run(bin_ + "/createdb -h " + folder_ + " -U telquin faxes", "createdb");
}

PgCluster::~PgCluster() {
  if (running_)
    Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PgCluster::url() const {
  return "postgresql://telquin@/faxes?host=" + folder_;
}

std::string PgCluster::url(const std::string& database, const std::string& role) const {
  return "postgresql://" + role + "@/" + database + "?host=" + folder_;
}

bool PgCluster::CreateDatabase(const std::string& name, const std::string& encoding) {
  return Run(bin_ + "/createdb -h " + folder_ + " -U telquin -E " + encoding +
                 " -T template0 --locale=C " + name,
             "createdb-" + name);
}

bool PgCluster::Sql(const std::string& database, const std::string& sql) {
  static int count = 0;
  const std::string file = folder_ + "/statements-" + std::to_string(++count) + ".sql";
  {
    std::ofstream out(file);
    out << sql << "\n";
    if (!out)
      return false;
  }
  chmod(file.c_str(), 0644);
  return Run(bin_ + "/psql -X -q -v ON_ERROR_STOP=1 -h " + folder_ + " -U telquin -d " + database +
                 " -f " + file,
             "psql-" + std::to_string(count));
}

bool PgCluster::Run(const std::string& command, const std::string& what) {
  const std::string log = folder_ + "/" + what + ".out";
  if (std::system((as_user_ + command + " >" + log + " 2>&1").c_str()) == 0)
    return true;
  std::error_code ignored;
  reason_ = what + " failed: " + command;
  return false;
}

bool PgCluster::Start() {
  // The -k option puts the socket in folder_, and the empty listen_addresses turns TCP off. With
  // -w, pg_ctl waits up to 60 seconds for the server to be ready.
  running_ =
      Run(bin_ + "/pg_ctl -D " + folder_ + "/data -l " + folder_ + "/server.log -w -t 60 -o \"-k " +
              folder_ + " -c listen_addresses= -c fsync=off -c max_connections=200\" start",
          "pg_ctl-start");
  return running_;
}

bool PgCluster::Stop() {
  const bool stopped =
      Run(bin_ + "/pg_ctl -D " + folder_ + "/data -w -t 60 -m fast stop", "pg_ctl-stop");
  // A failed stop leaves running_ set, so the destructor tries again.
  if (stopped)
    running_ = false;
  return stopped;
}

}  // namespace telquin::test
