/*
 * Keeps a registry-like tree of keys and typed values in two SQLite tables, one row per key and
 * one per value. Reads and writes share one process-wide Connection, whose mutex a public
 * operation holds from before it asks for the handle until its statements are finalized. Single
 * writes are wrapped as one-element batches for RegApply, which runs them through ApplyOne inside
 * a WriteTransaction, so an early return rolls the batch back. Key paths pass through
 * NormalizeKeyPath before they reach SQL, so stored and looked-up paths have the same form. Errors
 * are cleared at the start and set on failure, which is how a caller tells a missing value from a
 * store that failed.
 */
#include "registry_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace telquin {
namespace {

// How long SQLite keeps retrying a lock held by another connection before it reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Key paths and value names match without regard to case, as the registry
// matches them; the first spelling written is the one kept.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys ("
    "  root TEXT NOT NULL,"
    "  path TEXT NOT NULL COLLATE NOCASE,"
    "  PRIMARY KEY (root, path));"
    "CREATE TABLE IF NOT EXISTS reg_values ("
    "  root TEXT NOT NULL,"
    "  path TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY (root, path, name));";

// Lets callers pass a null error when they do not want the text.
void SetError(std::string* error, std::string text) {
  if (error != nullptr)
    *error = std::move(text);
}

// SQLite reports a bad bind index or a call on a finished statement as
// MISUSE/RANGE: that is our fault, not the store's, so it must not pass as a
// silent store failure.
void CheckNotMisuse(int rc, const char* what) {
  // Other codes pass through for the caller to turn into an error text. The exception is not
  // caught here, so it leaves the public functions instead of becoming a false result.
  if (rc == SQLITE_MISUSE || rc == SQLITE_RANGE)
    throw std::logic_error(std::string("registry store: misuse of SQLite in ") + what + ": " +
                           sqlite3_errstr(rc));
}

// Owns one prepared statement and finalizes it at the end of its scope. Check ok() before binding:
// after a failed prepare stmt_ is null, and binding to it is a misuse that throws.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    CheckNotMisuse(rc_, sql);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  int rc() const { return rc_; }
  std::string message() const { return sqlite3_errmsg(db_); }

  void BindText(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be a temporary, as the
    // result of NormalizeKeyPath is in RegGetRaw.
    CheckNotMisuse(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT),
                   "bind text");
  }
  void BindBlob(int index, const std::string& bytes) {
    // A zero-length blob with a null pointer would bind NULL; keep it a blob.
    int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob(stmt_, index, bytes.data(),
                                               static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    CheckNotMisuse(rc, "bind blob");
  }
  void BindInt(int index, int64_t value) {
    CheckNotMisuse(sqlite3_bind_int64(stmt_, index, value), "bind int");
  }

  void Reset() {
    // A statement that has been stepped refuses new bindings until it is reset, so this comes
    // before binding the next row's values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    rc_ = sqlite3_step(stmt_);
    CheckNotMisuse(rc_, "step");
    return rc_;
  }

  // The length is asked for after the text: sqlite3_column_text may convert the value, and the
  // byte count must be that of the converted form. Using the count also keeps embedded NULs. NULL
  // and empty both come back as an empty string.
  std::string ColumnText(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  // SQLite returns a null pointer for a zero-length blob, so the empty data stored by BindBlob is
  // read back as an empty string.
  std::string ColumnBlob(int column) const {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    return bytes == nullptr ? std::string()
                            : std::string(static_cast<const char*>(bytes),
                                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// One connection per process, kept while the path names the same file: every
// setting read goes to the store, and opening SQLite each time would cost far
// more than the query.
class Connection {
 public:
  static Connection& Instance() {
    static Connection* instance = new Connection();  // outlives static destructors
    return *instance;
  }

  // The connection for the current RegistryPath(), or null with *error set.
  // for_write: create the file (and its folder) when it is missing.
  sqlite3* Get(bool for_write, std::string* error) {
    // The path is worked out on each call, so a changed TELQUIN_REGISTRY takes effect at the next
    // operation.
    std::string path = RegistryPath();
    struct stat st {};
    bool exists = stat(path.c_str(), &st) == 0;
    // Device and inode show whether the path still names the file that was opened: a store deleted
    // and made anew has the same path but would leave this connection on the old file. A read-only
    // connection is given up when a write is wanted, so the open below can try for write access.
    if (db_ != nullptr && (pid_ != getpid() || path != path_ || !exists || st.st_dev != dev_ ||
                           st.st_ino != ino_ || (for_write && read_only_))) {
      Drop();
    }
    if (db_ != nullptr)
      return db_;
    if (!exists && !for_write) {
      // Reading never creates the store: no file simply means no values.
      SetError(error, "");
      return nullptr;
    }
    if (!exists) {
      std::error_code ignored;
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (!folder.empty())
        std::filesystem::create_directories(folder, ignored);
    }
    // NOMUTEX turns off SQLite's own locking of the connection, so callers must hold mutex() for
    // as long as they use the handle. A read opens for writing too, without CREATE, so that a
    // later write can reuse the connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (for_write ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    bool read_only = false;
    if (rc != SQLITE_OK && !for_write) {
      // A store we may read but not write (the panel run by a user).
      sqlite3_close(db);
      db = nullptr;
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      read_only = true;
    }
    if (rc != SQLITE_OK) {
      SetError(error, "cannot open registry " + path + ": " +
                          (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
      // SQLite usually hands back a handle even when opening fails; it carries the error text and
      // still has to be closed. Closing a null handle does nothing.
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Skipped for a read-only store, since both the journal mode and the schema may need to write.
    if (!read_only) {
      // WAL lets the server and the panel write side by side; the schema is
      // created once, by whoever comes first.
      char* message = nullptr;
      rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message);
      if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &message);
      if (rc != SQLITE_OK) {
        SetError(error, "cannot prepare registry " + path + ": " +
                            (message != nullptr ? message : sqlite3_errstr(rc)));
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
      }
      // A file just created had no identity at the first stat. Without this second one dev_ and
      // ino_ would stay 0, and the next call would take the file for a different one and reopen
      // it.
      if (!exists)
        stat(path.c_str(), &st);
    }
    // The members are set after the last step that can fail, so a failed open leaves no
    // half-prepared connection to be reused.
    db_ = db;
    path_ = path;
    pid_ = getpid();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    read_only_ = read_only;
    return db_;
  }

  std::mutex& mutex() { return mutex_; }
  const std::string& path() const { return path_; }

 private:
  // Statements must be finalized before this runs, because sqlite3_close refuses to close a
  // connection that still has some. The operations keep theirs in local scopes under the lock.
  void Drop() {
    // A connection inherited through fork belongs to the parent: closing it
    // here could checkpoint or remove the parent's WAL, so it is left alone.
    if (pid_ == getpid())
      sqlite3_close(db_);
    db_ = nullptr;
  }

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string path_;
  pid_t pid_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool read_only_ = false;
};

// sqlite3_errmsg describes the latest call on the connection, so build this text before another
// SQLite call is made on it. The path is read without locking, so the caller must already hold the
// mutex.
std::string Failure(sqlite3* db, const std::string& what) {
  return what + " in registry " + Connection::Instance().path() + ": " + sqlite3_errmsg(db);
}

// BEGIN IMMEDIATE takes the write lock up front: a plain BEGIN that reads
// and then writes fails at once with SQLITE_BUSY_SNAPSHOT whatever the timeout.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    began_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Runs when the scope is left, after the error text has been built, so the ROLLBACK does not
  // replace the message being reported. A BEGIN that failed has nothing to roll back.
  ~WriteTransaction() {
    if (began_ && !committed_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool began() const { return began_; }
  bool Commit() {
    // If COMMIT fails, committed_ stays false and the destructor rolls the transaction back.
    committed_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return committed_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool committed_ = false;
};

// Inserts the key and every parent of it that is missing.
bool InsertKeyPath(sqlite3* db, const char* root, const std::string& path, std::string* error) {
  // OR IGNORE leaves an existing row alone, and the path column compares without case, so adding
  // "software" after "SOFTWARE" keeps the first spelling.
  Statement insert(db, "INSERT OR IGNORE INTO reg_keys (root, path) VALUES (?1, ?2)");
  if (!insert.ok()) {
    SetError(error, Failure(db, "cannot create key " + path));
    return false;
  }
  size_t start = 0;
  while (true) {
    // For "A\B\C" the passes insert "A", then "A\B", then the whole path, where no further
    // backslash is found and the loop ends. An empty path makes a single pass and stores a row for
    // the root itself.
    size_t slash = path.find('\\', start);
    std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    // Needed from the second pass on, when the statement has already been stepped: binding without
    // it would be a misuse and throw.
    insert.Reset();
    insert.BindText(1, root);
    insert.BindText(2, prefix);
    if (insert.Step() != SQLITE_DONE) {
      SetError(error, Failure(db, "cannot create key " + prefix));
      return false;
    }
    if (slash == std::string::npos)
      return true;
    start = slash + 1;
  }
}

}  // namespace

std::string NormalizeKeyPath(const std::string& key_path) {
  std::string out;
  size_t start = 0;
  // With "A\\B\" (two backslashes, then one at the end) the parts begin at 0, 2, 3 and 5; those at
  // 2 and 5 are empty and add nothing, giving "A\B". Running to start == size covers the empty
  // part after a final backslash, and start = size + 1 then ends the loop. Letter case is left as
  // it is.
  while (start <= key_path.size()) {
    size_t slash = key_path.find('\\', start);
    if (slash == std::string::npos)
      slash = key_path.size();
    if (slash > start) {
      if (!out.empty())
        out += '\\';
      out.append(key_path, start, slash - start);
    }
    start = slash + 1;
  }
  return out;
}

const char* RegRootName(RegRoot root) {
  switch (root) {
    case RegRoot::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
  }
  return "HKEY_LOCAL_MACHINE";
}

std::string RegistryPath() {
  const char* path = std::getenv("TELQUIN_REGISTRY");
  // A variable that is set but empty counts as unset.
  return path != nullptr && *path != '\0' ? path : "/var/lib/telquin/registry.db";
}

std::optional<RegRawValue> RegGetRaw(RegRoot root, const std::string& key_path,
                                     const std::string& value_name, std::string* error) {
  // Clearing the text first is what lets an absent value be told from a failure: both return
  // nullopt, but only a failure sets a text.
  SetError(error, "");
  Connection& connection = Connection::Instance();
  // Declared before the statement, so it is released after the statement has been finalized.
  std::lock_guard lock(connection.mutex());
  sqlite3* db = connection.Get(false, error);
  if (db == nullptr)
    return std::nullopt;
  Statement select(db,
                   "SELECT name, type, data FROM reg_values "
                   "WHERE root = ?1 AND path = ?2 AND name = ?3");
  if (!select.ok()) {
    SetError(error, Failure(db, "cannot read " + key_path + "\\" + value_name));
    return std::nullopt;
  }
  select.BindText(1, RegRootName(root));
  select.BindText(2, NormalizeKeyPath(key_path));
  select.BindText(3, value_name);
  int rc = select.Step();
  if (rc == SQLITE_DONE)
    return std::nullopt;
  if (rc != SQLITE_ROW) {
    SetError(error, Failure(db, "cannot read " + key_path + "\\" + value_name));
    return std::nullopt;
  }
  RegRawValue value;
  // The name is read from the row, so it has the stored spelling, which may differ in case from
  // the one asked for.
  value.name = select.ColumnText(0);
  value.type = static_cast<int32_t>(select.ColumnInt(1));
  value.data = select.ColumnBlob(2);
  return value;
}

namespace {

// Runs one change inside the open write transaction.
bool ApplyOne(sqlite3* db, const RegChange& change, std::string* error) {
  const char* root = RegRootName(change.root);
  std::string path = NormalizeKeyPath(change.key_path);
  // Names the target for error texts: key and value for the two value actions, just the key for
  // the others.
  std::string where =
      path + (change.action == RegChange::kSetValue || change.action == RegChange::kDeleteValue
                  ? "\\" + change.value_name
                  : std::string());
  switch (change.action) {
    case RegChange::kCreateKey:
      return InsertKeyPath(db, root, path, error);
    case RegChange::kSetValue: {
      // Adds the key rows first, since RegListTree finds values by way of their keys: a value
      // without a key row would not be listed. Both writes share the caller's transaction.
      if (!InsertKeyPath(db, root, path, error))
        return false;
      // On a conflict just the type and data are replaced, so the name and path keep the spelling
      // first stored.
      Statement upsert(db,
                       "INSERT INTO reg_values (root, path, name, type, data) "
                       "VALUES (?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT (root, path, name) DO UPDATE SET type = ?4, data = ?5");
      if (upsert.ok()) {
        upsert.BindText(1, root);
        upsert.BindText(2, path);
        upsert.BindText(3, change.value_name);
        upsert.BindInt(4, change.type);
        upsert.BindBlob(5, change.data);
        if (upsert.Step() == SQLITE_DONE)
          return true;
      }
      SetError(error, Failure(db, "cannot write " + where));
      return false;
    }
    // Deleting a value that is not there still ends in SQLITE_DONE and counts as success. The key
    // row stays, even when this was its last value.
    case RegChange::kDeleteValue: {
      Statement remove(db, "DELETE FROM reg_values WHERE root = ?1 AND path = ?2 AND name = ?3");
      if (remove.ok()) {
        remove.BindText(1, root);
        remove.BindText(2, path);
        remove.BindText(3, change.value_name);
        if (remove.Step() == SQLITE_DONE)
          return true;
      }
      SetError(error, Failure(db, "cannot delete " + where));
      return false;
    }
    case RegChange::kDeleteTree: {
      // A path made up of nothing but backslashes normalizes to empty as well, so it is refused
      // here too.
      if (path.empty()) {
        SetError(error, "refusing to delete the whole of " + std::string(root));
        return false;
      }
      // The key matches by equality and its descendants by the prefix with a backslash added: for
      // "A\B" the prefix "A\B\" takes in "a\b\C" but not "A\BC". Comparing with substr keeps % and
      // _ in key names literal, which LIKE would not. The explicit COLLATE is needed because the
      // result of substr does not carry the column's collation.
      for (const char* sql : {"DELETE FROM reg_values WHERE root = ?1 AND (path = ?2 OR "
                              "substr(path, 1, length(?3)) = ?3 COLLATE NOCASE)",
                              "DELETE FROM reg_keys WHERE root = ?1 AND (path = ?2 OR "
                              "substr(path, 1, length(?3)) = ?3 COLLATE NOCASE)"}) {
        Statement remove(db, sql);
        bool done = false;
        if (remove.ok()) {
          remove.BindText(1, root);
          remove.BindText(2, path);
          remove.BindText(3, path + "\\");
          done = remove.Step() == SQLITE_DONE;
        }
        if (!done) {
          SetError(error, Failure(db, "cannot delete key " + path));
          return false;
        }
      }
      return true;
    }
  }
  // Reached when the action is none of the enumerators; RegApply then rolls the batch back.
  return false;
}

}  // namespace

bool RegApply(const std::vector<RegChange>& changes, std::string* error) {
  SetError(error, "");
  // An empty batch succeeds without opening the store, and so without creating it.
  if (changes.empty())
    return true;
  Connection& connection = Connection::Instance();
  std::lock_guard lock(connection.mutex());
  // Asks for write access, which creates a missing store even if the batch only deletes.
  sqlite3* db = connection.Get(true, error);
  if (db == nullptr)
    return false;
  // Begun after the lock is taken, so its destructor ends the transaction before another thread
  // can use the shared connection.
  WriteTransaction transaction(db);
  if (!transaction.began()) {
    SetError(error, Failure(db, "cannot start a write"));
    return false;
  }
  for (const RegChange& change : changes)
    if (!ApplyOne(db, change, error))
      return false;  // rolled back: all or nothing
  if (!transaction.Commit()) {
    SetError(error, Failure(db, "cannot commit a write"));
    return false;
  }
  return true;
}

bool RegSetRaw(RegRoot root, const std::string& key_path, const std::string& value_name,
               int32_t type, const std::string& data, std::string* error) {
  // The fields follow the order in which RegChange declares them.
  return RegApply({{RegChange::kSetValue, root, key_path, value_name, type, data}}, error);
}

bool RegCreateKey(RegRoot root, const std::string& key_path, std::string* error) {
  // The empty name, type and data are fillers that ApplyOne does not read for this action.
  return RegApply({{RegChange::kCreateKey, root, key_path, "", kRegSz, ""}}, error);
}

bool RegDeleteValue(RegRoot root, const std::string& key_path, const std::string& value_name,
                    bool* existed, std::string* error) {
  if (existed != nullptr)
    *existed = false;
  // A local text is used so that a failed read can be told from an absent value even when the
  // caller passes a null error.
  std::string read_error;
  // RegGetRaw and RegApply each lock the connection's mutex, which is not recursive, so it must
  // not be held here.
  bool present = RegGetRaw(root, key_path, value_name, &read_error).has_value();
  if (!read_error.empty()) {
    SetError(error, read_error);
    return false;
  }
  // Stops before RegApply, so deleting an absent value neither takes the write lock nor creates a
  // missing store.
  if (!present) {
    SetError(error, "");
    return true;
  }
  if (!RegApply({{RegChange::kDeleteValue, root, key_path, value_name, kRegSz, ""}}, error))
    return false;
  // Set after the commit has succeeded; after a failure *existed stays false.
  if (existed != nullptr)
    *existed = true;
  return true;
}

bool RegKeyExists(RegRoot root, const std::string& key_path, std::string* error) {
  SetError(error, "");
  Connection& connection = Connection::Instance();
  std::lock_guard lock(connection.mutex());
  sqlite3* db = connection.Get(false, error);
  if (db == nullptr)
    return false;
  // Reached once a store is open: with no store file the call has already returned false, even for
  // the root.
  std::string path = NormalizeKeyPath(key_path);
  if (path.empty())
    return true;  // the root itself
  Statement select(db, "SELECT 1 FROM reg_keys WHERE root = ?1 AND path = ?2");
  if (!select.ok()) {
    SetError(error, Failure(db, "cannot look up key " + path));
    return false;
  }
  select.BindText(1, RegRootName(root));
  select.BindText(2, path);
  int rc = select.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    SetError(error, Failure(db, "cannot look up key " + path));
  // An error returns false like a missing key; the text in *error tells them apart.
  return rc == SQLITE_ROW;
}

std::optional<std::vector<RegKeyListing>> RegListTree(RegRoot root, const std::string& key_path,
                                                      std::string* error) {
  SetError(error, "");
  Connection& connection = Connection::Instance();
  std::lock_guard lock(connection.mutex());
  std::vector<RegKeyListing> keys;
  sqlite3* db = connection.Get(false, error);
  if (db == nullptr) {
    if (error != nullptr && !error->empty())
      return std::nullopt;
    return keys;  // no store yet: an empty tree
  }
  std::string path = NormalizeKeyPath(key_path);
  // The trailing backslash keeps siblings out: listing "A\B" uses "A\B\", which "A\BC" does not
  // begin with. For the root it stays empty, which the query takes as a match for any path.
  std::string below = path.empty() ? std::string() : path + "\\";
  // One read transaction, so the listing is one consistent picture.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // Declared before the statements, so it is destroyed after them and the COMMIT runs once they
  // are finalized, on the early error returns too.
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{db};
  // The order puts "A" before "A\B", since a string sorts ahead of a longer one that begins with
  // it; parents therefore come before their children.
  Statement list_keys(db,
                      "SELECT path FROM reg_keys WHERE root = ?1 AND "
                      "(?2 = '' OR path = ?3 OR substr(path, 1, length(?2)) = ?2 COLLATE NOCASE) "
                      "ORDER BY path COLLATE NOCASE");
  if (!list_keys.ok()) {
    SetError(error, Failure(db, "cannot list keys under " + path));
    return std::nullopt;
  }
  list_keys.BindText(1, RegRootName(root));
  list_keys.BindText(2, below);
  list_keys.BindText(3, path);
  int rc;
  while ((rc = list_keys.Step()) == SQLITE_ROW)
    keys.push_back({list_keys.ColumnText(0), {}});
  if (rc != SQLITE_DONE) {
    SetError(error, Failure(db, "cannot list keys under " + path));
    return std::nullopt;
  }
  // Values are read in a second pass, one query per key, so a key without values still appears,
  // with an empty list.
  for (RegKeyListing& key : keys) {
    Statement list_values(db,
                          "SELECT name, type, data FROM reg_values WHERE root = ?1 AND path = ?2 "
                          "ORDER BY name COLLATE NOCASE");
    if (!list_values.ok()) {
      SetError(error, Failure(db, "cannot list values of " + key.path));
      return std::nullopt;
    }
    list_values.BindText(1, RegRootName(root));
    list_values.BindText(2, key.path);
    while ((rc = list_values.Step()) == SQLITE_ROW) {
      key.values.push_back({list_values.ColumnText(0),
                            static_cast<int32_t>(list_values.ColumnInt(1)),
                            list_values.ColumnBlob(2)});
    }
    // The row loop also ends on an error, so this check keeps a partly read list from being
    // returned as complete.
    if (rc != SQLITE_DONE) {
      SetError(error, Failure(db, "cannot list values of " + key.path));
      return std::nullopt;
    }
  }
  return keys;
}

}  // namespace telquin
