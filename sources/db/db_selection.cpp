// The process's database selection, rewritten in place under the lock the
// database library reads it under.

#include "sources/db/db_selection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "db/rkdb_backend.h"

namespace {

const char kPrefix[] = "QARN_DB=";
const size_t kPrefixLen = sizeof(kPrefix) - 1;

// The environment entry. putenv keeps this pointer for the life of the
// process.
char envset[kPrefixLen + kMaxSelectedName + 2];
bool installed = false;  // guarded by rkdb::environment_mutex()

// With the lock held: puts envset into the environment once, carrying value.
void install_locked(const char* value) {
  if (installed) return;
  std::memcpy(envset, kPrefix, kPrefixLen);
  std::strncpy(envset + kPrefixLen, value, kMaxSelectedName);
  envset[sizeof(envset) - 1] = '\0';
  putenv(envset);
  installed = true;
}

}  // namespace

void db_selection_prepare() {
  std::lock_guard<std::mutex> hold(rkdb::environment_mutex());
  const char* now = std::getenv("QARN_DB");
  install_locked(now != nullptr ? now : "");
}

bool db_select(const char* name) {
  if (name == nullptr || std::strlen(name) > static_cast<size_t>(kMaxSelectedName)) return false;
  std::lock_guard<std::mutex> hold(rkdb::environment_mutex());
  install_locked("");
  std::strcpy(envset + kPrefixLen, name);
  // A setenv elsewhere (a tool, a test) replaces the entry with a copy of
  // its own; put ours back. The name exists then, so putenv replaces the
  // entry in place and the array does not move.
  if (std::getenv("QARN_DB") != envset + kPrefixLen) putenv(envset);
  return true;
}
