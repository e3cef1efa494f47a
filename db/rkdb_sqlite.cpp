// SQLite backend: the database is the file DIR/<name>.db, opened read-only
// for the server and never created except by create_database.

#include <sqlite3.h>

#include <unordered_map>

#include "db/rkdb_backend.h"

namespace rkdb {

namespace {

// How long a reader waits for a writer (the maintenance tool) to finish.
const int kBusyTimeoutMs = 5000;

class sqlite_connection : public connection {
 public:
  // Takes ownership of db; the destructor closes it.
  explicit sqlite_connection(sqlite3* db) : db_(db) {}
  // Statements are finalized before the close, because sqlite3_close refuses to close a handle
  // that still has unfinalized prepared statements.
  ~sqlite_connection() override {
    release_statements();
    sqlite3_close(db_);
  }

  backend_kind kind() const override { return backend_kind::sqlite; }

  // Numbered placeholders match the 1-based positions used when binding in execute: index 1 gives
  // "?1", which receives params[0].
  std::string placeholder(int index) const override { return "?" + std::to_string(index); }

  bool execute(const std::string& sql, const std::vector<value>& params,
               std::string* error) override {
    // Resets whatever statement was in progress first, so a cached statement reused for the same
    // SQL starts from its beginning with no old bindings.
    finish();
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      sqlite3_stmt* fresh = nullptr;
      if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &fresh, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        // On failure fresh is normally null, and finalizing null does nothing.
        sqlite3_finalize(fresh);
        return false;
      }
      // SQLite reports success with no statement when the text holds only whitespace or comments.
      if (fresh == nullptr) {
        *error = "empty statement";
        return false;
      }
      // A full cache is emptied entirely, not trimmed. stmt_ is already null from the finish
      // above, so nothing in progress is finalized; the new statement is added after the purge.
      if (prepared_.size() >= static_cast<size_t>(kMaxPreparedStatements)) release_statements();
      found = prepared_.emplace(sql, fresh).first;
    }
    // execute only prepares and binds; the first call to step runs the statement.
    stmt_ = found->second;
    for (size_t k = 0; k < params.size(); ++k) {
      const int at = static_cast<int>(k) + 1;
      const value& v = params[k];
      int rc = SQLITE_OK;
      switch (v.kind) {
        case value::INT: rc = sqlite3_bind_int64(stmt_, at, v.i); break;
        case value::DOUBLE: rc = sqlite3_bind_double(stmt_, at, v.d); break;
        case value::TEXT:
          // SQLITE_TRANSIENT makes SQLite copy the text, so params need not outlive this call.
          rc = sqlite3_bind_text(stmt_, at, v.s.c_str(), static_cast<int>(v.s.size()),
                                 SQLITE_TRANSIENT);
          break;
        case value::NUL: rc = sqlite3_bind_null(stmt_, at); break;
      }
      if (rc != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        // Resetting here clears the bindings already made, so the cached statement stays reusable
        // after a failed bind.
        finish();
        return false;
      }
    }
    return true;
  }

  int column_count() const override { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

  std::string column_name(int i) const override {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
    return name ? name : "";
  }

  // Returns 1 when a row is ready for the column_ accessors, 0 when done or when nothing was
  // executed, and -1 with the message on error.
  int step(std::string* error) override {
    if (stmt_ == nullptr) return 0;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    *error = sqlite3_errmsg(db_);
    return -1;
  }

  // These three read the current row and need a statement in progress, after step returned 1.
  bool column_null(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  long long column_int(int i) const override { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const override { return sqlite3_column_double(stmt_, i); }

  // The statement stays prepared; resetting it ends its read transaction, so
  // a kept statement never holds the file locked between queries.
  void finish() override {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    stmt_ = nullptr;
  }

  bool exec_script(const std::string& sql, std::string* error) override {
    finish();
    char* message = nullptr;
    // sqlite3_exec runs every statement in the text, with no parameters. Its message is allocated
    // by SQLite, so it is copied before sqlite3_free releases it.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      *error = message ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // Returns false unconditionally.
  bool broken() const override { return false; }

 private:
  void release_statements() {
    // finish comes first so stmt_ never points at a statement finalized below.
    finish();
    for (auto& kept : prepared_) sqlite3_finalize(kept.second);
    prepared_.clear();
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;  // the statement in progress, owned by prepared_
  // Keyed by the exact SQL text; owns every statement, which is finalized only in
  // release_statements.
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
};

}  // namespace

std::unique_ptr<connection> open_sqlite(const location& where, open_mode mode,
                                        std::string* error) {
  int flags = 0;
  switch (mode) {
    case open_mode::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case open_mode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case open_mode::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* db = nullptr;
  // A failed open can still hand back a handle that must be closed; a null handle means SQLite
  // could not allocate one.
  if (sqlite3_open_v2(where.sqlite_file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = std::string("cannot open ") + where.sqlite_file + ": " +
             (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // Locked-database errors are retried for up to kBusyTimeoutMs before being reported.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<connection>(new sqlite_connection(db));
}

}  // namespace rkdb
