// The database selection of the process: the environment variable QARN_DB,
// which every database query reads at its setup (db/rkdb.h). A server thread
// may select a database while other threads query, so the value is written
// here and read by the database library under one lock
// (rkdb::environment_mutex()), and always in place: the environment keeps a
// pointer to one static buffer "QARN_DB=<name>" that lives for the process,
// and only the bytes after "QARN_DB=" are ever rewritten, so the environment
// array itself never grows or moves under a thread that walks it.
#ifndef CHEBY_SOURCES_DB_DB_SELECTION_H_
#define CHEBY_SOURCES_DB_DB_SELECTION_H_

// Longest database name the selection holds.
constexpr int kMaxSelectedName = 503;

// Puts the selection buffer into the environment, carrying the value QARN_DB
// has now (or an empty value). Call once before any other thread starts;
// db_select does it itself when it was not called.
void db_selection_prepare();

// Selects database name for every later query of the process. Returns false,
// and leaves the selection unchanged, when name is null or longer than
// kMaxSelectedName.
bool db_select(const char* name);

#endif  // CHEBY_SOURCES_DB_DB_SELECTION_H_
