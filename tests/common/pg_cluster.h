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
