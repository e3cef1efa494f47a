// The polynomial store: piecewise Chebyshev ephemerides held as node lists,
// one list per target name in a process-wide registry, with node lookup and
// position evaluation, the polynomial file, the adaptive fitting engine and
// its constrained least-squares kernel.
//
// Conventions shared by every routine declared here:
//   * Times are seconds from 1980-01-01 00:00:00 UTC: doubles where a caller
//     asks for a position, signed 32-bit ints where a node or span stores them.
//   * One axis of a node is the series c[0]/2 + sum_{k=1..n} c[k] T_k(x) with
//     x = (2t - start - end) / (end - start); only order 0 counts half.
//   * Status goes back as a cheby_error (0 success); nothing here throws or
//     prints. Codes returned by hooks pass through their callers unchanged.
//   * Every entry into the store (eval, find_node, both forms of file, fit,
//     free, delete_poly) holds the store mutex, a process-wide recursive mutex
//     taken by the outermost call; hooks that the store calls run under it.
#ifndef CHEBY_POLYNOMIAL_MT_CHEBY_H_
#define CHEBY_POLYNOMIAL_MT_CHEBY_H_

#include <cstdint>
#include <mutex>

// Limits of the node model.
enum {
  CHEBY_MIN_DEG = 5,           // smallest degree the fitting engine accepts
  CHEBY_MAX_DEG = 25,          // largest degree; a node holds 26 coefficients per axis
  CHEBY_TARGET_NAME_LEN = 15,  // longest target name; name buffers hold 16 bytes
  CHEBY_MAX_POINTS = 2000      // most sample points of one interval in a fit
};

// Longest free text of a polynomial file, without its NUL; text buffers
// passed to mt_cheby::file hold CHEBY_TEXT_LEN + 1 bytes.
enum { CHEBY_TEXT_LEN = 179 };

// Status codes of the package. 4 and 5 are not used.
enum cheby_error {
  CHEBY_OK = 0,           // success
  CHEBY_FIT_ERROR = 1,    // a fit cannot be completed
  CHEBY_ARG_ERROR = 2,    // invalid arguments (fitting arguments, or a target
                          // name longer than CHEBY_TARGET_NAME_LEN)
  CHEBY_NO_DATA = 3,      // no node covers the time / no state available
  CHEBY_NO_ROWS = 6,      // the database holds no row for the target and time
  CHEBY_OPEN_ERROR = 7,   // the polynomial file or database source cannot be opened
  CHEBY_READ_ERROR = 8,   // the file is not a well-formed polynomial file
  CHEBY_WRITE_ERROR = 9   // a polynomial file could not be written completely
};

// What eval computes. Any value other than CHEBY_POS_VEL acts as CHEBY_POS.
enum cheby_pos_vel { CHEBY_POS = 0, CHEBY_POS_VEL = 1 };

// Direction of mt_cheby::file. Any value other than 0 and 1 closes.
enum cheby_io_type { CHEBY_READ = 0, CHEBY_WRITE = 1, CHEBY_CLOSE = 2 };

// How the rows of one database query are chained (see db_cheby).
enum build_type { CHEBY_APPEND = 0, CHEBY_PREPEND = 1 };

// One fitted interval of one target, closed at both ends.
struct cheby_node {
  int32_t start_time;    // first covered second
  int32_t end_time;      // last covered second (> start_time)
  int32_t create_date;   // fit creation time; database rows only, else 0
  int degree;            // 0..CHEBY_MAX_DEG
  double coef[3][26];    // coef[axis][order]; orders above degree are 0.0
  cheby_node* next;      // next node of the same list
};

// One registry entry: the node list of one target name.
struct cheby_list {
  char target[CHEBY_TARGET_NAME_LEN + 1];
  cheby_node* head;
  cheby_list* next;
};

class mt_cheby {
 public:
  mt_cheby() = default;
  // Deleting an object releases nothing but the object: the polynomials it
  // loaded or fitted stay in the registry.
  virtual ~mt_cheby() = default;

  // ---- Hooks ---------------------------------------------------------------

  // The leap-second value handed unchanged to every get_state of one fit of
  // [start, end]. Base: stores 19.0, returns CHEBY_OK.
  virtual cheby_error get_leap(int start, int end, double& leap);

  // State vector at *time: x, y, z in state[0..2]; with CHEBY_POS_VEL also
  // vx, vy, vz in state[3..5]. May deliver a nearby time instead and store it
  // in *time. Base: returns CHEBY_NO_DATA, writes nothing.
  virtual cheby_error get_state(double* time, double leap, cheby_pos_vel pv, double* state);

  // Called by find_node when the registry holds no node of target covering
  // time. On success stores a new node (allocated with new, so that free can
  // release it) covering time in *node; nodes linked behind it are released
  // by the lookup. Base: returns CHEBY_NO_DATA, writes nothing.
  virtual cheby_error get_poly(char* target, double time, cheby_node** node);

  // One message line of the fitting engine, without a line feed, in a buffer
  // the caller reuses. Base: ignored.
  virtual void verbosity(char* message);

  // Called after each fitted interval is stored, with its end time. Base: ignored.
  virtual void progress(int time);

  // ---- Store, lookup, evaluation ------------------------------------------

  // Position of target at time (seconds from 1980) into state[0..2] and, when
  // pv is CHEBY_POS_VEL, velocity (value units per second) into state[3..5].
  // state must have room for 6 doubles. Returns CHEBY_OK, CHEBY_ARG_ERROR for
  // a null or over-long name (nothing registered), CHEBY_READ_ERROR for a
  // node whose degree lies outside 0..CHEBY_MAX_DEG, or the code of
  // find_node; on failure state is not written.
  cheby_error eval(char* target, cheby_pos_vel pv, double time, double* state);

  // The node of target covering time: the lookup cache, then the first
  // registry entry of the name, then get_poly, whose first node is inserted
  // into the entry's list in time order. Stores CHEBY_OK or the failure code
  // in *err and returns null on failure. A name longer than
  // CHEBY_TARGET_NAME_LEN is refused with CHEBY_ARG_ERROR before anything is
  // registered or asked of get_poly.
  cheby_node* find_node(char* target, double time, cheby_error* err);

  // *value = coef[0]/2 + sum_{k=1..degree} coef[k] T_k(x), by Clenshaw's
  // recurrence with Reinsch's modification for |x| > 0.5. Any x is accepted.
  static void eval_poly(int degree, double* coef, double x, double* value);

  // Releases every node of *list and stores null in *list. Empties the
  // lookup cache first.
  void free(cheby_node** list);

  // ---- Polynomial file -----------------------------------------------------

  // Reads or writes one polynomial file.
  //   CHEBY_READ: target must hold CHEBY_TARGET_NAME_LEN + 1 bytes and text
  //     CHEBY_TEXT_LEN + 1; both, *start and *end are filled from the file;
  //     *list must be null and receives the list read (owned by the caller).
  //   CHEBY_WRITE: every argument is an input; *list is written in list order.
  //   any other io: closes the current record file, returns CHEBY_OK.
  // Returns CHEBY_OK;
  //   CHEBY_OPEN_ERROR (7) when the file cannot be opened;
  //   CHEBY_READ_ERROR (8) when it is not a polynomial file of this version, or
  //     is malformed: a stored string longer than its buffer, a degree outside
  //     1..CHEBY_MAX_DEG, or an end before the terminator (nothing handed back);
  //   CHEBY_WRITE_ERROR (9) when any write or the close failed, or when the
  //     list holds a node of degree 0 (readers would stop there) or a degree
  //     above CHEBY_MAX_DEG; no partial file is left behind;
  //   CHEBY_ARG_ERROR (2) for a write whose target name is null or longer than
  //     CHEBY_TARGET_NAME_LEN, or whose text is longer than CHEBY_TEXT_LEN.
  cheby_error file(cheby_io_type io, char* file_name, char* target, char* text, int* start,
                   int* end, cheby_node** list);

  // The registering form: as above with a list of its own; on success puts a
  // new registry entry named target (after a read, the name in the file)
  // holding that list at the front of the registry, and empties the lookup
  // cache. On failure registers nothing.
  cheby_error file(cheby_io_type io, char* file_name, char* target, char* text, int* start,
                   int* end);

  // ---- Fitting engine --------------------------------------------------------
  // (declared with the fitting engine)

  // ---- Constrained least-squares kernel --------------------------------------
  // (declared with the kernel)

  // ---- Process-wide state ----------------------------------------------------

  // First entry of the registry; null at process start. Entries are never
  // removed; the first entry of a name shadows later ones.
  static cheby_list* cheby_head;

  // 4 atan(1), set before any code of the package runs.
  static const double pi;

  // The store mutex. Exposed so that code which walks cheby_head itself can
  // hold it.
  static std::recursive_mutex& store_mutex();

 private:
  // Puts a new entry named target holding list at the front of the registry.
  static cheby_list* add_entry(const char* target, cheby_node* list);
  // Empties the one-entry lookup cache.
  static void clear_cache();
  cheby_error read_file(char* file_name, char* target, char* text, int* start, int* end,
                        cheby_node** list);
  cheby_error write_file(char* file_name, char* target, char* text, int* start, int* end,
                         cheby_node** list);
};

// True when name is non-null and at most CHEBY_TARGET_NAME_LEN characters.
bool cheby_name_fits(const char* name);

#endif  // CHEBY_POLYNOMIAL_MT_CHEBY_H_
