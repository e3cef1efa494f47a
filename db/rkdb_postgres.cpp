// PostgreSQL backend over libpq. The server URI names host, port and user;
// the database goes to libpq as a separate keyword with expand_dbname 0, so
// a database name is never parsed as connection options.

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "db/rkdb_backend.h"

namespace rkdb {

namespace {

// A down server must not hold a query for long when the URI sets no limit.
const char kDefaultConnectTimeout[] = "5";

// Read-only sessions (the server's) end a statement, or a wait for a lock,
// after 5 s unless the URI's options set statement_timeout or lock_timeout
// themselves: a query that hangs on a slow or locked table would otherwise
// hold its client, and the server thread serving it, without limit.
const char kDefaultStatementTimeout[] = "-c statement_timeout=5s";
const char kDefaultLockTimeout[] = "-c lock_timeout=5s";

void add_session_option(std::string* options, const char* option) {
  if (!options->empty()) *options += " ";
  *options += option;
}

class pg_connection : public connection {
 public:
  explicit pg_connection(PGconn* conn) : conn_(conn) {}
  ~pg_connection() override {
    finish();
    PQfinish(conn_);
  }

  backend_kind kind() const override { return backend_kind::postgresql; }

  std::string placeholder(int index) const override { return "$" + std::to_string(index); }

  bool execute(const std::string& sql, const std::vector<value>& params,
               std::string* error) override {
    finish();
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size());
    for (size_t k = 0; k < params.size(); ++k) {
      const value& v = params[k];
      char buffer[64];
      switch (v.kind) {
        case value::INT:
          text[k] = std::to_string(v.i);
          break;
        case value::DOUBLE:
          std::snprintf(buffer, sizeof buffer, "%.17g", v.d);
          text[k] = buffer;
          break;
        case value::TEXT:
          text[k] = v.s;
          break;
        case value::NUL:
          break;
      }
      values[k] = v.kind == value::NUL ? nullptr : text[k].c_str();
    }
    const std::string* name = prepare(sql, static_cast<int>(params.size()), error);
    if (name == nullptr) return false;
    result_ = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                             values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = result_ ? PQresultStatus(result_) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      *error = result_ ? PQresultErrorMessage(result_) : PQerrorMessage(conn_);
      if (error->empty()) *error = PQerrorMessage(conn_);
      finish();
      return false;
    }
    rows_ = PQntuples(result_);
    row_ = -1;
    return true;
  }

  int column_count() const override { return result_ ? PQnfields(result_) : 0; }

  std::string column_name(int i) const override {
    const char* name = result_ ? PQfname(result_, i) : nullptr;
    return name ? name : "";
  }

  int step(std::string*) override {
    if (result_ == nullptr) return 0;
    if (row_ + 1 >= rows_) return 0;
    ++row_;
    return 1;
  }

  bool column_null(int i) const override { return PQgetisnull(result_, row_, i) != 0; }

  long long column_int(int i) const override {
    const char* text = PQgetvalue(result_, row_, i);
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // A non-integer column bound as int is truncated like a C conversion.
    if (end != nullptr && *end != '\0') return static_cast<long long>(std::strtod(text, nullptr));
    return v;
  }

  double column_double(int i) const override {
    return std::strtod(PQgetvalue(result_, row_, i), nullptr);
  }

  void finish() override {
    if (result_ != nullptr) PQclear(result_);
    result_ = nullptr;
    rows_ = 0;
    row_ = -1;
  }

  bool exec_script(const std::string& sql, std::string* error) override {
    finish();
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) *error = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
    PQclear(result);
    return ok;
  }

  bool broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

 private:
  // The server-side name of sql, prepared on this connection the first time
  // it is seen; null with a message when the server refused it.
  const std::string* prepare(const std::string& sql, int params, std::string* error) {
    auto found = prepared_.find(sql);
    if (found != prepared_.end()) return &found->second;
    if (prepared_.size() >= static_cast<size_t>(kMaxPreparedStatements)) {
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      prepared_.clear();
    }
    const std::string name = "cheby_" + std::to_string(++statements_made_);
    PGresult* made = PQprepare(conn_, name.c_str(), sql.c_str(), params, nullptr);
    const bool ok = made != nullptr && PQresultStatus(made) == PGRES_COMMAND_OK;
    if (!ok) {
      *error = made ? PQresultErrorMessage(made) : PQerrorMessage(conn_);
      if (error->empty()) *error = PQerrorMessage(conn_);
    }
    PQclear(made);
    if (!ok) return nullptr;
    return &prepared_.emplace(sql, name).first->second;
  }

  PGconn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> statement name
  long long statements_made_ = 0;
  PGresult* result_ = nullptr;
  int rows_ = 0;
  int row_ = -1;
};

}  // namespace

bool resolve_postgres(const char* uri, location* where, std::string* error) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri, &parse_error);
  if (options == nullptr) {
    // libpq's message may quote the URI, password and all: not passed on.
    PQfreemem(parse_error);
    *error = "server specification refused: DSQUERY is not a valid PostgreSQL URI";
    return false;
  }
  bool ok = true;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::strcmp(o->keyword, "dbname") == 0 && o->val[0] != '\0') {
      *error = "server specification refused: the DSQUERY URI must not name a database";
      ok = false;
    } else if (std::strcmp(o->keyword, "password") == 0) {
      where->pg_password = o->val;
    }
  }
  PQconninfoFree(options);
  where->pg_uri = uri;
  return ok;
}

std::unique_ptr<connection> open_postgres(const location& where, open_mode mode,
                                          std::string* error) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(where.pg_uri.c_str(), &parse_error);
  if (options == nullptr) {
    PQfreemem(parse_error);
    *error = "DSQUERY is not a valid PostgreSQL URI";
    return nullptr;
  }
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  std::string session_options;
  bool has_timeout = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::strcmp(o->keyword, "dbname") == 0) continue;
    if (std::strcmp(o->keyword, "options") == 0) {
      session_options = o->val;
      continue;
    }
    if (std::strcmp(o->keyword, "connect_timeout") == 0) has_timeout = true;
    keys.push_back(o->keyword);
    vals.push_back(o->val);
  }
  PQconninfoFree(options);
  if (!has_timeout) {
    keys.push_back("connect_timeout");
    vals.push_back(kDefaultConnectTimeout);
  }
  if (mode == open_mode::read_only) {
    // The server only reads: a session that cannot write guards the table
    // against any statement that slipped through.
    const bool own_statement_timeout = session_options.find("statement_timeout") != std::string::npos;
    const bool own_lock_timeout = session_options.find("lock_timeout") != std::string::npos;
    add_session_option(&session_options, "-c default_transaction_read_only=on");
    if (!own_statement_timeout) add_session_option(&session_options, kDefaultStatementTimeout);
    if (!own_lock_timeout) add_session_option(&session_options, kDefaultLockTimeout);
  }
  if (!session_options.empty()) {
    keys.push_back("options");
    vals.push_back(session_options);
  }
  keys.push_back("fallback_application_name");
  vals.push_back("cheby");
  keys.push_back("dbname");
  vals.push_back(where.database);

  std::vector<const char*> k;
  std::vector<const char*> v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(vals[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(k.data(), v.data(), 0);
  if (conn == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  // Notices ("index ... does not exist, skipping" from the schema) are not
  // errors; libpq would print them on standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<connection>(new pg_connection(conn));
}

bool create_postgres_database(const location& where, std::string* error) {
  location admin = where;
  admin.database = "postgres";
  std::unique_ptr<connection> conn = open_postgres(admin, open_mode::read_write, error);
  if (!conn) return false;
  const std::string exists_sql = "SELECT 1 FROM pg_database WHERE datname = $1";
  auto exists = [&](bool* found) {
    if (!conn->execute(exists_sql, {value::of_text(where.database)}, error)) return false;
    *found = conn->step(error) == 1;
    conn->finish();
    return true;
  };
  bool found = false;
  if (!exists(&found)) return false;
  if (found) return true;
  // CREATE DATABASE takes no parameters; the name is quoted as an
  // identifier, and valid_database_name admits no quote character.
  if (conn->exec_script("CREATE DATABASE \"" + where.database + "\"", error)) return true;
  // Another creator may have won the race.
  std::string first = *error;
  if (exists(&found) && found) return true;
  *error = first;
  return false;
}

}  // namespace rkdb
