// The backends behind the site database library, and the pieces the
// maintenance tool and the tests share with it: resolving a server
// specification and database name into a location, opening a connection,
// turning "@name" parameters into backend placeholders, and the table schema.
// Statement text never carries a value: every value is bound.
#ifndef CHEBY_DB_RKDB_BACKEND_H_
#define CHEBY_DB_RKDB_BACKEND_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rkdb {

// Longest accepted database name.
constexpr int kMaxDatabaseName = 64;

// True when name is 1 to kMaxDatabaseName characters of letters, digits,
// '_' and '-'.
bool valid_database_name(const char* name);

enum class backend_kind { sqlite, postgresql };

// Where a database lives.
struct location {
  backend_kind kind = backend_kind::sqlite;
  std::string database;     // validated database name
  std::string sqlite_file;  // sqlite: DIR/<database>.db
  std::string pg_uri;       // postgresql: the server URI, without database
  std::string pg_password;  // postgresql: password in the URI, if any; only
                            // ever used to scrub messages
};

const char* backend_name(backend_kind kind);

// Resolves the server specification (value of DSQUERY; null or empty for the
// SQLite default) and a database name. Returns false with a message that
// carries no password when either is refused.
bool resolve(const char* server, const char* database, location* where, std::string* error);

// Removes the location's password from a message.
std::string scrub(const std::string& message, const location& where);

// One bound value.
struct value {
  enum kind_t { INT, DOUBLE, TEXT, NUL } kind = NUL;
  long long i = 0;
  double d = 0.0;
  std::string s;
  static value of_int(long long v) { value x; x.kind = INT; x.i = v; return x; }
  static value of_double(double v) { value x; x.kind = DOUBLE; x.d = v; return x; }
  static value of_text(std::string v) { value x; x.kind = TEXT; x.s = std::move(v); return x; }
};

enum class open_mode {
  read_only,   // SQLite: read-only, never created; PostgreSQL: read-only sessions
  read_write,  // existing database, writable
  create       // SQLite: file created when missing; PostgreSQL: as read_write
};

// Distinct statement texts a connection keeps prepared; when a new text
// would exceed this, every kept statement is released first.
constexpr int kMaxPreparedStatements = 16;

// One open database. A connection runs one statement at a time: execute,
// then step until it returns 0 or -1, then finish. A connection belongs to
// one thread at a time.
//
// execute prepares each distinct statement text once and keeps it for the
// life of the connection (at most kMaxPreparedStatements texts), so a
// statement run again costs only its binding and execution.
class connection {
 public:
  virtual ~connection() = default;
  virtual backend_kind kind() const = 0;
  // Placeholder text for the 1-based parameter index.
  virtual std::string placeholder(int index) const = 0;
  // Starts sql with params bound to placeholders 1..n. False on failure.
  virtual bool execute(const std::string& sql, const std::vector<value>& params,
                       std::string* error) = 0;
  virtual int column_count() const = 0;
  virtual std::string column_name(int i) const = 0;
  // 1: a row is current; 0: no row left; -1: failure (message in *error).
  virtual int step(std::string* error) = 0;
  virtual bool column_null(int i) const = 0;
  virtual long long column_int(int i) const = 0;
  virtual double column_double(int i) const = 0;
  // Ends the statement in progress, if any.
  virtual void finish() = 0;
  // Runs several statements without parameters (schema, transactions).
  virtual bool exec_script(const std::string& sql, std::string* error) = 0;
  // True when the server dropped the connection, so a fresh one is needed.
  virtual bool broken() const = 0;
};

// Opens the database at where. Returns null with a message (no password) on
// failure.
std::unique_ptr<connection> open(const location& where, open_mode mode, std::string* error);

// Makes sure the database exists: for SQLite creates the file, for
// PostgreSQL creates the database through the server's maintenance database
// "postgres" when missing. Returns false with a message on failure.
bool create_database(const location& where, std::string* error);

// Rewrites text with "@name" parameters (outside quoted literals) into the
// connection's placeholders; *names receives the parameter names in
// placeholder order (a name used twice shares one placeholder). Returns false
// for a lone "@".
bool translate(const std::string& text, const connection& conn, std::string* sql,
               std::vector<std::string>* names);

// Runs a statement with "@name" parameters and discards its rows.
bool run(connection& conn, const std::string& text,
         const std::vector<std::pair<std::string, value>>& params, std::string* error);

// Held while the environment variables that select a server and database
// are read (orkdb_query_setup) or rewritten (the database selection of the
// server), so that a read never sees a value half written.
std::mutex& environment_mutex();

// The text of db/schema.sql: table qtmchebychev and its index; runs on both
// backends and may be run again.
const char* schema_sql();

}  // namespace rkdb

#endif  // CHEBY_DB_RKDB_BACKEND_H_
