/* Preloaded into the application by the soak benchmark: once a second it appends the process's
 * heap in use (mallinfo2) to a file, so the benchmark reads the same figure the shell's memory
 * test checks without the application knowing. It is active only in the process it is meant for
 * and takes itself out of the environment there, so WebKit's processes do not inherit it. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char probe_path[4096];

static void* probe(void* unused) {
  (void)unused;
  for (;;) {
    FILE* f = fopen(probe_path, "a");
    if (f) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      struct mallinfo2 mi = mallinfo2();
      fprintf(f, "%lld.%03ld %zu %zu\n", (long long)now.tv_sec, now.tv_nsec / 1000000, mi.uordblks,
              mi.arena + mi.hblkhd);
      fclose(f);
    }
    sleep(1);
  }
  return NULL;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* exe = getenv("TALLYMERE_HEAP_PROBE_EXE");
  const char* out = getenv("TALLYMERE_HEAP_PROBE_FILE");
  if (!exe || !out || strcmp(program_invocation_short_name, exe) != 0) return;
  snprintf(probe_path, sizeof probe_path, "%s", out);
  unsetenv("LD_PRELOAD");
  unsetenv("TALLYMERE_HEAP_PROBE_EXE");
  unsetenv("TALLYMERE_HEAP_PROBE_FILE");
  pthread_t t;
  if (pthread_create(&t, NULL, probe, NULL) == 0) pthread_detach(t);
}
