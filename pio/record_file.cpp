// Record files: open files, the current file, lookup tables and the typed
// transfers whose direction follows the current file's mode.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pio/pio_pkg.h"

namespace {

// Null before any open and after every close; transfers then store 0 or do nothing.
pio_file* current = nullptr;    // file every transfer uses
pio_file* file_head = nullptr;  // open files, newest first
// Not const because pio_read and pio_write take the count by address.
int one = 1;                    // count of single-byte transfers

const char kHeader[] = "pio";
// The encoded table offset is at most 5 bytes, so it fits in this area when close writes it over
// the start.
const char kReserved[] = "Reserved Space for Lookup Table Pointer";  // 39 bytes
constexpr int kReservedLen = 39;

// Only PIO_WRITE writes; PIO_UPDATE and any other mode make the transfers read.
bool writing() { return current != nullptr && current->mode == PIO_WRITE; }

void mark_failed() {
  if (current != nullptr) current->failed = 1;
}

void release_entries(pio_file* f) {
  pio_lookup* e = f->first_entry;
  while (e != nullptr) {
    pio_lookup* next = e->next;
    std::free(e);
    e = next;
  }
  f->first_entry = f->last_entry = nullptr;
}

void append_entry(pio_file* f, int key, int offset) {
  pio_lookup* e = static_cast<pio_lookup*>(std::malloc(sizeof(pio_lookup)));
  if (e == nullptr) {
    // The failure is recorded on f itself, which need not be the current file.
    f->failed = 1;
    return;
  }
  e->key = key;
  e->offset = offset;
  e->next = nullptr;
  // Appending at the tail keeps entries in the order they were marked, which pio_record relies on
  // to find the last mark for a key.
  if (f->last_entry != nullptr) {
    f->last_entry->next = e;
  } else {
    f->first_entry = e;
  }
  f->last_entry = e;
}

void unlink_file(pio_file* f) {
  // Walking a pointer to the link removes the head and inner nodes alike; a file not in the list
  // is left alone.
  for (pio_file** p = &file_head; *p != nullptr; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      return;
    }
  }
}

// Reads the rest of an encoded integer whose head byte is already in buf[0].
// A count the encoders never write reads as 0 and marks the file failed.
void read_int_tail(char* buf, int* value) {
  int n = static_cast<unsigned char>(buf[0]) & 0x7F;
  // The announced bytes are not consumed. For example, a head 0x85 announces 5 bytes and reads as
  // 0.
  if (n > 4) {
    mark_failed();
    *value = 0;
    return;
  }
  // A count of 0 is the single byte 00, the value zero.
  if (n > 0) pio_read(buf + 1, &n);
  pio_decode_int(value, buf);
}

}  // namespace

extern "C" void pio_read(void* buf, int* count) {
  const int n = *count;
  if (n <= 0) {
    // A count of 0 is a no-op; a negative one marks the file failed.
    if (n < 0) mark_failed();
    return;
  }
  size_t got = 0;
  if (current != nullptr) {
    // One thread at a time uses the package, so the stream's own lock is
    // not needed; most transfers move a byte or two.
    if (n == 1) {
      const int c = getc_unlocked(current->fp);
      if (c != EOF) {
        *static_cast<char*>(buf) = static_cast<char>(c);
        got = 1;
      }
    } else {
      got = fread_unlocked(buf, 1, static_cast<size_t>(n), current->fp);
    }
  }
  // With no current file got stays 0, so the whole buffer is zeroed.
  if (got < static_cast<size_t>(n)) {
    // Past the end (or a read error): zero bytes, never what the buffer held.
    std::memset(static_cast<char*>(buf) + got, 0, static_cast<size_t>(n) - got);
    mark_failed();
  }
}

extern "C" void pio_write(void* buf, int* count) {
  const int n = *count;
  if (n <= 0) {
    if (n < 0) mark_failed();
    return;
  }
  // Without a current file nothing is written or marked.
  if (current == nullptr) return;
  if (std::fwrite(buf, 1, static_cast<size_t>(n), current->fp) < static_cast<size_t>(n)) {
    mark_failed();
  }
}

extern "C" pio_file* pio_open(char* path, int mode, int lookup, int* status) {
  *status = 0;
  FILE* fp = nullptr;
  char head[3];
  switch (mode) {
    case PIO_WRITE:
      fp = std::fopen(path, "w");
      if (fp == nullptr) {
        *status = 1;
        return nullptr;
      }
      if (std::fwrite(kHeader, 1, 3, fp) < 3) *status = 3;
      break;
    case PIO_READ:
      fp = std::fopen(path, "r");
      if (fp == nullptr) {
        *status = 1;
        return nullptr;
      }
      if (std::fread(head, 1, 3, fp) < 3) *status = 2;
      break;
    case PIO_UPDATE:
      fp = std::fopen(path, "r+");
      if (fp == nullptr) {
        *status = 1;
        return nullptr;
      }
      // Writing the header and reading it back needs the rewind between them: a C stream may not
      // switch from output to input without a positioning call.
      if (std::fwrite(kHeader, 1, 3, fp) < 3) {
        *status = 3;
      } else {
        std::rewind(fp);
        if (std::fread(head, 1, 3, fp) < 3) *status = 2;
      }
      break;
    default:
      *status = 1;
      return nullptr;
  }
  // On any header failure the stream is closed and nothing is linked, so the current file is
  // unchanged.
  if (*status != 0) {
    std::fclose(fp);
    return nullptr;
  }

  // calloc leaves failed at 0 and the entry list empty.
  pio_file* f = static_cast<pio_file*>(std::calloc(1, sizeof(pio_file)));
  if (f == nullptr) {
    std::fclose(fp);
    *status = 1;
    return nullptr;
  }
  f->fp = fp;
  f->mode = mode;
  f->lookup = lookup;
  // The file is linked and made current before the lookup handling, because pio_i4 and pio_write
  // act on the current file.
  f->next = file_head;
  file_head = f;
  current = f;

  if (lookup == 1) {
    // In a lookup file the table pointer occupies the start: a reader rereads the bytes taken as
    // the header, and a writer writes the reserved text over "pio".
    std::fseek(fp, 0, SEEK_SET);
    if (mode == PIO_READ) {
      int table = 0;
      pio_i4(&table);
      // A pointer of 0 means there is no table to read.
      if (table != 0) {
        if (table < 0 || std::fseek(fp, table, SEEK_SET) != 0) {
          f->failed = 1;
        } else {
          // The table holds offset and key pairs; a zero offset ends it.
          for (;;) {
            int offset = 0;
            pio_i4(&offset);
            // A table cut short reads as 0 and so ends here too.
            if (offset == 0) break;
            int key = 0;
            pio_i4(&key);
            append_entry(f, key, offset);
          }
        }
      }
    } else if (mode == PIO_WRITE) {
      int n = kReservedLen;
      pio_write(const_cast<char*>(kReserved), &n);
    }
  }
  return f;
}

extern "C" void pio_close_status(int* status) {
  pio_file* f = current;
  if (f == nullptr) {
    *status = 6;
    return;
  }
  if (f->lookup == 1) {
    if (f->mode == PIO_WRITE) {
      // The table begins at the current end of the data; its offset goes into the reserved area,
      // and writing then resumes at the end.
      long end = std::ftell(f->fp);
      int p = static_cast<int>(end);
      // An offset beyond int range cannot be encoded, so the file is marked failed.
      if (end < 0 || end > 0x7FFFFFFFL) f->failed = 1;
      std::fseek(f->fp, 0, SEEK_SET);
      pio_i4(&p);
      std::fseek(f->fp, end, SEEK_SET);
      for (pio_lookup* e = f->first_entry; e != nullptr; e = e->next) {
        pio_i4(&e->offset);
        pio_i4(&e->key);
      }
      int zero = 0;
      // The reader stops at the first zero offset; the second zero completes the closing 00 00.
      pio_i4(&zero);
      pio_i4(&zero);
    }
  }
  // Entries are kept in memory by readers, and by writers whether or not the
  // file carries a table.
  release_entries(f);
  // Errors left on the stream and a failed flush at close both report status 6.
  if (std::ferror(f->fp)) f->failed = 1;
  if (std::fclose(f->fp) != 0) f->failed = 1;
  *status = f->failed ? 6 : 0;
  unlink_file(f);
  std::free(f);
  // No file is current afterwards, even if others remain open; pio_set_file selects one of them.
  current = nullptr;
}

extern "C" void pio_close(void) {
  if (current == nullptr) return;
  int status = 0;
  // The status is discarded.
  pio_close_status(&status);
}

extern "C" int pio_failed(void) { return current == nullptr || current->failed ? 1 : 0; }

// Any value is stored; only PIO_WRITE makes later transfers write.
extern "C" void pio_set_mode(int mode) {
  if (current != nullptr) current->mode = mode;
}

// An unknown or closed pointer leaves the current file unchanged.
extern "C" void pio_set_file(pio_file* file) {
  // Only a file that is still open may become current.
  for (pio_file* f = file_head; f != nullptr; f = f->next) {
    if (f == file) {
      current = f;
      return;
    }
  }
}

extern "C" void pio_rewind(void) {
  if (current != nullptr) std::rewind(current->fp);
}

extern "C" void pio_record(int key) {
  if (current == nullptr) return;
  if (current->mode == PIO_WRITE) {
    long pos = std::ftell(current->fp);
    // Offsets are stored as int, so positions beyond that range mark the file failed.
    if (pos < 0 || pos > 0x7FFFFFFFL) {
      current->failed = 1;
      return;
    }
    append_entry(current, key, static_cast<int>(pos));
  } else if (current->mode == PIO_READ) {
    // The loop does not stop at a match, so every entry with the key seeks in turn and the last
    // one decides the position. A file in PIO_UPDATE does nothing.
    for (pio_lookup* e = current->first_entry; e != nullptr; e = e->next) {
      if (e->key == key && std::fseek(current->fp, e->offset, SEEK_SET) != 0) current->failed = 1;
    }
  }
}

extern "C" void pio_delete_file(char* path, int* status) {
  *status = std::remove(path) == 0 ? 0 : 4;
}

extern "C" void pio_rename_file(char* from, char* to, int* status) {
  *status = std::rename(from, to) == 0 ? 0 : 5;
}

extern "C" void pio_c(char* buf, int* count) {
  if (current == nullptr) {
    mark_failed();
    return;
  }
  if (writing()) {
    pio_write(buf, count);
  } else {
    pio_read(buf, count);
  }
}

extern "C" void pio_i1(char* value) {
  if (current == nullptr) {
    *value = 0;
    return;
  }
  if (writing()) {
    pio_write(value, &one);
  } else {
    pio_read(value, &one);
  }
}

extern "C" void pio_l1(char* value) { pio_i1(value); }

extern "C" void pio_i4(int* value) {
  // Only the head and up to 4 magnitude bytes are used.
  char buf[11];
  if (current == nullptr) {
    *value = 0;
    return;
  }
  if (writing()) {
    int length = 0;
    pio_encode_int(value, buf, &length);
    pio_write(buf, &length);
    return;
  }
  // The head byte is read alone, because it tells how many more bytes to read.
  pio_read(buf, &one);
  read_int_tail(buf, value);
}

extern "C" void pio_i2(short* value) {
  // A read value outside the range of short is converted on the way back.
  int wide = *value;
  pio_i4(&wide);
  *value = static_cast<short>(wide);
}

extern "C" void pio_l4(int* value) {
  // Writing stores 1 for any non-zero value and normalises *value to 1. Reading sign-extends the
  // byte, so a stored 0xFF reads as -1.
  char byte = *value != 0 ? 1 : 0;
  pio_l1(&byte);
  *value = static_cast<signed char>(byte);
}

extern "C" void pio_r8(double* value) {
  // Head, up to 15 mantissa bytes, exponent head and up to 4 exponent bytes.
  char buf[1 + 15 + 1 + 4];
  if (current == nullptr) {
    *value = 0.0;
    return;
  }
  if (writing()) {
    // The encoder writes 00 for an infinity or a NaN, so such a value reads back as 0.
    if (!std::isfinite(*value)) mark_failed();
    int length = 0;
    pio_encode_double(value, buf, &length);
    pio_write(buf, &length);
    return;
  }
  pio_read(buf, &one);
  int m = static_cast<unsigned char>(buf[0]) & 0x7F;
  // Head 00 is zero (including a written -0.0), and nothing more is read.
  if (m == 0) {
    *value = 0.0;
    return;
  }
  if (m > 15) {
    mark_failed();
    *value = 0.0;
    return;
  }
  // The mantissa bytes come first, then the exponent's head byte.
  pio_read(buf + 1, &m);
  pio_read(buf + 1 + m, &one);
  int e = static_cast<unsigned char>(buf[1 + m]) & 0x7F;
  if (e > 4) {
    mark_failed();
    *value = 0.0;
    return;
  }
  if (e > 0) pio_read(buf + 2 + m, &e);
  // The decoder rereads the assembled buffer and clamps the exponent itself.
  pio_decode_double(value, buf);
}

extern "C" void pio_r4(float* value) {
  double wide = *value;
  pio_r8(&wide);
  // In write mode *value is left as it was; a float widened to double is exact, so it reads back
  // unchanged.
  if (!writing()) *value = static_cast<float>(wide);
}
