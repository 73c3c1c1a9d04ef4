/*
 * Start-up helpers and a digit parser that keep no state between calls: option parsing fills the
 * caller's struct and reports failure through its return value, while failing to raise the
 * descriptor limit never stops start-up.
 */
#include "peer_opts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static int usage(const char* prog) {
  fprintf(stderr, "usage: %s [--host ADDR] [--port N] [--workers N]\n", prog);
  return -1;
}

/* Parses a non-negative int flag value; -1 on garbage. */
static int parse_int(const char* s) {
  char* end = NULL;
  long v = strtol(s, &end, 10);
  /* An empty string leaves end at s and "80x" leaves it at the x; the upper bound, 1048560, keeps
     the cast to int lossless. */
  if (end == s || *end != '\0' || v < 0 || v > 65535 * 16) return -1;
  return (int)v;
}

int peer_parse_opts(int argc, char** argv, struct peer_opts* o) {
  o->host = "127.0.0.1";
  o->port = 0;
  o->workers = 1;
  for (int i = 1; i < argc; i++) {
    const char* flag = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* val = argv[++i];
    if (strcmp(flag, "--host") == 0) {
      o->host = val;
    } else if (strcmp(flag, "--port") == 0) {
      o->port = parse_int(val);
      if (o->port < 0 || o->port > 65535) return usage(argv[0]);
    } else if (strcmp(flag, "--workers") == 0) {
      o->workers = parse_int(val);
      if (o->workers < 1) return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  if (o->workers != 1) fprintf(stderr, "%s: single-threaded peer, --workers ignored\n", argv[0]);
  return 0;
}

void peer_raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) perror("setrlimit(RLIMIT_NOFILE)");
}

void peer_announce(const char* host, int port) {
  printf("listening on %s:%d\n", host, port);
  /* A piped stdout is normally fully buffered, so without this the line could stay unseen while
     the server runs. */
  fflush(stdout);
}

int peer_parse_u64(const char* s, unsigned long len, unsigned long long* out) {
  unsigned long long v = 0;
  if (len == 0 || len > 19) return -1; /* 19 digits always fit in 64 bits */
  for (unsigned long i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    /* "407" builds 4, 40, 407; *out is written only after every digit passes, so a failure leaves
       it untouched. */
    v = v * 10 + (unsigned long long)(s[i] - '0');
  }
  *out = v;
  return 0;
}
