/* Command-line options and start-up chores shared by the C/C++ peer servers,
 * so every peer accepts the same flags and announces itself the same way. */
#ifndef BENCH_PEER_OPTS_H
#define BENCH_PEER_OPTS_H

#ifdef __cplusplus
extern "C" {
#endif

struct peer_opts {
  const char* host; /* address to bind, default 127.0.0.1 */
  int port;         /* 0 = ephemeral */
  int workers;      /* accepted for a uniform command line; peers are single-threaded */
};

/* Fills *o from argv; prints usage and returns -1 on a bad or unknown flag. */
int peer_parse_opts(int argc, char** argv, struct peer_opts* o);

/* Lifts the soft RLIMIT_NOFILE to the hard limit: the idle workload holds
 * ten thousand connections open, far above the usual soft limit of 1024. */
void peer_raise_nofile(void);

/* Prints the single "listening on HOST:PORT" line the runner waits for. */
void peer_announce(const char* host, int port);

/* The ASCII decimal in s[0..len) as an unsigned value; -1 unless it is all digits
 * and fits. Shared so every peer accepts exactly the same "BLOB n" lines. */
int peer_parse_u64(const char* s, unsigned long len, unsigned long long* out);

#ifdef __cplusplus
}
#endif

#endif
