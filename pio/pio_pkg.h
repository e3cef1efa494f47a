/* Portable record files: machine-independent encodings of integers and
 * doubles, and files whose typed transfers write or read according to the
 * mode of the current file, so that one sequence of calls both writes and
 * reads a format. Plain C linkage; data arguments go by address.
 *
 * Encoded integer (1..5 bytes): a head byte whose bits 0..6 count the
 * magnitude bytes (0..4) and whose bit 7 is the sign, then the magnitude in
 * base 256, least significant byte first. Zero is the single byte 00.
 *
 * Encoded double (1..11 bytes): a head byte counting the mantissa bytes
 * (bit 7 the sign), the mantissa digits in base 256 most significant first,
 * normalised into [1/256, 1), then the base-256 exponent as an encoded
 * integer. Zero (and -0.0) is the single byte 00. Every finite double
 * survives a round trip bit for bit, -0.0 excepted (it reads back as +0.0).
 *
 * File layout: "pio", then the transfers back to back. A file with a lookup
 * table starts instead with the 39 bytes "Reserved Space for Lookup Table
 * Pointer", the first of which are overwritten at close by the encoded
 * offset of the table; the table (offset, key pairs, then 00 00) ends the
 * file.
 *
 * Status codes of pio_open, pio_delete_file, pio_rename_file and
 * pio_close_status:
 *   0 success
 *   1 the file cannot be opened (or the mode is not 0, 1 or 2)
 *   2 the 3-byte header cannot be read
 *   3 the 3-byte header cannot be written
 *   4 the file cannot be deleted
 *   5 the rename failed
 *   6 a transfer on the file failed (short read, malformed value, write
 *     error) or the file could not be flushed and closed
 *
 * Failed transfers. The transfers themselves report nothing, as the format
 * relies on terminating values rather than on the end of the file. To keep
 * that sound:
 *   - a read past the end of the file, or a failed read, yields zero bytes
 *     (so an integer reads as 0, the usual terminator), never stale bytes;
 *   - a value whose head announces more bytes than the encoders write
 *     and decoders read (integer magnitude over 4 bytes, mantissa over 15
 *     bytes, exponent over 4 bytes) reads as 0 without consuming the
 *     announced bytes;
 *   - writing an infinity or a NaN with pio_r8/pio_r4 writes 00;
 *   - a transfer with no current file does nothing and a read stores 0;
 * and each of these marks the current file as failed: pio_failed() then
 * returns 1 and pio_close_status reports 6. Readers of a format check
 * pio_failed() before trusting what they read.
 *
 * One thread at a time uses the package (the current file is process-wide). */
#ifndef CHEBY_PIO_PIO_PKG_H_
#define CHEBY_PIO_PIO_PKG_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PIO_READ = 0, PIO_WRITE = 1, PIO_UPDATE = 2 };

/* One lookup-table entry: a record key and its byte offset. */
typedef struct pio_lookup {
  int key;
  int offset;
  struct pio_lookup* next;
} pio_lookup;

/* One open record file. */
typedef struct pio_file {
  FILE* fp;
  int mode;                 /* PIO_READ, PIO_WRITE or PIO_UPDATE */
  int lookup;               /* 1 when the file carries a lookup table */
  pio_lookup* first_entry;
  pio_lookup* last_entry;
  struct pio_file* next;    /* next open file, newest first */
  int failed;               /* 1 once any transfer on this file failed */
} pio_file;

/* ---- Encodings (memory only) ---------------------------------------------*/

/* Encodes *value into buf (room for 5 bytes); *length receives 1..5. */
void pio_encode_int(int* value, char* buf, int* length);

/* Decodes one encoded integer from buf into *value. Reads 1 + n bytes, n the
 * count in the head; a head announcing more than 4 bytes yields 0 and reads
 * nothing more. */
void pio_decode_int(int* value, char* buf);

/* Encodes *value into buf (room for 11 bytes); *length receives 1..11. An
 * infinity or a NaN is outside the encoding: it is written as 00 (length 1). */
void pio_encode_double(double* value, char* buf, int* length);

/* Decodes one encoded double from buf into *value. Reads at most
 * 1 + 15 + 5 bytes; a head announcing more than 15 mantissa bytes, or an
 * exponent of more than 4 bytes, yields 0.0 and reads nothing more. */
void pio_decode_double(double* value, char* buf);

/* ---- Files ---------------------------------------------------------------*/

/* Opens path in mode PIO_READ, PIO_WRITE (created or truncated) or
 * PIO_UPDATE (must exist) and makes it the current file. lookup 1 reads or
 * reserves a lookup table. Returns the file, or null with *status 1, 2 or 3
 * (nothing is left open then, and the current file is unchanged). */
pio_file* pio_open(char* path, int mode, int lookup, int* status);

/* Finishes (writes the lookup table of a written lookup file) and closes the
 * current file; no file is current afterwards. No current file: nothing. */
void pio_close(void);

/* As pio_close, and reports *status 0, or 6 when any transfer on the file
 * failed or the data could not be flushed and closed. With no current file
 * *status is 6. */
void pio_close_status(int* status);

/* 1 when a transfer on the current file has failed (see above), or when
 * there is no current file; 0 otherwise. */
int pio_failed(void);

/* Switches the direction of the following transfers on the current file. */
void pio_set_mode(int mode);

/* Makes file (a result of pio_open that is still open) the current file. */
void pio_set_file(pio_file* file);

/* Rewinds the current file's stream to byte 0. */
void pio_rewind(void);

/* PIO_WRITE: marks a record with key at the current position.
 * PIO_READ: seeks to the last record marked with key; unchanged when none. */
void pio_record(int key);

/* Removes path: *status 0 or 4. */
void pio_delete_file(char* path, int* status);

/* Renames from to to: *status 0 or 5. */
void pio_rename_file(char* from, char* to, int* status);

/* ---- Transfers on the current file ---------------------------------------*/

void pio_c(char* buf, int* count); /* *count raw bytes (negative: nothing, failed) */
void pio_i1(char* value);          /* one raw byte */
void pio_l1(char* value);          /* one raw byte */
void pio_i2(short* value);         /* encoded integer of the widened value */
void pio_i4(int* value);           /* encoded integer */
void pio_l4(int* value);           /* one byte, 1 when non-zero; normalises *value */
void pio_r4(float* value);         /* encoded double of the widened value */
void pio_r8(double* value);        /* encoded double */

/* Raw byte movers on the current file. A short read fills the rest of buf
 * with zero bytes and marks the file failed; a short write marks it failed. */
void pio_read(void* buf, int* count);
void pio_write(void* buf, int* count);

#ifdef __cplusplus
}
#endif

#endif /* CHEBY_PIO_PIO_PKG_H_ */
