// The process-wide registry of node lists, the store mutex, the base hooks
// and list release.
#include <cmath>
#include <cstring>

#include "polynomial/mt_cheby.h"

cheby_list* mt_cheby::cheby_head = nullptr;
const double mt_cheby::pi = 4.0 * std::atan(1.0);

std::recursive_mutex& mt_cheby::store_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool cheby_name_fits(const char* name) {
  return name != nullptr && std::strlen(name) <= CHEBY_TARGET_NAME_LEN;
}

cheby_error mt_cheby::get_leap(int, int, double& leap) {
  leap = 19.0;
  return CHEBY_OK;
}

cheby_error mt_cheby::get_state(double*, double, cheby_pos_vel, double*) { return CHEBY_NO_DATA; }

cheby_error mt_cheby::get_poly(char*, double, cheby_node**) { return CHEBY_NO_DATA; }

void mt_cheby::verbosity(char*) {}

void mt_cheby::progress(int) {}

cheby_list* mt_cheby::add_entry(const char* target, cheby_node* list) {
  cheby_list* entry = new cheby_list;
  // Callers have checked the length; the copy still cannot leave the field.
  std::strncpy(entry->target, target, CHEBY_TARGET_NAME_LEN);
  entry->target[CHEBY_TARGET_NAME_LEN] = '\0';
  entry->head = list;
  entry->next = cheby_head;
  cheby_head = entry;
  return entry;
}

void mt_cheby::free(cheby_node** list) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  // A released node may be the cached one.
  clear_cache();
  cheby_node* node = *list;
  while (node != nullptr) {
    cheby_node* next = node->next;
    delete node;
    node = next;
  }
  *list = nullptr;
}
