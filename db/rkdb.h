// The site database library: one query at a time on a numbered handle,
// named "@name" parameters, result columns bound by name to the caller's
// variables and delivered row by row. Two backends serve it, chosen by the
// environment variable whose name is given at setup (DSQUERY):
//
//   unset, empty, or "sqlite:DIR"   SQLite; the database named by QARN_DB is
//                                   the file DIR/<QARN_DB>.db (DIR defaults
//                                   to the working directory). Opened
//                                   read-only for read access, never created.
//   "postgresql://..." (or          PostgreSQL; a libpq URI naming host, port
//    "postgres://...")              and user but no database. The database
//                                   name goes to libpq as a keyword of its
//                                   own, never spliced into the URI.
//
// A database name (the value of QARN_DB) must be 1 to 64 characters of
// letters, digits, '_' and '-'; any other name fails the setup and opens
// nothing. Parameter values are always bound by the backend, never pasted
// into the statement text.
//
// Read-only PostgreSQL sessions (RKDB_READ) end a statement after 5 s, and a
// wait for a lock after 5 s, with RKDB_QUERY_ERROR: a slow or locked table
// fails the request instead of holding the server. The URI's options
// parameter sets either limit (0 turns it off), for example
//   postgresql://cheby@db:5432?options=-c%20statement_timeout%3D20s
// Read-write sessions (maintenance tools) have no such limit.
//
// Handles belong to the calling thread: each thread has its own handles
// 1 .. RKDB_MAX_HANDLES, each with its own connection and bindings, so
// threads query at the same time without sharing anything, and a query on one
// thread never waits for another's. A thread's connections close when it
// ends. Within one thread, a handle runs one query at a time.
//
// The connection of a handle is kept open between queries while the server
// and database stay the same, reopened when they change, and reopened once
// when the server dropped it (a restarted PostgreSQL server). Each distinct
// statement text is prepared once per connection and reused.
//
// Result codes: every int-returning call returns RKDB_OK (0) or a non-zero
// RKDB_* code below; each failure is also reported once through the error
// handler given at setup.
#ifndef CHEBY_DB_RKDB_H_
#define CHEBY_DB_RKDB_H_

#ifdef __cplusplus
extern "C" {
#endif

enum {
  RKDB_OK = 0,
  RKDB_NO_MORE_ROWS = 1,  // orkdb_get_exec: no row left (not an error)
  RKDB_BAD_HANDLE = 2,    // handle outside 1..RKDB_MAX_HANDLES
  RKDB_BAD_STATE = 3,     // call out of order (e.g. a parameter before setup)
  RKDB_BAD_NAME = 4,      // database name or server specification refused
  RKDB_CONNECT_ERROR = 5, // the database could not be opened
  RKDB_QUERY_ERROR = 6,   // the statement failed, or a parameter was missing
  RKDB_BAD_ARGUMENT = 7   // null pointer or unknown access value
};

// Handles 1 .. RKDB_MAX_HANDLES are valid.
enum { RKDB_MAX_HANDLES = 4 };

// Access values for orkdb_query_setup.
enum {
  RKDB_READ = 1,   // read-only: SQLite opens the file read-only, PostgreSQL
                   // sessions run with default_transaction_read_only
  RKDB_WRITE = 2   // read-write (maintenance tools only)
};

// Receives each database error: the handle, the query name given at setup,
// the backend ("sqlite" or "postgresql"), the database name (or "?" when it
// was refused) and the message. Passwords never reach it.
typedef void (*rkdb_error_handler)(int handle, const char* query_name, const char* backend,
                                   const char* database, const char* message);

// Prepares `handle` for a new query, discarding any query left open on it.
//   query_name    name used in error reports (copied)
//   access        RKDB_READ or RKDB_WRITE
//   attempts      how many times a statement is sent when the server turns
//                 out to have dropped the connection (1 = no resend); values
//                 below 1 count as 1
//   server_var    name of the environment variable holding the server
//                 specification (normally "DSQUERY")
//   database_var  name of the environment variable holding the database name
//                 (normally "QARN_DB"); both are read now, under
//                 rkdb::environment_mutex() (db/rkdb_backend.h)
//   handler       error handler, or null for rkdb_default_error_handler
// The connection is opened (or reused) now. On failure the error is reported,
// the query stays set up but empty: its parameters and bindings are accepted
// and orkdb_get_exec delivers no row. Returns RKDB_OK, RKDB_BAD_HANDLE,
// RKDB_BAD_ARGUMENT, RKDB_BAD_NAME or RKDB_CONNECT_ERROR.
int orkdb_query_setup(int handle, const char* query_name, int access, int attempts,
                      const char* server_var, const char* database_var,
                      rkdb_error_handler handler);

// Sets the value of the parameter written "@name" in the statement. A name
// set twice keeps the later value. The value is copied.
int rkdb_string_param(int handle, const char* name, const char* value);
int rkdb_int_param(int handle, const char* name, int value);

// Binds result column `column` (matched without regard to case) to *value:
// every delivered row stores the column's value there, a null value as 0.
// A bound column the statement does not return fails the first fetch.
int rkdb_bind_int(int handle, const char* column, int* value);
int rkdb_bind_double(int handle, const char* column, double* value);

// Appends one line of statement text, as given (the caller supplies the
// blanks between lines).
int rkdb_query(int handle, const char* line);

// The first call after the setup sends the statement; each call delivers the
// next row into the bound variables and returns RKDB_OK, or returns
// RKDB_NO_MORE_ROWS when no row is left, or an error code when the query
// failed (reported through the handler). After the first non-zero return
// every further call returns RKDB_NO_MORE_ROWS.
int orkdb_get_exec(int handle);

// Ends the query; the connection stays open for the next one. The row count
// stays readable until the next setup.
int rkdb_close_query(int handle);

// Rows delivered by the last query of the handle (0 for a bad handle).
int rkdb_record_count(int handle);

// Writes one line on standard error:
//   "rkdb: <query_name>: <backend> database <database>: <message>"
void rkdb_default_error_handler(int handle, const char* query_name, const char* backend,
                                const char* database, const char* message);

#ifdef __cplusplus
}
#endif

#endif  // CHEBY_DB_RKDB_H_
