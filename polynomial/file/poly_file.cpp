// The polynomial file: one target's node list behind a short header, in a
// plain record file. One sequence of transfers both writes and reads it.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "pio/pio_pkg.h"
#include "polynomial/mt_cheby.h"

namespace {

char kVersion[] = "MT_CHEBY_FILE_VER_01";
constexpr int kVersionSize = sizeof(kVersion);  // 21, with the NUL

// Reads one length-prefixed string into buf (size bytes). The stored length
// counts the NUL; a length that does not fit, or bytes that do not end with
// the NUL, make the string unreadable.
bool read_string(char* buf, int size) {
  int length = 0;
  pio_i4(&length);
  if (length < 1 || length > size) return false;
  pio_c(buf, &length);
  return buf[length - 1] == '\0' && !pio_failed();
}

bool finite_coefficients(const cheby_node& node) {
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= node.degree; ++k) {
      if (!std::isfinite(node.coef[a][k])) return false;
    }
  }
  return true;
}

void write_string(char* s) {
  int length = static_cast<int>(std::strlen(s)) + 1;
  pio_i4(&length);
  pio_c(s, &length);
}

}  // namespace

cheby_error mt_cheby::read_file(char* file_name, char* target, char* text, int* start, int* end,
                                cheby_node** list) {
  int status = 0;
  if (pio_open(file_name, PIO_READ, 0, &status) == nullptr) {
    return status == 1 ? CHEBY_OPEN_ERROR : CHEBY_READ_ERROR;
  }

  char version[kVersionSize];
  char file_text[CHEBY_TEXT_LEN + 1];
  char file_target[CHEBY_TARGET_NAME_LEN + 1];
  int file_start = 0;
  int file_end = 0;
  if (!read_string(version, kVersionSize) || std::strcmp(version, kVersion) != 0 ||
      !read_string(file_text, sizeof file_text) || !read_string(file_target, sizeof file_target)) {
    pio_close();
    return CHEBY_READ_ERROR;
  }
  pio_i4(&file_start);
  pio_i4(&file_end);

  cheby_node* head = nullptr;
  cheby_node* tail = nullptr;
  bool malformed = false;
  for (;;) {
    int degree = 0;
    pio_i4(&degree);
    // A file cut short reads as 0 here; pio_failed tells it from the
    // terminator.
    if (degree == 0 || pio_failed()) break;
    if (degree < 1 || degree > CHEBY_MAX_DEG) {
      malformed = true;
      break;
    }
    cheby_node* node = new cheby_node;
    node->next = nullptr;
    node->degree = degree;
    node->create_date = 0;
    pio_i4(&node->start_time);
    pio_i4(&node->end_time);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= CHEBY_MAX_DEG; ++k) {
        if (k <= degree) {
          pio_r8(&node->coef[a][k]);
        } else {
          node->coef[a][k] = 0.0;
        }
      }
    }
    if (tail != nullptr) {
      tail->next = node;
    } else {
      head = node;
    }
    tail = node;
    // The writer refuses coefficients that are not finite; one read back
    // (a damaged exponent decodes to infinity) would make every position
    // of the node an infinity or a NaN.
    if (!finite_coefficients(*node)) {
      malformed = true;
      break;
    }
  }
  if (pio_failed()) malformed = true;
  if (!malformed) {
    // The writer puts nothing behind the terminator: a file that goes on is
    // damaged or two files run together, not a polynomial file.
    char extra = 0;
    pio_i1(&extra);
    if (!pio_failed()) malformed = true;
  }
  pio_close();

  if (malformed) {
    free(&head);
    return CHEBY_READ_ERROR;
  }
  std::strcpy(target, file_target);
  std::strcpy(text, file_text);
  *start = file_start;
  *end = file_end;
  *list = head;
  return CHEBY_OK;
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
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  switch (io) {
    case CHEBY_READ:
      return read_file(file_name, target, text, start, end, list);
    case CHEBY_WRITE:
      return write_file(file_name, target, text, start, end, list);
    default:
      pio_close();
      return CHEBY_OK;
  }
}

cheby_error mt_cheby::file(cheby_io_type io, char* file_name, char* target, char* text,
                           int* start, int* end) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  cheby_node* list = nullptr;
  cheby_error code = file(io, file_name, target, text, start, end, &list);
  if (code != CHEBY_OK) return code;
  if (!cheby_name_fits(target)) return CHEBY_ARG_ERROR;
  add_entry(target, list);
  clear_cache();
  return CHEBY_OK;
}
