// Backend dispatch and the pieces shared by both backends: name rules,
// server specifications, message scrubbing and "@name" translation.

#include <cctype>
#include <cstring>

#include "db/rkdb_backend.h"

namespace rkdb {

// Defined by the backend files.
std::unique_ptr<connection> open_sqlite(const location& where, open_mode mode, std::string* error);
std::unique_ptr<connection> open_postgres(const location& where, open_mode mode,
                                          std::string* error);
bool resolve_postgres(const char* uri, location* where, std::string* error);
bool create_postgres_database(const location& where, std::string* error);

// The function-local static is built once, even under concurrent first calls, so every caller
// locks the same mutex.
std::mutex& environment_mutex() {
  static std::mutex lock;
  return lock;
}

// A null name is refused outright rather than read.
bool valid_database_name(const char* name) {
  if (name == nullptr) return false;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    // n counts the characters already accepted, so the 65th character fails here before it is
    // checked: a 64-character name passes and a 65-character name is refused.
    if (n >= static_cast<size_t>(kMaxDatabaseName)) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    // Bytes above 127 are refused even where the current locale's isalnum would accept them, which
    // keeps names to ASCII letters and digits.
    if (!(std::isalnum(c) || c == '_' || c == '-') || c > 127) return false;
  }
  // An empty string never enters the loop, so n stays 0 and the name is refused.
  return n >= 1;
}

const char* backend_name(backend_kind kind) {
  return kind == backend_kind::postgresql ? "postgresql" : "sqlite";
}

static bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool resolve(const char* server, const char* database, location* where, std::string* error) {
  *where = location();
  // The database name may come from a network client: check it before it
  // is used to build a path or reaches a server.
  if (!valid_database_name(database)) {
    *error = "database name refused: it must be 1 to 64 letters, digits, '_' or '-'";
    return false;
  }
  where->database = database;
  if (server == nullptr || *server == '\0' || starts_with(server, "sqlite:")) {
    where->kind = backend_kind::sqlite;
    // Adding 7 skips "sqlite:". For example, "sqlite:/var/db" with database main gives
    // /var/db/main.db, while "sqlite:" alone or no server gives ./main.db.
    std::string dir = (server != nullptr && *server != '\0') ? server + 7 : "";
    if (dir.empty()) dir = ".";
    where->sqlite_file = dir + "/" + database + ".db";
    return true;
  }
  if (starts_with(server, "postgresql://") || starts_with(server, "postgres://")) {
    where->kind = backend_kind::postgresql;
    return resolve_postgres(server, where, error);
  }
  // The value is not echoed: a mistyped URI may hold a password.
  *error = "server specification refused: DSQUERY must be empty, sqlite:DIR or a postgresql:// URI";
  return false;
}

std::string scrub(const std::string& message, const location& where) {
  std::string out = message;
  const std::string& secret = where.pg_password;
  if (!secret.empty()) {
    // The search resumes just past the three inserted asterisks, so it never rescans the
    // replacement: password pw in "a pw b pw" becomes "a *** b ***".
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::unique_ptr<connection> open(const location& where, open_mode mode, std::string* error) {
  std::unique_ptr<connection> conn = where.kind == backend_kind::postgresql
                                         ? open_postgres(where, mode, error)
                                         : open_sqlite(where, mode, error);
  // Only failure messages are scrubbed, because they may quote the URI.
  if (!conn) *error = scrub(*error, where);
  return conn;
}

bool create_database(const location& where, std::string* error) {
  bool ok;
  if (where.kind == backend_kind::postgresql) {
    ok = create_postgres_database(where, error);
  } else {
    // The connection opened in create mode is a temporary, so it is closed as soon as the file
    // exists.
    ok = open_sqlite(where, open_mode::create, error) != nullptr;
  }
  if (!ok) *error = scrub(*error, where);
  return ok;
}

static bool name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
static bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool translate(const std::string& text, const connection& conn, std::string* sql,
               std::vector<std::string>* names) {
  sql->clear();
  names->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      // Quoted literal or identifier: copied as is, doubled quotes included.
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == c) {
          if (j + 1 < text.size() && text[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // stop includes the closing quote when one was found. An unterminated literal copies the
      // rest of the text unchanged, and an '@' inside it is never translated.
      const size_t stop = j < text.size() ? j + 1 : j;
      sql->append(text, i, stop - i);
      i = stop;
      continue;
    }
    if (c == '@') {
      // A '@' at the end of the text, or followed by something other than a letter or '_', fails
      // the whole translation, for example "@1".
      if (i + 1 >= text.size() || !name_start(text[i + 1])) return false;
      size_t j = i + 1;
      while (j < text.size() && name_char(text[j])) ++j;
      const std::string name = text.substr(i + 1, j - i - 1);
      size_t index = 0;
      while (index < names->size() && (*names)[index] != name) ++index;
      if (index == names->size()) names->push_back(name);
      sql->append(conn.placeholder(static_cast<int>(index) + 1));
      i = j;
      continue;
    }
    sql->push_back(c);
    ++i;
  }
  return true;
}

bool run(connection& conn, const std::string& text,
         const std::vector<std::pair<std::string, value>>& params, std::string* error) {
  std::string sql;
  std::vector<std::string> names;
  if (!translate(text, conn, &sql, &names)) {
    *error = "malformed parameter in statement";
    return false;
  }
  std::vector<value> values;
  for (const std::string& name : names) {
    const value* found = nullptr;
    for (const auto& p : params) {
      // The loop does not stop at the first match, so the last pair with this name supplies the
      // value.
      if (p.first == name) found = &p.second;
    }
    if (found == nullptr) {
      *error = "parameter @" + name + " not set";
      return false;
    }
    values.push_back(*found);
  }
  if (!conn.execute(sql, values, error)) return false;
  int rc;
  // Rows are stepped through and discarded. rc ends as 0 when the rows run out, or as -1 with
  // *error set by step.
  while ((rc = conn.step(error)) == 1) {
  }
  // finish runs after both outcomes, leaving the connection ready for its next statement.
  conn.finish();
  return rc == 0;
}

}  // namespace rkdb
