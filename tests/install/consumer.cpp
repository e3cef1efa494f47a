// Writes a node list to a polynomial file, reads and registers it, and
// evaluates it, through the installed headers and libraries only.
#include <cmath>
#include <cstdio>
#include <string>

#include "pio/pio_pkg.h"
#include "polynomial/mt_cheby.h"
#include "time/time_pkg.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string path = argv[1];
  cheby_node* node = new cheby_node();
  node->start_time = 0;
  node->end_time = 60;
  node->degree = 1;
  node->coef[0][0] = 2.0;
  node->coef[0][1] = 1.0;
  node->coef[2][0] = -0.5;
  node->coef[2][1] = 0.25;
  mt_cheby store;
  char target[16] = "X", text[180] = "T";
  int start = 0, end = 60;
  if (store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &node) != CHEBY_OK) return 3;
  store.free(&node);
  if (store.file(CHEBY_READ, &path[0], target, text, &start, &end) != CHEBY_OK) return 4;
  double state[6];
  if (store.eval(target, CHEBY_POS_VEL, 60.0, state) != CHEBY_OK) return 5;
  std::printf("%g %g %g %g\n", state[0], state[1], state[2], state[3]);
  return state[0] == 2.0 && state[2] == 0.0 && std::fabs(state[3] - 1.0 / 30.0) < 1e-15 ? 0 : 6;
}
