// The handle-based call interface of the site database library, over the
// backends of rkdb_backend.h.

#include "db/rkdb.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/rkdb_backend.h"

namespace {

struct column_binding {
  std::string column;
  int* int_value = nullptr;
  double* double_value = nullptr;
  int index = -1;
};

enum class phase { idle, ready, failed, running, done };

// A statement text with "@name" parameters, as the backend takes it.
struct translation {
  std::string sql;
  std::vector<std::string> names;  // parameter of each placeholder, in order
};

struct handle_state {
  // The query being built.
  phase state = phase::idle;
  std::string query_name;
  rkdb_error_handler handler = nullptr;
  int attempts = 1;
  int access = RKDB_READ;
  rkdb::location where;
  std::string database_label = "?";
  std::vector<std::pair<std::string, rkdb::value>> params;
  std::vector<column_binding> bindings;
  std::string text;
  int count = 0;
  int setup_code = RKDB_OK;

  // The connection kept between queries, and what it was opened for.
  std::unique_ptr<rkdb::connection> conn;
  std::string conn_key;

  // Statement texts already turned into backend SQL for conn's kind.
  std::unordered_map<std::string, translation> translated;
};

// Each thread has handles of its own, with their own connections and row
// bindings, so queries on different threads never share anything.
thread_local handle_state handles[RKDB_MAX_HANDLES];

handle_state* get(int handle) {
  if (handle < 1 || handle > RKDB_MAX_HANDLES) return nullptr;
  return &handles[handle - 1];
}

// Hands one message to the handler as a single line, password removed.
void report(int handle, handle_state& h, const std::string& message) {
  std::string line = rkdb::scrub(message, h.where);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  rkdb_error_handler handler = h.handler ? h.handler : &rkdb_default_error_handler;
  handler(handle, h.query_name.c_str(), rkdb::backend_name(h.where.kind),
          h.database_label.c_str(), line.c_str());
}

std::string key_of(const rkdb::location& where, int access) {
  return std::string(rkdb::backend_name(where.kind)) + '\n' + where.sqlite_file + '\n' +
         where.pg_uri + '\n' + where.database + '\n' + std::to_string(access);
}

// Opens a fresh connection for the handle's location. False when it failed
// (already reported).
bool reopen(int handle, handle_state& h, int access) {
  h.conn.reset();
  h.conn_key.clear();
  h.translated.clear();
  std::string error;
  const rkdb::open_mode mode =
      access == RKDB_WRITE ? rkdb::open_mode::read_write : rkdb::open_mode::read_only;
  h.conn = rkdb::open(h.where, mode, &error);
  if (!h.conn) {
    report(handle, h, error);
    return false;
  }
  h.conn_key = key_of(h.where, access);
  return true;
}

// Binds the statement's result columns to the caller's variables by name.
bool resolve_bindings(handle_state& h, std::string* error) {
  const int columns = h.conn->column_count();
  for (size_t k = 0; k < h.bindings.size(); ++k) {
    column_binding& b = h.bindings[k];
    // Callers usually bind in select order: try the column of the same
    // position before searching them all.
    const int same_place = static_cast<int>(k);
    if (same_place < columns &&
        strcasecmp(h.conn->column_name(same_place).c_str(), b.column.c_str()) == 0) {
      b.index = same_place;
      continue;
    }
    b.index = -1;
    for (int i = 0; i < columns; ++i) {
      if (strcasecmp(h.conn->column_name(i).c_str(), b.column.c_str()) == 0) b.index = i;
    }
    if (b.index < 0) {
      *error = "result column " + b.column + " not in the statement";
      return false;
    }
  }
  return true;
}

// Translates and sends the statement, resending it on a fresh connection
// when the server turns out to have dropped the old one.
int send(int handle, handle_state& h) {
  auto cached = h.translated.find(h.text);
  if (cached == h.translated.end()) {
    translation t;
    if (!rkdb::translate(h.text, *h.conn, &t.sql, &t.names)) {
      report(handle, h, "malformed parameter in statement");
      return RKDB_QUERY_ERROR;
    }
    if (h.translated.size() >= static_cast<size_t>(rkdb::kMaxPreparedStatements)) {
      h.translated.clear();
    }
    cached = h.translated.emplace(h.text, std::move(t)).first;
  }
  // Copied: a reopen below clears the cache.
  const std::string sql = cached->second.sql;
  const std::vector<std::string> names = cached->second.names;
  std::vector<rkdb::value> values;
  for (const std::string& name : names) {
    const rkdb::value* found = nullptr;
    for (const auto& p : h.params) {
      if (p.first == name) found = &p.second;
    }
    if (found == nullptr) {
      report(handle, h, "parameter @" + name + " not set");
      return RKDB_QUERY_ERROR;
    }
    values.push_back(*found);
  }
  std::string error;
  for (int attempt = 1;; ++attempt) {
    if (h.conn->execute(sql, values, &error)) break;
    if (!h.conn->broken() || attempt >= h.attempts) {
      report(handle, h, error);
      if (h.conn->broken()) {
        h.conn.reset();
        h.conn_key.clear();
      }
      return RKDB_QUERY_ERROR;
    }
    if (!reopen(handle, h, h.access)) return RKDB_CONNECT_ERROR;
  }
  if (!resolve_bindings(h, &error)) {
    h.conn->finish();
    report(handle, h, error);
    return RKDB_QUERY_ERROR;
  }
  return RKDB_OK;
}

}  // namespace

extern "C" {

int orkdb_query_setup(int handle, const char* query_name, int access, int attempts,
                      const char* server_var, const char* database_var,
                      rkdb_error_handler handler) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (h->conn) h->conn->finish();
  h->state = phase::failed;
  h->query_name = query_name ? query_name : "";
  h->handler = handler;
  h->attempts = attempts < 1 ? 1 : attempts;
  h->access = access;
  h->where = rkdb::location();
  h->database_label = "?";
  h->params.clear();
  h->bindings.clear();
  h->text.clear();
  h->count = 0;
  if (server_var == nullptr || database_var == nullptr ||
      (access != RKDB_READ && access != RKDB_WRITE)) {
    h->setup_code = RKDB_BAD_ARGUMENT;
    report(handle, *h, "bad setup arguments");
    return h->setup_code;
  }
  // Copied under the environment lock: a server thread may be selecting
  // another database meanwhile.
  std::string server_text;
  std::string database_text;
  bool has_server = false;
  bool has_database = false;
  {
    std::lock_guard<std::mutex> hold(rkdb::environment_mutex());
    const char* s = std::getenv(server_var);
    const char* d = std::getenv(database_var);
    has_server = s != nullptr;
    has_database = d != nullptr;
    if (s != nullptr) server_text = s;
    if (d != nullptr) database_text = d;
  }
  const char* server = has_server ? server_text.c_str() : nullptr;
  const char* database = has_database ? database_text.c_str() : nullptr;
  std::string error;
  if (!rkdb::resolve(server, database, &h->where, &error)) {
    // Only the kind is kept for the report; the refused values are not echoed.
    const bool postgres = server != nullptr && std::strncmp(server, "postgres", 8) == 0;
    h->where = rkdb::location();
    h->where.kind = postgres ? rkdb::backend_kind::postgresql : rkdb::backend_kind::sqlite;
    h->setup_code = RKDB_BAD_NAME;
    report(handle, *h, error);
    return h->setup_code;
  }
  h->database_label = h->where.database;
  if (!h->conn || h->conn->broken() || h->conn_key != key_of(h->where, access)) {
    if (!reopen(handle, *h, access)) {
      h->setup_code = RKDB_CONNECT_ERROR;
      return h->setup_code;
    }
  }
  h->setup_code = RKDB_OK;
  h->state = phase::ready;
  return RKDB_OK;
}

int rkdb_string_param(int handle, const char* name, const char* value) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (name == nullptr || value == nullptr) return RKDB_BAD_ARGUMENT;
  if (h->state != phase::ready && h->state != phase::failed) return RKDB_BAD_STATE;
  h->params.emplace_back(name, rkdb::value::of_text(value));
  return RKDB_OK;
}

int rkdb_int_param(int handle, const char* name, int value) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (name == nullptr) return RKDB_BAD_ARGUMENT;
  if (h->state != phase::ready && h->state != phase::failed) return RKDB_BAD_STATE;
  h->params.emplace_back(name, rkdb::value::of_int(value));
  return RKDB_OK;
}

static int bind(int handle, const char* column, int* int_value, double* double_value) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (column == nullptr || (int_value == nullptr && double_value == nullptr)) {
    return RKDB_BAD_ARGUMENT;
  }
  if (h->state != phase::ready && h->state != phase::failed) return RKDB_BAD_STATE;
  column_binding b;
  b.column = column;
  b.int_value = int_value;
  b.double_value = double_value;
  h->bindings.push_back(b);
  return RKDB_OK;
}

int rkdb_bind_int(int handle, const char* column, int* value) {
  return bind(handle, column, value, nullptr);
}

int rkdb_bind_double(int handle, const char* column, double* value) {
  return bind(handle, column, nullptr, value);
}

int rkdb_query(int handle, const char* line) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (line == nullptr) return RKDB_BAD_ARGUMENT;
  if (h->state != phase::ready && h->state != phase::failed) return RKDB_BAD_STATE;
  // Lines are joined as given: each carries its own blanks.
  h->text += line;
  return RKDB_OK;
}

int orkdb_get_exec(int handle) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  switch (h->state) {
    case phase::idle:
      return RKDB_BAD_STATE;
    case phase::failed: {
      // The setup failed and was reported: no row, once with its code.
      const int code = h->setup_code;
      h->state = phase::done;
      return code;
    }
    case phase::done:
      return RKDB_NO_MORE_ROWS;
    case phase::ready: {
      const int code = send(handle, *h);
      if (code != RKDB_OK) {
        h->state = phase::done;
        return code;
      }
      h->state = phase::running;
      break;
    }
    case phase::running:
      break;
  }
  std::string error;
  const int rc = h->conn->step(&error);
  if (rc != 1) {
    h->conn->finish();
    h->state = phase::done;
    if (rc == 0) return RKDB_NO_MORE_ROWS;
    report(handle, *h, error);
    return RKDB_QUERY_ERROR;
  }
  for (const column_binding& b : h->bindings) {
    const bool null = h->conn->column_null(b.index);
    if (b.int_value != nullptr) {
      *b.int_value = null ? 0 : static_cast<int>(h->conn->column_int(b.index));
    } else {
      *b.double_value = null ? 0.0 : h->conn->column_double(b.index);
    }
  }
  ++h->count;
  return RKDB_OK;
}

int rkdb_close_query(int handle) {
  handle_state* h = get(handle);
  if (h == nullptr) return RKDB_BAD_HANDLE;
  if (h->conn) h->conn->finish();
  h->state = phase::idle;
  h->params.clear();
  h->bindings.clear();
  h->text.clear();
  return RKDB_OK;
}

int rkdb_record_count(int handle) {
  handle_state* h = get(handle);
  return h == nullptr ? 0 : h->count;
}

void rkdb_default_error_handler(int, const char* query_name, const char* backend,
                                const char* database, const char* message) {
  std::fprintf(stderr, "rkdb: %s: %s database %s: %s\n", query_name ? query_name : "",
               backend ? backend : "?", database ? database : "?", message ? message : "");
}

}  // extern "C"
