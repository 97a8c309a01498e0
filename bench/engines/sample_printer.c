/* Prints `lines` renderer progress lines, alternating standard output and error, then a
   result line. With no argument: one progress line and exit. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  long lines = argc > 1 ? atol(argv[1]) : 1;
  static char out_buf[1 << 16], err_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  setvbuf(stderr, err_buf, _IOFBF, sizeof err_buf);
  for (long i = 1; i <= lines; ++i) fprintf(i % 2 ? stdout : stderr, "Fra:1 | Sample %ld/%ld\n", i, lines);
  fflush(stderr);
  printf("KLRESULT out/none.png\n");
  return 0;
}
