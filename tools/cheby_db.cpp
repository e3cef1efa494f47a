// cheby-db: maintains the polynomial table of a database.
//
//   cheby-db init DB             creates the database when missing and the
//                                table qtmchebychev with its index
//   cheby-db load DB FILE...     loads polynomial files, one row per node,
//                                one transaction per file
//   cheby-db coverage DB TARGET  prints "TARGET START END START_STR END_STR"
//
//   cheby-db --help              prints this usage on standard output
//   cheby-db --version           prints the project's version
//
// DB is a database name resolved like the server's QARN_DB, under the same
// DSQUERY rules (see db/rkdb.h). This tool is the only writer of the table.
// Any other argument beginning with '-' is an unknown option, so no database
// file is ever made under a name that looks like an option (write ./-x for a
// file of that name).
// Exit status: 0 success, 1 a database or file failure, 2 a usage error.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cheby_version.h"
#include "db/rkdb_backend.h"
#include "sources/db/db_cheby.h"
#include "polynomial/mt_cheby.h"
#include "time/time_pkg.h"

namespace {

// 1980-01-01 00:00:00 UTC in Unix seconds.
const long long kUnixAt1980 = 315532800;

const char kUsage[] =
    "usage: cheby-db init DB\n"
    "       cheby-db load DB FILE...\n"
    "       cheby-db coverage DB TARGET\n"
    "       cheby-db --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool locate(const char* db, rkdb::location* where) {
  std::string error;
  if (!rkdb::resolve(std::getenv("DSQUERY"), db, where, &error)) {
    std::fprintf(stderr, "cheby-db: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<rkdb::connection> connect(const rkdb::location& where, rkdb::open_mode mode) {
  std::string error;
  std::unique_ptr<rkdb::connection> conn = rkdb::open(where, mode, &error);
  if (!conn) {
    std::fprintf(stderr, "cheby-db: %s database %s: %s\n", rkdb::backend_name(where.kind),
                 where.database.c_str(), error.c_str());
  }
  return conn;
}

int init(const char* db) {
  rkdb::location where;
  if (!locate(db, &where)) return 1;
  std::string error;
  if (!rkdb::create_database(where, &error)) {
    std::fprintf(stderr, "cheby-db: cannot create %s database %s: %s\n",
                 rkdb::backend_name(where.kind), db, error.c_str());
    return 1;
  }
  std::unique_ptr<rkdb::connection> conn = connect(where, rkdb::open_mode::read_write);
  if (!conn) return 1;
  if (!conn->exec_script(rkdb::schema_sql(), &error)) {
    std::fprintf(stderr, "cheby-db: schema of %s: %s\n", db, error.c_str());
    return 1;
  }
  std::printf("initialised %s database %s\n", rkdb::backend_name(where.kind), db);
  return 0;
}

// The insert statement for one node, with one parameter per column.
std::string insert_text() {
  std::string columns = "target_id, start_time, end_time, create_date, degree";
  std::string values = "@target_id, @start_time, @end_time, @create_date, @degree";
  for (char axis : {'x', 'y', 'z'}) {
    for (int k = 1; k <= 26; ++k) {
      char name[8];
      std::snprintf(name, sizeof name, "%cc_%02d", axis, k);
      columns += std::string(", ") + name;
      values += std::string(", @") + name;
    }
  }
  return "INSERT INTO qtmchebychev (" + columns + ") VALUES (" + values + ")";
}

// Loads one file in one transaction. Returns the rows written, or -1.
int load_file(rkdb::connection& conn, const std::string& text, const char* file,
              int create_date) {
  mt_cheby store;
  char target[CHEBY_TARGET_NAME_LEN + 1] = {0};
  char comment[CHEBY_TEXT_LEN + 1] = {0};
  int start = 0;
  int end = 0;
  cheby_node* list = nullptr;
  const cheby_error rc = store.file(CHEBY_READ, const_cast<char*>(file), target, comment,
                                    &start, &end, &list);
  if (rc != CHEBY_OK) {
    std::fprintf(stderr, "cheby-db: cannot read %s: %s\n", file,
                 rc == CHEBY_OPEN_ERROR ? "cannot open the file" : "not a polynomial file");
    store.free(&list);
    return -1;
  }
  std::string error;
  int rows = 0;
  bool ok = conn.exec_script("BEGIN", &error);
  for (cheby_node* n = list; ok && n != nullptr; n = n->next) {
    std::vector<std::pair<std::string, rkdb::value>> params = {
        {"target_id", rkdb::value::of_text(target)},
        {"start_time", rkdb::value::of_int(n->start_time)},
        {"end_time", rkdb::value::of_int(n->end_time)},
        {"create_date", rkdb::value::of_int(create_date)},
        {"degree", rkdb::value::of_int(n->degree)},
    };
    for (int axis = 0; axis < 3; ++axis) {
      for (int k = 0; k < 26; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "%cc_%02d", "xyz"[axis], k + 1);
        params.emplace_back(name, rkdb::value::of_double(n->coef[axis][k]));
      }
    }
    ok = rkdb::run(conn, text, params, &error);
    if (ok) ++rows;
  }
  if (ok) ok = conn.exec_script("COMMIT", &error);
  store.free(&list);
  if (!ok) {
    std::string ignored;
    conn.exec_script("ROLLBACK", &ignored);
    std::fprintf(stderr, "cheby-db: %s not loaded: %s\n", file, error.c_str());
    return -1;
  }
  std::printf("loaded %d rows of %s from %s\n", rows, target, file);
  return rows;
}

int load(const char* db, int count, char** files) {
  rkdb::location where;
  if (!locate(db, &where)) return 1;
  std::unique_ptr<rkdb::connection> conn = connect(where, rkdb::open_mode::read_write);
  if (!conn) return 1;
  const std::string text = insert_text();
  const int create_date = static_cast<int>(static_cast<long long>(std::time(nullptr)) - kUnixAt1980);
  int status = 0;
  for (int i = 0; i < count; ++i) {
    if (load_file(*conn, text, files[i], create_date) < 0) status = 1;
  }
  return status;
}

int coverage(const char* db, char* target) {
  rkdb::location where;
  if (!locate(db, &where)) return 1;
  // The same query the server runs, through the same environment variable.
  setenv("QARN_DB", db, 1);
  db_cheby source;
  int start = 0;
  int end = 0;
  if (source.find_start_end(target, &start, &end) != CHEBY_OK) {
    std::fprintf(stderr, "cheby-db: no coverage of %s in %s\n", target, db);
    return 1;
  }
  char start_text[TIME_STR_SIZE];
  char end_text[TIME_STR_SIZE];
  time_int_2_str(&start, start_text);
  time_int_2_str(&end, end_text);
  std::printf("%s %d %d %s %s\n", target, start, end, start_text, end_text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("cheby-db %s\n", CHEBY_VERSION);
      return 0;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "cheby-db: unknown option %s\n", argv[i]);
      return usage();
    }
  }
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "init" && argc == 3) return init(argv[2]);
  if (command == "load" && argc >= 4) return load(argv[2], argc - 3, argv + 3);
  if (command == "coverage" && argc == 4) return coverage(argv[2], argv[3]);
  return usage();
}
