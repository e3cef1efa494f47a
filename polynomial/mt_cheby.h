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
//   * Locking. The registry, its lookup indexes and the node lists are
//     guarded by the store lock, a process-wide readers-writer lock:
//       - eval, eval_many and find_node hold it shared, so evaluations run
//         side by side; each thread keeps its own one-entry lookup cache,
//         dropped when any registered list is released or replaced;
//       - get_poly runs with no store lock held: the lookup lets go of it,
//         asks the hook, then takes it exclusively to re-check the list and
//         insert the node;
//       - the registering file reads and decodes the file with no lock and
//         takes the store lock exclusively only to register the result, so
//         a target being replaced answers from its old list until then;
//       - fit runs under a fit mutex of its own (the engine's work areas are
//         process-wide) and takes the store lock exclusively to register;
//       - free and delete_poly take the store lock exclusively.
//     No hook is called with the store lock held, so hooks may evaluate.
//     Writing a polynomial file uses the record-file package's current file
//     and takes turns with other writes; reading does not use it.
//   * Registry lists change only through these operations. Code that walks
//     cheby_head itself holds no lock that keeps them still.
#ifndef CHEBY_POLYNOMIAL_MT_CHEBY_H_
#define CHEBY_POLYNOMIAL_MT_CHEBY_H_

#include <cstdint>
#include <mutex>
#include <shared_mutex>

class cheby_store_lock;  // the store's readers-writer lock, internal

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
  CHEBY_READ_ERROR = 8,   // the file is not a well-formed polynomial file, or
                          // a node cannot be evaluated (see eval)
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
  // state must have room for 6 doubles. Returns CHEBY_OK; CHEBY_ARG_ERROR
  // for a null or over-long name (nothing registered); CHEBY_READ_ERROR (8)
  // when the node found cannot give a valid result: a degree outside
  // 0..CHEBY_MAX_DEG, an end_time <= start_time, or a position or velocity
  // that is not finite (a time that is not finite, or coefficients that
  // are not); or the code of find_node. On failure state is not written.
  // Runs under the store lock shared, beside other evaluations; the lock
  // is let go while get_poly runs.
  cheby_error eval(char* target, cheby_pos_vel pv, double time, double* state);

  // eval at n times of one target: state i goes to states[6*i .. 6*i+5] and
  // its code to codes[i]; every state and code is bit for bit what n calls
  // of eval in the same order would give, for times in any order. A state
  // whose code is not CHEBY_OK is left as the caller had it, as eval leaves
  // state. Nodes are looked up only when a time leaves the current node.
  //   times   in   n times, seconds from 1980
  //   n       in   number of times (0: nothing done, CHEBY_OK)
  //   states  out  6 n doubles (elements 3..5 of each state only written
  //                with CHEBY_POS_VEL)
  //   codes   out  n codes, as eval returns them
  // Returns CHEBY_OK when every time was evaluated, else the first failing
  // code; CHEBY_ARG_ERROR for n < 0 or a null pointer with n > 0, with
  // nothing written.
  cheby_error eval_many(char* target, cheby_pos_vel pv, const double* times, int n,
                        double* states, cheby_error* codes);

  // The node of target covering time: this thread's lookup cache, then the
  // first node in list order of the name's first registry entry that covers
  // it (found through the entry's index in O(log n)), then get_poly, whose
  // first node is inserted into the entry's list in time order, unless the
  // list holds a node with the same start, end and create date already,
  // which then answers. Stores CHEBY_OK or the failure code in *err and
  // returns null on failure. A name longer than CHEBY_TARGET_NAME_LEN is
  // refused with CHEBY_ARG_ERROR before anything is registered or asked of
  // get_poly. The node stays valid until its list is released or replaced
  // (free, delete_poly, fit).
  cheby_node* find_node(char* target, double time, cheby_error* err);

  // *value = coef[0]/2 + sum_{k=1..degree} coef[k] T_k(x), by Clenshaw's
  // recurrence with Reinsch's modification for |x| > 0.5. Any x is accepted.
  static void eval_poly(int degree, double* coef, double x, double* value);

  // Releases every node of *list and stores null in *list, and drops the
  // lookup caches. When *list is a registry entry's list: passed as that
  // entry's own head field while other entries share the list, only that
  // entry lets go of it (its head becomes null); otherwise every entry
  // holding it is left with an empty list, never a dangling one.
  static void free(cheby_node** list);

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
  //     1..CHEBY_MAX_DEG, a coefficient that is not finite, an end before the
  //     terminator or bytes after it (nothing handed back);
  //   CHEBY_WRITE_ERROR (9) when any write or the close failed, or when the
  //     list holds a node of degree 0 (readers would stop there) or a degree
  //     above CHEBY_MAX_DEG; no partial file is left behind;
  //   CHEBY_ARG_ERROR (2) for a write whose target name is null or longer than
  //     CHEBY_TARGET_NAME_LEN, or whose text is longer than CHEBY_TEXT_LEN.
  static cheby_error file(cheby_io_type io, char* file_name, char* target, char* text,
                          int* start, int* end, cheby_node** list);

  // The registering form: as above with a list of its own; on success puts a
  // new registry entry named target (after a read, the name in the file)
  // holding that list at the front of the registry, and empties the lookup
  // caches. On failure registers nothing. A read of a file already loaded
  // and unchanged on disk (same device, inode, size, modification and
  // change times; for a file changed in the last 2 seconds also the same
  // bytes) registers the list held already instead of a new copy, and adds
  // no entry when the name's first entry holds that list.
  // The read form accepts degree-0 nodes that older writers stored: after a
  // degree of 0, bytes that follow are the node's start, end and order-0
  // coefficients of x, y and z (the node must span time), and the
  // terminator is a 0 with nothing behind it.
  static cheby_error file(cheby_io_type io, char* file_name, char* target, char* text,
                          int* start, int* end);

  // ---- Fitting engine --------------------------------------------------------
  // Builds node lists from the get_state hook of a subclass. The driver and
  // calc keep their working storage in process-wide statics and are not
  // reentrant; fit holds the fit mutex for the whole fit, which keeps a
  // second fit out, while evaluations go on. Angles are radians, times
  // seconds from 1980.

  // Fits [start, end] piece by piece, bisecting until each piece meets the
  // tolerance, and registers the list under target (replacing the target's
  // list in its first registry entry, or adding an entry at the front; the
  // old list is released unless a shadowed entry shares it).
  //   target     in   registry key, at most CHEBY_TARGET_NAME_LEN characters
  //   start, end in   span, seconds from 1980, start < end
  //   min_deg, max_deg in  degrees tried are min_deg..max_deg - 1;
  //              CHEBY_MIN_DEG <= min_deg <= max_deg <= CHEBY_MAX_DEG
  //   tolerance  in   largest angle between sampled and fitted position as
  //              seen from the origin, radians, > 0
  //   step       in   sampling step, seconds, > 0
  //   verbose    in   nonzero: a verbosity message per interval tried and
  //              exact error scans; 0: silent, fast scans
  //   list       out  on success the new list, last piece first (owned by
  //              the registry); not written on failure; may be null
  // Returns CHEBY_OK; CHEBY_ARG_ERROR (2) for invalid arguments (also a null
  // or over-long target, or step <= 0), before any hook is called; the code
  // of get_leap or get_state when one fails; CHEBY_NO_DATA (3) also when the
  // source keeps moving an interval end inward (see calc); CHEBY_FIT_ERROR
  // (1) when a piece shorter than max_deg seconds would have to be fitted or
  // the kernel failed. On failure the registry is unchanged.
  cheby_error fit(char* target, int start, int end, int min_deg, int max_deg, double tolerance,
                  int step, int verbose, cheby_node** list);

  // The recursive step of fit on [start, end]: calc, then save the piece or
  // bisect it at the truncated midpoint (formed in 64 bits) and fit both
  // halves, earlier half first. leap is handed to get_state unchanged; the
  // other arguments are those of fit; nodes are put at the front of *list.
  // Returns CHEBY_OK, CHEBY_FIT_ERROR when end - start < max_deg, or the
  // first failure of calc. Expects the store mutex to be held.
  cheby_error solve(int start, int end, double leap, int min_deg, int max_deg, double tolerance,
                    int step, int verbose, cheby_node** list);

  // Puts a new node [start, end] of the given degree at the front of *list,
  // with coef[i][j] for j <= degree and 0.0 above; create_date 0.
  static void save(int degree, int start, int end, double (*coef)[26], cheby_node** list);

  // Sends the messages of one interval tried to the verbosity hook.
  //   degree    in   result of calc: -1 bisected for too many samples, 0 no
  //             degree fitted, > 0 the accepted degree
  //   start, end in  the interval, seconds from 1980
  //   max_angle in   largest error, radians;  max_time in  its time, seconds
  void verbose(int degree, int start, int end, double max_angle, double max_time);

  // Fits one interval: samples [start, end] every step seconds through
  // get_state, runs calc_poly per axis with position and velocity fixed at
  // both sampled ends, and tries degrees min_deg..max_deg - 1 in turn: a
  // degree passes when at every sample but the last the angle between the
  // sampled and the fitted position (from the arc tangent of their cross and
  // dot products, exact down to the smallest angles) is within the
  // tolerance; samples with a zero-length vector count as no error. When
  // the source moved an end time, both ends are widened outward by whole
  // steps until they lie strictly outside [start, end] (at most
  // CHEBY_MAX_POINTS steps each) and the result is re-expressed on
  // [start, end].
  //   start, end in   interval, seconds;  leap in  passed to get_state
  //   min_deg, max_deg, tolerance, verbose in  as fit (verbose: full scans)
  //   step      in   sampling step, seconds
  //   degree    out  accepted degree; 0 none (or an error); -1 more than
  //             CHEBY_MAX_POINTS samples would be needed
  //   coef      out  3 rows of 26: the series on [start, end], zero above
  //             the degree; all zero unless a degree was accepted
  //   max_angle out  largest error of the last degree tried, radians
  //             (5000.0 when none was tried; -1.0 after a fast scan)
  //   max_time  out  time of that error (0.0 when none was tried)
  // Returns CHEBY_OK (also when no degree fits), the code of a failing
  // get_state, CHEBY_FIT_ERROR (1) when the kernel fails for an axis,
  // CHEBY_NO_DATA (3) when widening runs out of steps, CHEBY_ARG_ERROR (2)
  // for step <= 0.
  cheby_error calc(int start, int end, double leap, int min_deg, int max_deg, double tolerance,
                   int step, int verbose, int* degree, double (*coef)[26], double* max_angle,
                   double* max_time);

  // Removes the window [a, b] (both bounds included, seconds) from *list
  // (a registry entry's list shared with other entries is copied first, so
  // that only this entry changes):
  // nodes inside it are freed, nodes overlapping one edge are shortened,
  // a node spanning it is split in two; shortened nodes get series that
  // reproduce their old polynomial on what remains. Nodes that only touch
  // the window are kept. Empties the lookup cache. A window with a > b is
  // refused: the list is left as it is. A node of degree 0 is a constant
  // and keeps its coefficients when shortened.
  static void delete_poly(int a, int b, cheby_node** list);

  // Solves sum_j a[i][j] x[j] = r[i], i, j = 0..n (n <= CHEBY_MAX_DEG), by
  // Gaussian elimination with scaled partial pivoting. a (rows of 26) and r
  // are overwritten; x[0..n] receives the solution; for n outside
  // 0..CHEBY_MAX_DEG nothing is done. A singular matrix is not
  // detected (a zero pivot divides by zero); callers pass only Chebyshev
  // interpolation matrices, which are regular.
  static void solve_gauss(int n, double (*a)[26], double* r, double* x);

  // ---- Constrained least-squares kernel --------------------------------------
  // Allocation-free and stateless: every array comes from the caller, so
  // threads with separate arrays may call these at once. Library calling
  // style: every argument by address, arrays described 1-based, matrices
  // column-major with an explicit leading dimension, integer status codes.
  // A series c(1..N) stands for c(1)/2 + sum_{j=2..N} c(j) T_{j-1}(u), with
  // u = ((x - xmin) - (xmax - x)) / (xmax - xmin) on [xmin, xmax].

  // Integers that exist to be passed by address: the mode flags of cheby_8
  // and cheby_9, and the refinement's extra passes and pass limit.
  static constexpr int c1 = 1;
  static constexpr int c_true = 1;
  static constexpr int c_false = 0;
  static constexpr int c5 = 5;
  static constexpr int c20 = 20;

  // Relative machine precision of the negligibility and convergence tests:
  // the double nearest 1.11022302462516e-16 (a few ulps above 2^-53).
  static double get_eta();
  // Small magnitude from which the rescaling thresholds of cheby_2 derive:
  // the double nearest 2.22507385850721e-308 (a few ulps above 2^-1022).
  static double get_safe_range();

  // cheby_3: normalised abscissa.
  //   xmin, xmax in   interval, xmax > xmin (not checked)
  //   x          in   abscissa
  //   u          out  ((x - xmin) - (xmax - x)) / (xmax - xmin)
  static void cheby_3(const double* xmin, const double* xmax, const double* x, double* u);

  // cheby_6: value of a strided series by Clenshaw's recurrence, in one of
  // three forms chosen by u (u > 0.5, -0.5 <= u <= 0.5, u < -0.5).
  //   ncoef  in   N >= 1 (not checked); N = 1 gives coef(1)/2
  //   coef   in   coefficient j at coef(1 + (j - 1)*stride)
  //   stride in   >= 1;  length in  not read
  //   u      in   normalised abscissa
  //   value  out  the series at u
  static void cheby_6(const int* ncoef, const double* coef, const int* stride, const int* length,
                      const double* u, double* value);

  // cheby_11: guarded evaluation of a strided series at an unnormalised x.
  //   ncoef, coef, stride as cheby_6; length in  declared length of coef
  //   xmin, xmax in   interval;  x in  abscissa
  //   value  out  the series at x; left unchanged when status != 0
  //   status out  0 ok; 1 ncoef < 1, stride < 1, length too short for
  //               ncoef and stride, or xmax <= xmin; 2 x outside [xmin, xmax]
  static void cheby_11(const int* ncoef, const double* xmin, const double* xmax,
                       const double* coef, const int* stride, const int* length,
                       const double* x, double* value, int* status);

  // cheby_7: derivative with respect to x (not u) of a strided series, and
  // its value at the left end. dcoef may be coef itself with the same stride
  // (every position is read before it is written).
  //   ncoef  in   N >= 1 (not checked);  xmin, xmax in  interval, xmax > xmin
  //   coef   in   strided series;  stride in >= 1;  length in  not read
  //   value_left out  the series at u = -1
  //   dcoef  out  N coefficients of df/dx (dcoef(N) = 0), stride dstride
  //   dstride in  >= 1;  dlength in  not read
  static void cheby_7(const int* ncoef, const double* xmin, const double* xmax,
                      const double* coef, const int* stride, const int* length,
                      double* value_left, double* dcoef, const int* dstride,
                      const int* dlength);

  // cheby_1: series through values at the Chebyshev-Lobatto points
  // u_j = cos(pi (j-1)/(N-1)), j = 1..N (descending, u_1 = +1).
  //   npts   in   N >= 2 (not checked)
  //   fval   in   fval(j) = f(u_j), N values
  //   coef   out  N coefficients of the interpolating series
  //   status out  always 0
  static void cheby_1(const int* npts, const double* fval, double* coef, int* status);

  // cheby_2: multiplier q(u) = g * prod_i (u - uf(i))^(ip(i)+1) of degree
  // npts - 1, with g chosen so that the leading coefficient is a power of 2.
  //   mf     in   number of points;  uf in  mf normalised abscissae
  //   ip     in   mf highest derivative orders (>= 0)
  //   npts   in   1 + sum (ip(i) + 1)
  //   coef   out  npts coefficients of q
  //   fval   work npts
  static void cheby_2(const int* mf, const double* uf, const int* ip, const int* npts,
                      double* coef, double* fval);

  // cheby_4: one entry of a Newton divided-difference table with confluent
  // nodes: the divided difference over the nodes of the first pos - 1 points
  // of order (ndone - rank + 1 nodes) and rank copies of unew.
  //   mf, uf, ip in  as cheby_2;  n in  not read
  //   order  in   point order (mf); the first pos - 1 entries are placed
  //   newton in   Newton coefficients 1..ndone of the placed nodes
  //   ndone  in   number of nodes already in the table
  //   unew   in   the node;  pos in  position being filled in order
  //   cnew   in   scaled condition: value (rank 1) or derivative of order
  //               rank - 1 divided by (rank - 1)!, in u
  //   rank   in   >= 1; calls for one node must run rank = 1, 2, ... in turn
  //   result out  the divided difference
  //   row    work ndone + 1; must be kept between the ranks of one node
  static void cheby_4(const int* mf, const double* uf, const int* ip, const int* n,
                      const int* order, const double* newton, const int* ndone,
                      const double* unew, const int* pos, const double* cnew, const int* rank,
                      double* result, double* row);

  // cheby_5: one pass of the Hermite interpolant of the conditions cond as a
  // series in u (derivatives in cond are with respect to x).
  //   mf, uf, ip in  as cheby_2;  xmin, xmax in  interval
  //   cond   in   n conditions point by point: value, then derivatives of
  //               orders 1..ip(i)
  //   n      in   sum (ip(i) + 1) >= 2
  //   coef   out  n coefficients of the interpolant
  //   order  out  mf: the order in which the points entered the Newton form
  //   start  out  mf: position of each point's value in cond
  //   scaled, fval work n;  newton out  n Newton coefficients
  static void cheby_5(const int* mf, const double* xmin, const double* xmax, const double* uf,
                      const double* cond, const int* ip, const int* n, double* coef, int* order,
                      int* start, double* scaled, double* fval, double* newton);

  // cheby_8: residual conditions and convergence measures of a polynomial.
  //   mode    in   c_true: multiplier (n + 1 coefficients, every condition
  //                zero); c_false: interpolant (n coefficients, conditions yf)
  //   closing in   nonzero forces the ratios to be computed
  //   mf, uf, ip in  as cheby_2;  xmin, xmax in  interval;  n in  conditions
  //   yf      in   n conditions (interpolant mode)
  //   np      in   P = 1 + max ip(i)
  //   coef    in   the polynomial;  ncoef in  not read
  //   pass    in   pass number (0: always counts as improved)
  //   keptnorm in  P per-order residual norms of the kept polynomial
  //   norm    out  P per-order residual norms
  //   improved out 1 when some norm(d) < keptnorm(d) or pass = 0, else 0
  //   dwork   work n + 1
  //   res     out  n residual conditions
  //   ratio   out  largest per-order ratio (0 when not computed)
  //   scl     out  P per-order ratios residual / (8 eta bound sqrt(count));
  //                the per-order bounds when the ratios are not computed
  static void cheby_8(const int* mode, const int* closing, const int* mf, const double* xmin,
                      const double* xmax, const double* uf, const int* n, const double* yf,
                      const int* ip, const int* np, const double* coef, const int* ncoef,
                      const int* pass, const double* keptnorm, double* norm, int* improved,
                      double* dwork, double* res, double* ratio, double* scl);

  // cheby_9: refinement of one constraint polynomial by repeated correction.
  //   mode   in   c_true: the multiplier; c_false: the interpolant of yf
  //   mf, uf, ip, xmin, xmax, yf, np (P), n as cheby_8;  np1 in  n + 1
  //   extra  in   passes run after the first within the precision bound (5)
  //   maxpass in  last pass number (20: 21 passes)
  //   best   out  the refined polynomial (n, or n + 1 in multiplier mode)
  //   ncoef  in   not read
  //   rhs    work n;  keptratio out;  keptscl out P;  passes out
  //   acc    work n + 1;  scl work P;  scaled, newton work n;
  //   fval, fwork, dwork, corr work n + 1;  keptnorm, norm work P;
  //   order, start work mf (integers)
  //   status out  0 done; 1 pass limit reached; 2 a correction stopped
  //               shrinking (divergence). best holds the kept polynomial.
  static void cheby_9(const int* mode, const int* mf, const double* uf, const double* xmin,
                      const double* xmax, const double* yf, const int* ip, const int* np,
                      const int* n, const int* np1, const int* extra, const int* maxpass,
                      double* best, const int* ncoef, double* rhs, double* keptratio,
                      double* keptscl, int* passes, double* acc, double* scl, double* scaled,
                      double* newton, double* fval, double* fwork, double* dwork, double* corr,
                      double* keptnorm, double* norm, int* order, int* start, int* status);

  // cheby_10: both constraint polynomials: the interpolant p (degree n - 1,
  // meets every condition) and the multiplier q (degree n, vanishes at each
  // xf(i) to multiplicity ip(i) + 1).
  //   mf, xf, ip in  constraint abscissae and orders;  xmin, xmax in interval
  //   yf      in   n conditions as in calc_poly
  //   n, np1  in   sum (ip(i) + 1), n + 1
  //   extra, maxpass in  as cheby_9 (c5, c20)
  //   pcoef   out  n coefficients of p
  //   qcoef   out  n + 1 coefficients of q, when iwork(1) != 0 on entry
  //   work    work 8 np1 + 5 P + mf - 3;  lwork in  not read
  //   iwork   in/work 2 + 2 mf: iwork(1) nonzero asks for q; afterwards
  //                iwork(1), iwork(2) hold the pass counts of p and q
  //   liwork  in   not read
  //   status  out  0 ok; 1 p hit the pass limit; 2 p diverged; 3, 4 the same
  //                for q (p is then not written)
  static void cheby_10(const int* mf, const double* xmin, const double* xmax, const double* xf,
                       const double* yf, const int* ip, const int* n, const int* np1,
                       const int* extra, const int* maxpass, double* pcoef, double* qcoef,
                       double* work, const int* lwork, int* iwork, const int* liwork,
                       int* status);

  // cheby_12: weighted least-squares fits q(u) R(u) of every degree, in one
  // sweep over orthogonal polynomials that are multiples of q.
  //   mfirst, mlast in  points used;  mtot in  not read
  //   kplus1  in   coefficients of the highest fit (>= nq)
  //   nrows   in   leading row dimension of a
  //   rowstep in   row step between degrees (0: all degrees into row 1)
  //   nsets   in   data sets, 1..10
  //   x, w    in   abscissae and weights by point (0 drops a point)
  //   y       in   nsets x points ordinates
  //   xmin, xmax in  interval
  //   nq, qcoef in multiplier series, qcoef(nq) != 0 (nq = 1: plain fits)
  //   pts     work 2 x points;  rec work 2 x kplus1
  //   a       out  nsets x nrows x kplus1: a(l, (i-1) rowstep + 1, j),
  //                i = nq..kplus1, holds the degree i - 1 fit of set l,
  //                columns j > i zero
  //   s       out  nsets x kplus1: rms weighted residual of each fit with
  //                M - (i - nq + 1) degrees of freedom (M weighted points),
  //                0 when that is not positive
  //   cdiag   work kplus1;  z work nsets x points
  //   status  out  0 ok; 4 qcoef(nq) = 0, nothing written
  // A basis polynomial that vanishes at every weighted point (more degrees
  // than the points determine) contributes nothing: its coefficient is 0.
  static void cheby_12(const int* mfirst, const int* mlast, const int* mtot, const int* kplus1,
                       const int* nrows, const int* rowstep, const int* nsets, const double* x,
                       const double* y, const double* w, const double* xmin, const double* xmax,
                       const int* nq, const double* qcoef, double* pts, double* rec, double* a,
                       double* s, double* cdiag, double* z, int* status);

  // calc_poly: weighted least-squares Chebyshev fits of every degree from
  // n to kplus1 - 1 that keep prescribed values and x-derivatives at mf
  // abscissae, n = sum (ip(i) + 1) prescriptions.
  //   m       in   data points (>= 1, one nonzero weight at least)
  //   kplus1  in   highest degree wanted plus one (>= n + 1)
  //   nrows   in   leading dimension of a (>= kplus1)
  //   xmin, xmax in interval, xmin < xmax
  //   x, y, w in   m abscissae (in [xmin, xmax]), ordinates, weights
  //   mf      in   constraint abscissae (>= 1)
  //   xf      in   mf distinct abscissae in [xmin, xmax]
  //   yf      in   n prescriptions point by point: value, then d/dx, d2/dx2,
  //                ... up to order ip(i)
  //   lyf     in   not read
  //   ip      in   mf highest orders prescribed (>= 0)
  //   a       out  nrows x kplus1: row i (i = np1..kplus1) holds the fit of
  //                degree i - 1, columns i + 1..kplus1 zero; rows 1..n untouched
  //   s       out  kplus1: s(i) rms weighted residual of row i with
  //                M - (i - n) degrees of freedom, M weighted points (0 when
  //                not positive); s(1..n) untouched
  //   np1     out  n + 1
  //   wrk     work at least 2 np1 + max(8 np1 + 5 P + mf - 3, 4 m + 3 kplus1),
  //                P = 1 + max ip(i); on exit wrk(1..n) holds the interpolant
  //                p and wrk(np1+1..2 np1) the multiplier q
  //   lwrk    in   not read
  //   iwrk    work at least 2 + 2 mf integers;  liwrk in  not read
  //   ifail   out  0 success;
  //                1 arguments break the preconditions above (m, kplus1,
  //                  nrows, interval, abscissae outside it or xf repeated,
  //                  mf, ip, or no nonzero weight); nothing else is written;
  //                7 the constraint polynomials could not be formed (a, s
  //                  untouched), or the multiplier came out with a zero
  //                  leading coefficient (a, s then meaningless)
  // The workspace sizes cannot be checked: lwrk and liwrk are not read.
  static void calc_poly(const int* m, const int* kplus1, const int* nrows, const double* xmin,
                        const double* xmax, const double* x, const double* y, const double* w,
                        const int* mf, const double* xf, const double* yf, const int* lyf,
                        const int* ip, double* a, double* s, int* np1, double* wrk,
                        const int* lwrk, int* iwrk, const int* liwrk, int* ifail);

  // ---- Process-wide state ----------------------------------------------------

  // First entry of the registry; null at process start. Entries are never
  // removed; the first entry of a name shadows later ones. Readable; the
  // store finds entries through its own name map and notices entries that
  // other code puts in front, and a head field swapped from outside.
  static cheby_list* cheby_head;

  // 4 atan(1), set before any code of the package runs.
  static const double pi;

  // A process-wide recursive mutex that the store itself no longer takes.
  // It now guards only the database source's process-wide query state
  // (handle, row buffer, build style), which it serialises.
  static std::recursive_mutex& store_mutex();

 private:
  // find_node for a caller holding the store lock shared in held; releases
  // it around get_poly and the registry changes a lookup makes, and holds
  // it again on return.
  cheby_node* lookup(char* target, double time, cheby_error* err,
                     std::shared_lock<cheby_store_lock>& held);
  // Evaluates node at time into state (see eval); state untouched on failure.
  static cheby_error eval_node(const cheby_node* node, cheby_pos_vel pv, double time,
                               double* state);
  // Registers the list of a finished fit under target (see fit).
  static void register_fitted(const char* target, cheby_node* list);
  // Serialises fits: the fitting engine's work areas are process-wide.
  static std::mutex& fit_mutex();
  static cheby_error read_file(char* file_name, char* target, char* text, int* start,
                               int* end, cheby_node** list);
  static cheby_error write_file(char* file_name, char* target, char* text, int* start,
                                int* end, cheby_node** list);

  // Holds the store lock exclusively over an in-place edit of *list
  // (delete_poly): a list that several registry entries share is copied
  // first for the entry being edited; afterwards the list's index is
  // rebuilt and cached lookups are dropped.
  class list_edit {
   public:
    explicit list_edit(cheby_node** list);
    ~list_edit();
    list_edit(const list_edit&) = delete;
    list_edit& operator=(const list_edit&) = delete;

   private:
    cheby_node** list_;
  };
};

// True when name is non-null and at most CHEBY_TARGET_NAME_LEN characters.
bool cheby_name_fits(const char* name);

#endif  // CHEBY_POLYNOMIAL_MT_CHEBY_H_
