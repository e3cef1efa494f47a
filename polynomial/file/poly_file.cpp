// The polynomial file: one target's node list behind a short header, in a
// plain record file. Writing goes through the record-file package; reading
// decodes the file from large chunks read straight from its descriptor,
// with the same encodings and the same refusals, which is many times faster
// than one transfer per value and leaves the package's process-wide current
// file alone, so loads can run side by side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "pio/pio_pkg.h"
#include "polynomial/file/wide_decode.h"
#include "polynomial/mt_cheby.h"
#include "polynomial/registry.h"

// The decoder loads several encoded bytes as one word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file decoder expects a little-endian host");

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

// A hash of a byte stream that does not depend on how the stream was cut
// into pieces.
class stream_hash {
 public:
  void add(const unsigned char* p, size_t n) {
    size_ += n;
    while (n > 0) {
      const size_t take = n < 8 - fill_ ? n : 8 - fill_;
      std::memcpy(word_ + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == 8) {
        uint64_t w;
        std::memcpy(&w, word_, 8);
        mix(w);
        fill_ = 0;
      }
    }
  }
  uint64_t value() const {
    uint64_t w = 0;
    std::memcpy(&w, word_, fill_);
    uint64_t h = (h_ ^ w ^ size_) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
  }

 private:
  void mix(uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  uint64_t h_ = 0x243F6A8885A308D3ull;
  uint64_t size_ = 0;
  unsigned char word_[8];
  size_t fill_ = 0;
};

// Reads the transfers of a polynomial file from a descriptor, a chunk at a
// time, with the record-file package's rule for failures: a read past the
// end, or a value whose head announces more bytes than the encoders write,
// reads as 0 and marks the reader failed. Every byte read is hashed.
class byte_reader {
 public:
  // hashing: whether hash() will be asked for.
  byte_reader(int fd, bool hashing)
      : fd_(fd),
        buf_(kChunk + kSlack),
        wide_(cheby_file::wide_decoder_for_this_cpu()),
        one_(wide_ != nullptr ? kChunk + kSlack : 0),
        two_(wide_ != nullptr ? kChunk + kSlack : 0),
        hashing_(hashing) {}

  bool failed() const { return failed_; }
  bool io_error() const { return io_error_; }
  bool at_end() { return !more(1); }
  uint64_t hash() {
    while (more(kChunk)) pos_ = len_;  // the rest, for a complete hash
    return hash_.value();
  }

  int i4() {
    // The common case inline: the head and 4 bytes behind it buffered.
    if (len_ - pos_ >= 5) {
      const size_t n = buf_[pos_] & 0x7Fu;
      if (n <= 4) {
        const int value = small_int(&buf_[pos_], n);
        pos_ += 1 + n;
        return value;
      }
    }
    return i4_at_the_edge();
  }

  __attribute__((noinline)) int i4_at_the_edge() {
    if (!have(1)) return 0;
    const int n = buf_[pos_] & 0x7F;
    if (n > 4 || !have(1 + static_cast<size_t>(n))) return fail();
    const int value = small_int(&buf_[pos_], static_cast<size_t>(n));
    pos_ += 1 + static_cast<size_t>(n);
    return value;
  }

  // count encoded doubles into out. The position of each value depends on
  // the one before, and that chain sets the speed of a plain walk: two
  // dependent byte loads and an add per value. With a wide decoder it is
  // one load of the two-value step table and an add per two values, and
  // the values are decoded after it, eight at a time. A run that meets a
  // malformed value is walked again value by value, which finds the fault
  // where the plain walk finds it.
  void r8_run(double* out, int count) {
    const size_t longest = static_cast<size_t>(count) * cheby_file::kLongestStep;
    more(longest);
    if (wide_ != nullptr && count <= cheby_file::kMostWideValues && len_ - pos_ >= longest) {
      const unsigned char* const base = buf_.data();
      uint32_t offsets[cheby_file::kMostWideValues];
      size_t at = pos_;
      int i = 0;
      for (; i + 1 < count; i += 2) {
        offsets[i] = static_cast<uint32_t>(at);
        offsets[i + 1] = static_cast<uint32_t>(at + one_[at]);
        at += two_[at];
      }
      if (i < count) {
        offsets[i] = static_cast<uint32_t>(at);
        at += one_[at];
      }
      uint32_t left = wide_->decode_doubles(base, offsets, count, out);
      bool whole = true;
      for (; left != 0; left &= left - 1) {
        const int k = __builtin_ctz(left);
        whole &= decode_value(base + offsets[k], len_ - offsets[k], &out[k]) != 0;
      }
      if (whole) {
        pos_ = at;
        return;
      }
    }
    const unsigned char* p = buf_.data() + pos_;
    const unsigned char* const end = buf_.data() + len_;
    for (int i = 0; i < count; ++i) {
      const size_t used = p == end ? 0 : decode_value(p, static_cast<size_t>(end - p), &out[i]);
      if (used == 0) {
        fail_rest(out + i, count - i);
        return;
      }
      p += used;
    }
    pos_ = static_cast<size_t>(p - buf_.data());
  }

  // One length-prefixed string into buf (size bytes). The stored length
  // counts the NUL; a length that does not fit, or bytes that do not end
  // with the NUL, make the string unreadable.
  bool string(char* buf, int size) {
    const int length = i4();
    if (failed_ || length < 1 || length > size || !have(static_cast<size_t>(length))) {
      return false;
    }
    std::memcpy(buf, &buf_[pos_], static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return buf[length - 1] == '\0';
  }

  void skip(size_t n) {
    if (have(n)) pos_ += n;
  }

 private:
  // 256^k for k = -127..127, exact powers of two.
  static constexpr int kPowerRange = 127;
  struct powers {
    double v[2 * kPowerRange + 1];
    powers() : v() {
      for (int k = -kPowerRange; k <= kPowerRange; ++k) v[k + kPowerRange] = std::ldexp(1.0, 8 * k);
    }
  };
  static const powers kPowers;

  // For m = 1..8 mantissa bytes: the first min(m, 7) of them as one
  // integer is the loaded big-endian word shifted right by kDigitShift[m];
  // the 8th, when there is one, joins it as integer * 256 + digit.
  static constexpr unsigned char kDigitShift[9] = {0, 56, 48, 40, 32, 24, 16, 8, 8};
  struct last_digit {
    double scale[9];
    double weight[9];
    last_digit() : scale(), weight() {
      for (int m = 0; m < 9; ++m) scale[m] = 1.0;
      scale[8] = 256.0;
      weight[8] = 1.0;
    }
  };
  static const last_digit kLastDigit;

  // The low n bytes of a word, n = 0..4.
  static constexpr uint32_t kByteMasks[5] = {0u, 0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu};

  // The encoded integer at p, whose head announces n <= 4 magnitude bytes
  // (4 bytes behind the head are readable): the magnitude, least
  // significant byte first, masked to its n bytes and negated when bit 7
  // of the head is set, in 32-bit arithmetic as pio_decode_int's.
  static int small_int(const unsigned char* p, size_t n) {
    uint32_t magnitude;
    std::memcpy(&magnitude, p + 1, 4);
    magnitude &= kByteMasks[n];
    const uint32_t negate = 0u - static_cast<uint32_t>(p[0] >> 7);
    return static_cast<int32_t>((magnitude ^ negate) - negate);
  }

  // The double encoded at p, of which avail >= 1 bytes are buffered (and
  // kSlack readable bytes lie behind them): its value into *out and the
  // bytes it takes, or 0 when it is malformed (a head announcing more than
  // 15 mantissa bytes or an exponent of more than 4, or bytes missing) or
  // not finite. Writers refuse values that are not finite; one read back
  // (a damaged exponent decodes to an infinity) would make every position
  // of its node an infinity or a NaN.
  // pio_decode_double's arithmetic, step for step, so that every value
  // comes out bit for bit the same; the common forms (up to 8 mantissa
  // bytes, an exponent within 256^-127..256^127 and a normal result) go
  // through without a data-dependent branch.
  static size_t decode_value(const unsigned char* p, size_t avail, double* out) {
    const size_t m = p[0] & 0x7Fu;
    if (m == 0) {
      *out = 0.0;
      return 1;
    }
    // Read before m is checked; m & 15 keeps the load in the slack.
    const unsigned exp_head = p[1 + (m & 15u)];
    const size_t e = exp_head & 0x7Fu;
    const size_t length = m + 2 + e;
    if (m > 15 || e > 4 || avail < length) return 0;
    if (m > 8) return decode_slowly(p, length, out);
    // pio_decode_double adds the digits d1..dm times 256^-i in order, which
    // is exact up to 6 of them and rounds once at the 7th (as converting
    // d1..d7 as one integer does) and once more at the 8th (as adding d8 to
    // that integer times 256 does), then scales by 256 exponent times.
    // Scaling by powers of two is exact while nothing leaves the normal
    // range, so a normal result is that integer times 256^(exponent - m);
    // a result below the normal range takes the steps, which round on the
    // way down.
    uint64_t word;
    std::memcpy(&word, p + 1, 8);
    word = __builtin_bswap64(word) >> kDigitShift[m];
    const double digits = static_cast<double>(static_cast<int64_t>(word)) * kLastDigit.scale[m] +
                          p[8] * kLastDigit.weight[m];
    const int exponent = small_int(p + 1 + m, e);
    // In 64 bits: a four-byte exponent may be as low as INT_MIN.
    const int64_t at = static_cast<int64_t>(exponent) - static_cast<int64_t>(m) + kPowerRange;
    double scaled = 0.0;
    if (at >= 0 && at <= 2 * kPowerRange) scaled = digits * kPowers.v[at];
    if (!(scaled >= std::numeric_limits<double>::min())) return decode_slowly(p, length, out);
    uint64_t bits;
    std::memcpy(&bits, &scaled, 8);
    if (!std::isfinite(scaled)) return 0;
    bits ^= static_cast<uint64_t>(p[0] & 0x80u) << 56;
    std::memcpy(out, &bits, 8);
    return length;
  }

  // The rarer forms (9 to 15 mantissa bytes, or a result outside the
  // normal range, which the steps round on the way down): the well-formed
  // double of length bytes at p, all buffered, decoded by
  // pio_decode_double itself; as decode_value returns.
  static size_t decode_slowly(const unsigned char* p, size_t length, double* out) {
    double value = 0.0;
    pio_decode_double(&value, reinterpret_cast<char*>(const_cast<unsigned char*>(p)));
    if (!std::isfinite(value)) return 0;
    *out = value;
    return length;
  }

  void fail_rest(double* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = 0.0;
    fail();
  }

  // Most bytes one encoded double takes: head, 15 mantissa bytes, exponent.
  // A run of count values buffered in count * kLongestStep bytes ends
  // within them, where the wide decoder's walk stays.
  static constexpr size_t kMaxDoubleBytes = 1 + 15 + 5;
  static_assert(kMaxDoubleBytes <= cheby_file::kLongestStep, "a value longer than a table step");

  // Large enough for any value or string of the format many times over;
  // small enough to stay out of the way of the nodes being allocated.
  static constexpr size_t kChunk = 1 << 16;
  // Bytes behind the chunk that the loads of the last value (at most 21
  // past its head) and the length table may touch.
  static constexpr size_t kSlack = cheby_file::kWideSlack;

  // True when n bytes are buffered, reading more as needed.
  bool more(size_t n) {
    if (len_ - pos_ >= n) return true;
    if (eof_) return len_ - pos_ >= n;
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (!eof_ && len_ < kChunk) {
      const ssize_t got = read(fd_, buf_.data() + len_, kChunk - len_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) io_error_ = true;
        eof_ = true;
        break;
      }
      if (hashing_) hash_.add(buf_.data() + len_, static_cast<size_t>(got));
      len_ += static_cast<size_t>(got);
    }
    if (wide_ != nullptr) wide_->step_tables(buf_.data(), len_, one_.data(), two_.data());
    return len_ - pos_ >= n;
  }
  bool have(size_t n) {
    if (len_ - pos_ >= n || more(n)) return true;
    failed_ = true;
    pos_ = len_;
    return false;
  }
  int fail() {
    failed_ = true;
    pos_ = len_;
    return 0;
  }

  int fd_;
  std::vector<unsigned char> buf_;
  // With a wide decoder, one_[i] and two_[i] are the lengths of the
  // double encoded at buf_[i] and of it and the next, for i < len_.
  const cheby_file::wide_decoder* wide_;
  std::vector<unsigned char> one_;
  std::vector<unsigned char> two_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool io_error_ = false;
  bool hashing_;
  stream_hash hash_;
};

const byte_reader::powers byte_reader::kPowers;
const byte_reader::last_digit byte_reader::kLastDigit;
constexpr unsigned char byte_reader::kDigitShift[9];
constexpr uint32_t byte_reader::kByteMasks[5];

void write_string(char* s) {
  int length = static_cast<int>(std::strlen(s)) + 1;
  pio_i4(&length);
  pio_c(s, &length);
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

// Decodes the polynomial file that in reads. The result codes and what is
// refused are those of mt_cheby::file for CHEBY_READ.
cheby_error decode(byte_reader& in, char* target, char* text, int* start, int* end,
                   cheby_node** list) {
  // The record-file header: three bytes, not compared.
  in.skip(3);
  if (in.failed()) return CHEBY_READ_ERROR;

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
      in.r8_run(c, degree + 1);
      for (int k = degree + 1; k <= CHEBY_MAX_DEG; ++k) c[k] = 0.0;
    }
    *tail = node;
    tail = &node->next;
    // A constant node that spans no time is no node an older writer made:
    // zeros run on behind a terminator read that way.
    if (in.failed() || (degree == 0 && node->end_time <= node->start_time)) {
      malformed = true;
      break;
    }
  }
  if (in.failed() || in.io_error() || malformed) {
    cheby_store::release_nodes(head);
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
  byte_reader in(f.fd, false);
  return decode(in, target, text, start, end, list);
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
    std::unique_lock<cheby_store_lock> held(cheby_store::lock());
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
    std::unique_lock<cheby_store_lock> held(cheby_store::lock());
    cheby_store::list_body* known = cheby_store::loaded_file(f.id, false);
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
  // Only a recent file is known by its bytes (times that are not recent
  // cannot be equal to those of a file changed recently).
  byte_reader in(f.fd, f.recent);
  code = decode(in, file_target, file_text, &file_start, &file_end, &list);
  if (code != CHEBY_OK) return code;
  // A recent file is known by its bytes as well: one loaded already with
  // the same bytes is shared, and this copy goes.
  if (f.recent) f.id.content_hash = in.hash();
  if (f.recent) {
    std::unique_lock<cheby_store_lock> held(cheby_store::lock());
    cheby_store::list_body* known = cheby_store::loaded_file(f.id, true);
    if (known != nullptr) {
      cheby_store::release_nodes(list);
      register_again(known, target, text, start, end);
      return CHEBY_OK;
    }
  }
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
  std::unique_lock<cheby_store_lock> held(cheby_store::lock());
  // Another load of the same file may have registered it meanwhile.
  cheby_store::list_body* known = cheby_store::loaded_file(f.id, true);
  if (known != nullptr) {
    cheby_store::release_nodes(list);
    delete body;
    register_again(known, target, text, start, end);
    return CHEBY_OK;
  }
  cheby_store::add_entry(file_target, body);
  cheby_store::remember_file(body);
  cheby_store::changed();
  return CHEBY_OK;
}
