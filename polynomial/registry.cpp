// The process-wide registry of node lists: the store lock, the name map,
// list bodies shared between entries, the base hooks and list release.
#include "polynomial/registry.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "polynomial/mt_cheby.h"

cheby_list* mt_cheby::cheby_head = nullptr;
const double mt_cheby::pi = 4.0 * std::atan(1.0);

std::recursive_mutex& mt_cheby::store_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::mutex& mt_cheby::fit_mutex() {
  static std::mutex mutex;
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

namespace cheby_store {

void release_nodes(cheby_node* node) {
  while (node != nullptr) {
    cheby_node* next = node->next;
    delete node;
    node = next;
  }
}

namespace {

struct inode_key {
  dev_t device;
  ino_t inode;
  bool operator==(const inode_key& o) const { return device == o.device && inode == o.inode; }
};

struct inode_hash {
  size_t operator()(const inode_key& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.device));
  }
};

struct name_hash {
  size_t operator()(const name_key& k) const {
    // Names differing in one late character must differ in the low bits
    // a table uses. The two words are multiplied side by side; every input
    // bit then reaches the high half, which is folded onto the low half,
    // mixed once more and taken from the top: a short chain on the
    // lookup's path.
    uint64_t h = (k.w[0] * 0x9E3779B97F4A7C15ull) ^ (k.w[1] * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 32;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h >> 32);
  }
};

// The key of an entry's name field: its first 16 bytes up to a NUL.
name_key key_of(const char* name) {
  name_key k{{0, 0}};
  std::memcpy(k.w, name, strnlen(name, sizeof k.w));
  return k;
}

// A name's first entry, and its body while the body holds the entry's list.
struct first_entry {
  cheby_list* entry = nullptr;
  list_body* body = nullptr;
};

// Name -> first entry, open addressing with linear probing: one probe reads
// key and value from one slot, which keeps requests that go round many
// targets to about one memory access here. Names are never removed.
class name_table {
 public:
  name_table() : slots_(16) {}

  first_entry* find(const name_key& k) {
    for (size_t i = hash_(k) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      slot& s = slots_[i];
      if (s.value.entry == nullptr) return nullptr;
      if (s.key == k) return &s.value;
    }
  }

  first_entry& operator[](const name_key& k) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = hash_(k) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      slot& s = slots_[i];
      if (s.value.entry == nullptr) {
        ++used_;
        s.key = k;
        return s.value;
      }
      if (s.key == k) return s.value;
    }
  }

  void clear() {
    slots_.assign(16, slot());
    used_ = 0;
  }

 private:
  struct slot {
    name_key key{{0, 0}};
    first_entry value;  // entry null: the slot is free
  };
  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const slot& s : old) {
      if (s.value.entry != nullptr) (*this)[s.key] = s.value;
    }
  }
  std::vector<slot> slots_;
  size_t used_ = 0;
  name_hash hash_;
};

struct registry_state {
  cheby_store_lock lock;
  name_table first;
  std::unordered_map<const cheby_list*, list_body*> body_of;
  std::unordered_map<cheby_node* const*, cheby_list*> entry_of_field;  // &e->head -> e
  std::unordered_map<const cheby_node*, list_body*> body_by_head;
  std::unordered_map<inode_key, list_body*, inode_hash> files;
  std::unordered_set<list_body*> bodies;
  list_body* editing = nullptr;  // the body delete_poly is changing
};

registry_state& st() {
  static registry_state* state = new registry_state;  // lives as long as the process
  return *state;
}

// Keeps the body of a name's first entry beside it in the name map.
void note_body(cheby_list* e, list_body* b) {
  first_entry* f = st().first.find(key_of(e->target));
  if (f != nullptr && f->entry == e) f->body = b;
}

void set_first(cheby_list* e) {
  auto b = st().body_of.find(e);
  st().first[key_of(e->target)] = first_entry{e, b != st().body_of.end() ? b->second : nullptr};
}

void forget_file(list_body* b) {
  if (!b->from_file) return;
  b->from_file = false;
  auto it = st().files.find({b->file.device, b->file.inode});
  if (it != st().files.end() && it->second == b) st().files.erase(it);
}

void attach(cheby_list* e, list_body* b) {
  registry_state& s = st();
  b->holders.push_back(e);
  s.body_of[e] = b;
  note_body(e, b);
  s.entry_of_field[&e->head] = e;
  if (b->head != nullptr) s.body_by_head[b->head] = b;
  s.bodies.insert(b);
}

// Drops e from b's holders; a body left without holders goes, with its
// nodes when release is set (else they belong to whoever swapped them out).
void detach(cheby_list* e, list_body* b, bool release) {
  registry_state& s = st();
  for (size_t i = 0; i < b->holders.size(); ++i) {
    if (b->holders[i] == e) {
      b->holders.erase(b->holders.begin() + static_cast<long>(i));
      break;
    }
  }
  s.body_of.erase(e);
  note_body(e, nullptr);
  if (!b->holders.empty()) return;
  forget_file(b);
  auto h = s.body_by_head.find(b->head);
  if (h != s.body_by_head.end() && h->second == b) s.body_by_head.erase(h);
  s.bodies.erase(b);
  if (release) release_nodes(b->head);
  delete b;
  changed();  // lookups may have cached it
}

void sync() {
  registry_state& s = st();
  if (mt_cheby::cheby_head == synced_head) return;
  std::vector<cheby_list*> fresh;
  cheby_list* e = mt_cheby::cheby_head;
  while (e != nullptr && e != synced_head) {
    fresh.push_back(e);
    e = e->next;
  }
  if (e != synced_head) s.first.clear();  // the chain was rebuilt: map it all
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) set_first(*it);
  synced_head = mt_cheby::cheby_head;
  changed();  // names may have new first entries that lookups have not seen
}

// The body of e, made when code outside the store put e in front or swapped
// its list.
list_body* body_for(cheby_list* e) {
  registry_state& s = st();
  auto it = s.body_of.find(e);
  if (it != s.body_of.end()) {
    if (it->second->head == e->head) return it->second;
    detach(e, it->second, false);
  }
  list_body* b = nullptr;
  auto h = e->head != nullptr ? s.body_by_head.find(e->head) : s.body_by_head.end();
  if (h != s.body_by_head.end()) {
    b = h->second;
  } else {
    b = new_body(e->head);
  }
  attach(e, b);
  return b;
}

}  // namespace

cheby_store_lock& registry_lock() { return st().lock; }

std::atomic<uint64_t> generation_count{1};
cheby_list* synced_head = nullptr;

void changed() { generation_count.fetch_add(1, std::memory_order_acq_rel); }

bool ready(const name_key& name, cheby_list** entry, list_body** body) {
  registry_state& s = st();
  if (mt_cheby::cheby_head != synced_head) return false;
  const first_entry* f = s.first.find(name);
  if (f == nullptr || f->body == nullptr || f->body->head != f->entry->head) return false;
  *entry = f->entry;
  *body = f->body;
  return true;
}

bool prepare(const char* name, bool create, cheby_list** entry, list_body** body) {
  registry_state& s = st();
  sync();
  const first_entry* f = s.first.find(key_of(name));
  if (f == nullptr) {
    if (!create) return false;
    *body = new_body(nullptr);
    *entry = add_entry(name, *body);
    return true;
  }
  *entry = f->entry;
  *body = body_for(*entry);
  return true;
}

list_body* new_body(cheby_node* head) {
  list_body* b = new list_body;
  b->head = head;
  b->index.build(head);
  return b;
}

cheby_list* add_entry(const char* name, list_body* body) {
  registry_state& s = st();
  sync();
  cheby_list* e = new cheby_list;
  // Callers have checked the length; the copy still cannot leave the field.
  std::strncpy(e->target, name, CHEBY_TARGET_NAME_LEN);
  e->target[CHEBY_TARGET_NAME_LEN] = '\0';
  e->head = body->head;
  e->next = mt_cheby::cheby_head;
  mt_cheby::cheby_head = e;
  synced_head = e;
  s.first[key_of(e->target)] = first_entry{e, nullptr};
  attach(e, body);
  return e;
}

list_body* make_private(cheby_list* entry) {
  list_body* b = body_for(entry);
  if (b->holders.size() == 1) {
    forget_file(b);
    return b;
  }
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (const cheby_node* n = b->head; n != nullptr; n = n->next) {
    *tail = new cheby_node(*n);
    (*tail)->next = nullptr;
    tail = &(*tail)->next;
  }
  detach(entry, b, false);
  list_body* own = new_body(head);
  entry->head = head;
  attach(entry, own);
  return own;
}

void set_head(list_body* body, cheby_node* head) {
  registry_state& s = st();
  auto h = s.body_by_head.find(body->head);
  if (h != s.body_by_head.end() && h->second == body) s.body_by_head.erase(h);
  body->head = head;
  if (head != nullptr) s.body_by_head[head] = body;
  for (cheby_list* e : body->holders) e->head = head;
}

void replace_list(cheby_list* entry, list_body* body) {
  detach(entry, body_for(entry), true);
  entry->head = body->head;
  attach(entry, body);
}

list_body* loaded_file(const file_identity& id, bool times_are_recent) {
  auto it = st().files.find({id.device, id.inode});
  if (it == st().files.end()) return nullptr;
  const file_identity& f = it->second->file;
  if (f.size != id.size || f.mtime_ns != id.mtime_ns || f.ctime_ns != id.ctime_ns) return nullptr;
  if (times_are_recent && f.content_hash != id.content_hash) return nullptr;
  return it->second;
}

void remember_file(list_body* body) {
  auto& slot = st().files[{body->file.device, body->file.inode}];
  if (slot != nullptr && slot != body) slot->from_file = false;
  slot = body;
  body->from_file = true;
}

void release(cheby_node** list) {
  registry_state& s = st();
  changed();
  if (*list == nullptr) return;
  auto f = s.entry_of_field.find(list);
  if (f != s.entry_of_field.end()) {
    cheby_list* e = f->second;
    auto b = s.body_of.find(e);
    if (b != s.body_of.end() && b->second->head == e->head && b->second->holders.size() > 1) {
      // Other entries hold this list: only this entry lets go of it.
      detach(e, b->second, false);
      e->head = nullptr;
      attach(e, new_body(nullptr));
      return;
    }
  }
  // list may be a holder's own head field, which the loop below clears.
  cheby_node* doomed = *list;
  auto h = s.body_by_head.find(doomed);
  if (h != s.body_by_head.end()) {
    // Every entry holding the list is left empty rather than dangling.
    list_body* b = h->second;
    s.body_by_head.erase(h);
    forget_file(b);
    for (cheby_list* e : b->holders) e->head = nullptr;
    b->head = nullptr;
    b->index.build(nullptr);
  }
  release_nodes(doomed);
  *list = nullptr;
}

void before_edit(cheby_node** list) {
  registry_state& s = st();
  changed();
  s.editing = nullptr;
  if (list == nullptr || *list == nullptr) return;
  auto f = s.entry_of_field.find(list);
  if (f != s.entry_of_field.end()) {
    // A shared list is copied first, so that the edit reaches this entry only.
    s.editing = make_private(f->second);
    return;
  }
  auto h = s.body_by_head.find(*list);
  if (h != s.body_by_head.end()) {
    s.editing = h->second;
    forget_file(h->second);
  }
}

void after_edit(cheby_node** list) {
  registry_state& s = st();
  list_body* b = s.editing;
  s.editing = nullptr;
  if (b == nullptr) return;
  set_head(b, *list);
  b->index.build(b->head);
}

void counts(size_t* bodies, size_t* nodes) {
  std::shared_lock<cheby_store_lock> held(lock());
  *bodies = st().bodies.size();
  *nodes = 0;
  for (const list_body* b : st().bodies) *nodes += b->index.size();
}

}  // namespace cheby_store

mt_cheby::list_edit::list_edit(cheby_node** list) : list_(list) {
  cheby_store::lock().lock();
  cheby_store::before_edit(list);
}

mt_cheby::list_edit::~list_edit() {
  cheby_store::after_edit(list_);
  cheby_store::lock().unlock();
}

void mt_cheby::free(cheby_node** list) {
  std::unique_lock<cheby_store_lock> held(cheby_store::lock());
  cheby_store::release(list);
}

void mt_cheby::register_fitted(const char* target, cheby_node* list) {
  cheby_store::list_body* fresh = cheby_store::new_body(list);
  std::unique_lock<cheby_store_lock> held(cheby_store::lock());
  cheby_list* entry = nullptr;
  cheby_store::list_body* body = nullptr;
  if (cheby_store::prepare(target, false, &entry, &body)) {
    cheby_store::replace_list(entry, fresh);
  } else {
    cheby_store::add_entry(target, fresh);
  }
  cheby_store::changed();
}
