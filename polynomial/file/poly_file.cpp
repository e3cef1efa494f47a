// The polynomial file: one target's node list behind a short header, in a
// plain record file. Writing goes through the record-file package; reading
// takes the whole file into memory and decodes it there with the same
// encodings and the same refusals, which is many times faster than one
// transfer per value and leaves the package's process-wide current file
// alone, so loads can run side by side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "pio/pio_pkg.h"
#include "polynomial/mt_cheby.h"
#include "polynomial/registry.h"

namespace {

char kVersion[] = "MT_CHEBY_FILE_VER_01";
constexpr int kVersionSize = sizeof(kVersion);  // 21, with the NUL

// A file whose times are this recent may still change within the same
// timestamp tick; its identity is then trusted only with equal contents.
constexpr int64_t kRecentNs = int64_t{2} * 1000000000;

// The record-file package keeps one current file for the process: writes
// and closes take turns.
std::mutex& record_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Reads the transfers of a polynomial file from its bytes in memory, with
// the record-file package's rule for failures: a read past the end, or a
// value whose head announces more bytes than the encoders write, reads as
// 0 and marks the reader failed.
class byte_reader {
 public:
  byte_reader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}

  bool failed() const { return failed_; }
  bool at_end() const { return p_ == end_; }

  int i4() {
    if (!have(1)) return 0;
    const int n = *p_ & 0x7F;
    if (n > 4 || !have(1 + static_cast<size_t>(n))) return fail();
    int value = 0;
    pio_decode_int(&value, reinterpret_cast<char*>(const_cast<unsigned char*>(p_)));
    p_ += 1 + n;
    return value;
  }

  double r8() {
    if (!have(1)) return 0.0;
    const size_t m = *p_ & 0x7F;
    if (m == 0) {
      ++p_;
      return 0.0;
    }
    if (m > 15 || !have(m + 2)) return fail();
    const size_t e = p_[1 + m] & 0x7F;
    if (e > 4 || !have(m + 2 + e)) return fail();
    double value = 0.0;
    pio_decode_double(&value, reinterpret_cast<char*>(const_cast<unsigned char*>(p_)));
    p_ += m + 2 + e;
    return value;
  }

  // One length-prefixed string into buf (size bytes). The stored length
  // counts the NUL; a length that does not fit, or bytes that do not end
  // with the NUL, make the string unreadable.
  bool string(char* buf, int size) {
    const int length = i4();
    if (failed_ || length < 1 || length > size || !have(static_cast<size_t>(length))) {
      return false;
    }
    std::memcpy(buf, p_, static_cast<size_t>(length));
    p_ += length;
    return buf[length - 1] == '\0';
  }

  void skip(size_t n) {
    if (have(n)) p_ += n;
  }

 private:
  bool have(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return true;
    failed_ = true;
    p_ = end_;
    return false;
  }
  int fail() {
    failed_ = true;
    p_ = end_;
    return 0;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool failed_ = false;
};

bool finite_coefficients(const cheby_node& node) {
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= node.degree; ++k) {
      if (!std::isfinite(node.coef[a][k])) return false;
    }
  }
  return true;
}

void release_nodes(cheby_node* node) {
  while (node != nullptr) {
    cheby_node* next = node->next;
    delete node;
    node = next;
  }
}

void write_string(char* s) {
  int length = static_cast<int>(std::strlen(s)) + 1;
  pio_i4(&length);
  pio_c(s, &length);
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint64_t content_hash(const std::vector<unsigned char>& bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, &bytes[i], 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

// An open file: its identity and, once read, its bytes.
struct open_file {
  int fd = -1;
  cheby_store::file_identity id;
  bool recent = true;
  ~open_file() {
    if (fd >= 0) close(fd);
  }
};

// Opens file_name: CHEBY_OK or CHEBY_OPEN_ERROR.
cheby_error open_for_read(const char* file_name, open_file* f) {
  f->fd = open(file_name, O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) return CHEBY_OPEN_ERROR;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return CHEBY_OPEN_ERROR;
  f->id.device = st.st_dev;
  f->id.inode = st.st_ino;
  f->id.size = st.st_size;
  f->id.mtime_ns = nanoseconds(st.st_mtim);
  f->id.ctime_ns = nanoseconds(st.st_ctim);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t newest = f->id.mtime_ns > f->id.ctime_ns ? f->id.mtime_ns : f->id.ctime_ns;
  // Only regular files keep their identity; anything else is read afresh.
  f->recent = !S_ISREG(st.st_mode) || nanoseconds(now) - newest < kRecentNs;
  return CHEBY_OK;
}

// All bytes of f: CHEBY_OK, or CHEBY_READ_ERROR when reading fails.
cheby_error read_all(open_file* f, std::vector<unsigned char>* bytes) {
  size_t want = f->id.size > 0 ? static_cast<size_t>(f->id.size) + 1 : 65536;
  bytes->resize(want);
  size_t got = 0;
  for (;;) {
    if (got == bytes->size()) bytes->resize(bytes->size() * 2);
    const ssize_t n = read(f->fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CHEBY_READ_ERROR;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes->resize(got);
  return CHEBY_OK;
}

// Decodes a polynomial file held in memory. The result codes and what is
// refused are those of mt_cheby::file for CHEBY_READ.
cheby_error decode(const std::vector<unsigned char>& bytes, char* target, char* text,
                   int* start, int* end, cheby_node** list) {
  // The record-file header: three bytes, not compared.
  if (bytes.size() < 3) return CHEBY_READ_ERROR;
  byte_reader in(bytes.data(), bytes.size());
  in.skip(3);

  char version[kVersionSize];
  char file_text[CHEBY_TEXT_LEN + 1];
  char file_target[CHEBY_TARGET_NAME_LEN + 1];
  if (!in.string(version, kVersionSize) || std::strcmp(version, kVersion) != 0 ||
      !in.string(file_text, sizeof file_text) || !in.string(file_target, sizeof file_target)) {
    return CHEBY_READ_ERROR;
  }
  const int file_start = in.i4();
  const int file_end = in.i4();

  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  bool malformed = false;
  for (;;) {
    const int degree = in.i4();
    if (in.failed()) break;
    // A 0 with nothing behind it is the terminator. Older writers also
    // stored constant nodes as degree 0: start, end and the order-0
    // coefficient of each axis follow, and reading goes on.
    if (degree == 0 && in.at_end()) break;
    if (degree < 0 || degree > CHEBY_MAX_DEG) {
      malformed = true;
      break;
    }
    cheby_node* node = new cheby_node;
    node->next = nullptr;
    node->degree = degree;
    node->create_date = 0;
    node->start_time = in.i4();
    node->end_time = in.i4();
    for (int a = 0; a < 3; ++a) {
      double* c = node->coef[a];
      for (int k = 0; k <= degree; ++k) c[k] = in.r8();
      for (int k = degree + 1; k <= CHEBY_MAX_DEG; ++k) c[k] = 0.0;
    }
    *tail = node;
    tail = &node->next;
    // The writer refuses coefficients that are not finite; one read back
    // (a damaged exponent decodes to infinity) would make every position
    // of the node an infinity or a NaN. A constant node that spans no time
    // is no node an older writer made: zeros run on behind a terminator
    // read that way.
    if (in.failed() || !finite_coefficients(*node) ||
        (degree == 0 && node->end_time <= node->start_time)) {
      malformed = true;
      break;
    }
  }
  if (in.failed() || malformed) {
    release_nodes(head);
    return CHEBY_READ_ERROR;
  }
  std::strcpy(target, file_target);
  std::strcpy(text, file_text);
  *start = file_start;
  *end = file_end;
  *list = head;
  return CHEBY_OK;
}

// Registers body, the list of an unchanged file already loaded, as a load
// does; no new entry when the name's first entry holds that very list.
void register_again(cheby_store::list_body* body, char* target, char* text, int* start,
                    int* end) {
  std::strcpy(target, body->target);
  std::strcpy(text, body->text);
  *start = body->start;
  *end = body->end;
  cheby_list* entry = nullptr;
  cheby_store::list_body* held = nullptr;
  if (!cheby_store::prepare(body->target, false, &entry, &held) || held != body) {
    cheby_store::add_entry(body->target, body);
  }
  cheby_store::changed();
}

}  // namespace

cheby_error mt_cheby::read_file(char* file_name, char* target, char* text, int* start, int* end,
                                cheby_node** list) {
  open_file f;
  cheby_error code = open_for_read(file_name, &f);
  if (code != CHEBY_OK) return code;
  std::vector<unsigned char> bytes;
  code = read_all(&f, &bytes);
  if (code != CHEBY_OK) return code;
  return decode(bytes, target, text, start, end, list);
}

cheby_error mt_cheby::write_file(char* file_name, char* target, char* text, int* start, int* end,
                                 cheby_node** list) {
  if (!cheby_name_fits(target) || text == nullptr || std::strlen(text) > CHEBY_TEXT_LEN) {
    return CHEBY_ARG_ERROR;
  }
  // A degree-0 node would read as the terminator and hide every node behind
  // it; refuse before anything is written.
  for (cheby_node* n = *list; n != nullptr; n = n->next) {
    if (n->degree < 1 || n->degree > CHEBY_MAX_DEG) return CHEBY_WRITE_ERROR;
  }

  // Written beside the destination and renamed into place, so a failed
  // write leaves neither a truncated file nor a damaged older one.
  std::string partial = std::string(file_name) + "." + std::to_string(getpid()) + ".partial";
  int status = 0;
  if (pio_open(&partial[0], PIO_WRITE, 0, &status) == nullptr) {
    if (status == 1) return CHEBY_OPEN_ERROR;
    pio_delete_file(&partial[0], &status);
    return CHEBY_WRITE_ERROR;
  }

  write_string(kVersion);
  write_string(text);
  write_string(target);
  pio_i4(start);
  pio_i4(end);
  for (cheby_node* n = *list; n != nullptr; n = n->next) {
    pio_i4(&n->degree);
    pio_i4(&n->start_time);
    pio_i4(&n->end_time);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= n->degree; ++k) pio_r8(&n->coef[a][k]);
    }
  }
  int terminator = 0;
  pio_i4(&terminator);
  pio_close_status(&status);

  if (status == 0) pio_rename_file(&partial[0], file_name, &status);
  if (status != 0) {
    pio_delete_file(&partial[0], &status);
    return CHEBY_WRITE_ERROR;
  }
  return CHEBY_OK;
}

cheby_error mt_cheby::file(cheby_io_type io, char* file_name, char* target, char* text,
                           int* start, int* end, cheby_node** list) {
  switch (io) {
    case CHEBY_READ:
      return read_file(file_name, target, text, start, end, list);
    case CHEBY_WRITE: {
      std::lock_guard<std::mutex> lock(record_file_mutex());
      return write_file(file_name, target, text, start, end, list);
    }
    default: {
      std::lock_guard<std::mutex> lock(record_file_mutex());
      pio_close();
      return CHEBY_OK;
    }
  }
}

cheby_error mt_cheby::file(cheby_io_type io, char* file_name, char* target, char* text,
                           int* start, int* end) {
  if (io != CHEBY_READ) {
    cheby_node* none = nullptr;
    const cheby_error code = file(io, file_name, target, text, start, end, &none);
    if (code != CHEBY_OK) return code;
    if (!cheby_name_fits(target)) return CHEBY_ARG_ERROR;
    cheby_store::list_body* body = cheby_store::new_body(nullptr);
    std::unique_lock<std::shared_mutex> held(cheby_store::lock());
    cheby_store::add_entry(target, body);
    cheby_store::changed();
    return CHEBY_OK;
  }

  // The file is read and decoded outside the store lock; only registering
  // the result takes it, briefly.
  open_file f;
  cheby_error code = open_for_read(file_name, &f);
  if (code != CHEBY_OK) return code;
  if (!f.recent) {
    std::unique_lock<std::shared_mutex> held(cheby_store::lock());
    cheby_store::list_body* known = cheby_store::loaded_file(f.id, false);
    if (known != nullptr) {
      register_again(known, target, text, start, end);
      return CHEBY_OK;
    }
  }
  std::vector<unsigned char> bytes;
  code = read_all(&f, &bytes);
  if (code != CHEBY_OK) return code;
  f.id.content_hash = content_hash(bytes);
  if (f.recent) {
    std::unique_lock<std::shared_mutex> held(cheby_store::lock());
    cheby_store::list_body* known = cheby_store::loaded_file(f.id, true);
    if (known != nullptr) {
      register_again(known, target, text, start, end);
      return CHEBY_OK;
    }
  }

  char file_target[CHEBY_TARGET_NAME_LEN + 1];
  char file_text[CHEBY_TEXT_LEN + 1];
  int file_start = 0;
  int file_end = 0;
  cheby_node* list = nullptr;
  code = decode(bytes, file_target, file_text, &file_start, &file_end, &list);
  if (code != CHEBY_OK) return code;
  std::strcpy(target, file_target);
  std::strcpy(text, file_text);
  *start = file_start;
  *end = file_end;

  cheby_store::list_body* body = cheby_store::new_body(list);
  std::strcpy(body->target, file_target);
  std::strcpy(body->text, file_text);
  body->start = file_start;
  body->end = file_end;
  body->file = f.id;
  std::unique_lock<std::shared_mutex> held(cheby_store::lock());
  // Another load of the same file may have registered it meanwhile.
  cheby_store::list_body* known = cheby_store::loaded_file(f.id, true);
  if (known != nullptr) {
    release_nodes(list);
    delete body;
    register_again(known, target, text, start, end);
    return CHEBY_OK;
  }
  cheby_store::add_entry(file_target, body);
  cheby_store::remember_file(body);
  cheby_store::changed();
  return CHEBY_OK;
}
