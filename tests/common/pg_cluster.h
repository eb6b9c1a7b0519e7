#pragma once
// A PostgreSQL server of the test's own: a cluster made with initdb in a
// temporary folder, listening on a Unix socket there only. As root the
// cluster belongs to the user "nobody" (PostgreSQL refuses to run as root).

#include <string>

namespace telquin::test {

class PgCluster {
 public:
  // Makes and starts the cluster with the database "faxes"; ok() says
  // whether that worked, reason() why not.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  // postgresql://telquin@/faxes?host=<socket folder>
  std::string url() const;
  // The same for another database and role.
  std::string url(const std::string& database, const std::string& role = "telquin") const;
  // Makes a database of this encoding ("UTF8", "SQL_ASCII", "LATIN1"),
  // owned by the cluster's superuser "telquin".
  bool CreateDatabase(const std::string& name, const std::string& encoding);
  // Runs SQL as "telquin" in a database; false when a statement fails.
  bool Sql(const std::string& database, const std::string& sql);
  // Stops (fast: sessions are ended) and starts the server again.
  bool Stop();
  bool Start();

 private:
  bool Run(const std::string& command, const std::string& what);

  std::string bin_, folder_, as_user_;
  bool ok_ = false;
  bool running_ = false;
  std::string reason_;
};

}  // namespace telquin::test
