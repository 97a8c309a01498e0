// The machine's floor for a call between two processes: a blocking pipe ping-pong of one
// byte between this process and a child of its own. Prints round trips a second, the
// best of three runs of `n` (default 200,000).
//
//     floor [n [cpu-of-this-process cpu-of-the-child]]
//
// With the two CPUs given, each process is held to its CPU (the same number for both puts
// them on one CPU): a wake-up across CPUs costs several times one on the same CPU on some
// machines, so a floor is only worth comparing with a run whose two sides sat alike.
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int hold_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set);
}

int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 200000;
  int pinned = argc > 3;
  int there[2], back[2];
  if (pipe(there) || pipe(back)) return 1;
  pid_t child = fork();
  if (child == 0) {
    if (pinned && hold_to(atoi(argv[3]))) _exit(1);
    // Its own copies of the parent's ends would keep its reads from ever seeing the end.
    close(there[1]);
    close(back[0]);
    char c;
    while (read(there[0], &c, 1) == 1)
      if (write(back[1], &c, 1) != 1) break;
    _exit(0);
  }
  close(there[0]);
  close(back[1]);
  if (pinned && hold_to(atoi(argv[2]))) return 1;
  double best = 0;
  for (int run = 0; run < 3; run++) {
    double t0 = seconds();
    char c = 1;
    for (long i = 0; i < n; i++)
      if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return 1;
    double rate = n / (seconds() - t0);
    if (rate > best) best = rate;
  }
  close(there[1]);
  waitpid(child, NULL, 0);
  printf("%.0f\n", best);
  return 0;
}
