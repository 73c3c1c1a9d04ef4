/* One client connection of the raw epoll peer: framing, replies and BLOB
 * streaming. Kept apart from the accept/event loop in epoll_server.c. */
#ifndef BENCH_EPOLL_CONN_H
#define BENCH_EPOLL_CONN_H

#include <stddef.h>

#define READ_CHUNK 65536

struct conn;

/* A connection record for an accepted non-blocking fd, or NULL when out of memory. */
struct conn* conn_new(int ep, int fd);

/* Closes fd and frees c; c may be NULL when only the fd exists. */
void conn_close(struct conn* c, int fd);

/* Reads once (level-triggered wakes us again if more is queued) and handles
 * what arrived. scratch is the loop's shared read buffer. Returns 0 when the
 * connection was closed and c must no longer be touched. */
int conn_on_readable(struct conn* c, char* scratch, size_t cap);

/* Writes pending output and moves the connection on (resume after a BLOB,
 * summary after EOF). Returns 0 when the connection was closed. */
int conn_progress(struct conn* c);

#endif
