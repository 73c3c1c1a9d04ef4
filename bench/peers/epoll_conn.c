#define _GNU_SOURCE
#include "epoll_conn.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_opts.h"

#define BLOB_CHUNK (256 * 1024)    /* bigger than a loopback send buffer drains per wake-up */
#define MAX_LINE (1024 * 1024)     /* a client that never ends its line is dropped, not buffered */
#define OUT_HIGH (4 * 1024 * 1024) /* stop reading while a client does not read its replies */

enum { FLUSH_ERR, FLUSH_WAIT, FLUSH_DONE };

struct conn {
  int fd, ep;
  uint32_t mask; /* events currently registered, to skip redundant epoll_ctl calls */
  int eof, blob_active, summary_queued;
  uint64_t lines, bytes, blob_left;
  char* in; /* only unparsed bytes live here; complete reads are framed in place */
  size_t in_len, in_cap;
  char* out;
  size_t out_len, out_off, out_cap;
};

static char g_xs[BLOB_CHUNK];

struct conn* conn_new(int ep, int fd) {
  if (g_xs[0] != 'x') memset(g_xs, 'x', sizeof g_xs);
  struct conn* c = calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->fd = fd;
  c->ep = ep;
  c->mask = EPOLLIN;
  return c;
}

void conn_close(struct conn* c, int fd) {
  if (c == NULL) {
    close(fd);
    return;
  }
  close(c->fd); /* also drops it from the epoll set */
  free(c->in);
  free(c->out);
  free(c);
}

/* Grows buf to hold need bytes; aborts on OOM because a benchmark peer has
 * nothing sensible to fall back to. */
static void reserve(char** buf, size_t* cap, size_t need) {
  if (need <= *cap) return;
  size_t n = *cap ? *cap : 1024;
  while (n < need) n *= 2;
  *buf = realloc(*buf, n);
  if (*buf == NULL) abort();
  *cap = n;
}

static void out_append(struct conn* c, const char* s, size_t n) {
  reserve(&c->out, &c->out_cap, c->out_len + n);
  memcpy(c->out + c->out_len, s, n);
  c->out_len += n;
}

static void handle_line(struct conn* c, const char* s, size_t len) {
  unsigned long long n;
  if (len == 4 && memcmp(s, "PING", 4) == 0) {
    out_append(c, "+PONG\r\n", 7);
  } else if (len > 0 && s[0] == '*') {
    out_append(c, "-ERR\r\n", 6);
  } else if (len > 5 && memcmp(s, "BLOB ", 5) == 0 && peer_parse_u64(s + 5, len - 5, &n) == 0) {
    c->blob_active = 1;
    c->blob_left = n;
  } else {
    c->lines++;
    c->bytes += len;
  }
}

/* Handles every complete CRLF line in p[0..n) and returns the bytes used.
 * Stops after a BLOB so later replies queue behind its body. A lone LF is
 * part of the line, as with strict CRLF framing elsewhere. */
static size_t scan_lines(struct conn* c, const char* p, size_t n) {
  size_t start = 0, from = 0;
  while (!c->blob_active && from < n) {
    const char* lf = memchr(p + from, '\n', n - from);
    if (lf == NULL) break;
    size_t i = (size_t)(lf - p);
    from = i + 1;
    if (i > start && p[i - 1] == '\r') {
      handle_line(c, p + start, i - 1 - start);
      start = from;
    }
  }
  return start;
}

static void stash(struct conn* c, const char* p, size_t n) {
  reserve(&c->in, &c->in_cap, c->in_len + n);
  memcpy(c->in + c->in_len, p, n);
  c->in_len += n;
}

/* Frames what is stashed; returns 1 if any line was consumed. */
static int parse_stash(struct conn* c) {
  size_t used = scan_lines(c, c->in, c->in_len);
  if (used == 0) return 0;
  c->in_len -= used;
  memmove(c->in, c->in + used, c->in_len);
  return 1;
}

/* One send; a short write means the socket buffer is full, so we return
 * instead of paying for a second call that would only say EAGAIN. */
static int send_some(struct conn* c, const char* p, size_t want, size_t* sent) {
  ssize_t w = send(c->fd, p, want, MSG_NOSIGNAL);
  if (w < 0) return (errno == EAGAIN || errno == EINTR) ? FLUSH_WAIT : FLUSH_ERR;
  *sent = (size_t)w;
  return (size_t)w < want ? FLUSH_WAIT : FLUSH_DONE;
}

static void out_drained(struct conn* c) {
  c->out_off = c->out_len = 0;
  if (c->out_cap > 4 * READ_CHUNK) { /* a burst of replies should not pin memory */
    free(c->out);
    c->out = NULL;
    c->out_cap = 0;
  }
}

static int flush(struct conn* c) {
  for (;;) {
    size_t sent = 0;
    int r;
    if (c->out_off < c->out_len) {
      r = send_some(c, c->out + c->out_off, c->out_len - c->out_off, &sent);
      c->out_off += sent;
      if (r != FLUSH_DONE) return r;
      out_drained(c);
    } else if (!c->blob_active) {
      return FLUSH_DONE;
    } else if (c->blob_left == 0) {
      c->blob_active = 0;
      out_append(c, "\r\n", 2);
    } else {
      size_t want = c->blob_left < BLOB_CHUNK ? (size_t)c->blob_left : BLOB_CHUNK;
      r = send_some(c, g_xs, want, &sent);
      c->blob_left -= sent;
      if (r != FLUSH_DONE) return r;
    }
  }
}

static int update_interest(struct conn* c) {
  uint32_t m = 0;
  size_t pending = c->out_len - c->out_off;
  if (!c->eof && !c->blob_active && pending < OUT_HIGH) m |= EPOLLIN;
  if (pending > 0 || c->blob_active) m |= EPOLLOUT;
  if (m != c->mask) {
    struct epoll_event ev = {.events = m, .data.ptr = c};
    epoll_ctl(c->ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->mask = m;
  }
  return 1;
}

static void queue_summary(struct conn* c) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%llu %llu\r\n", (unsigned long long)c->lines,
                   (unsigned long long)c->bytes);
  out_append(c, buf, (size_t)n);
  c->summary_queued = 1;
}

int conn_progress(struct conn* c) {
  for (;;) {
    int r = flush(c);
    if (r == FLUSH_ERR) break;
    if (r == FLUSH_WAIT) return update_interest(c);
    if (c->in_len > 0 && parse_stash(c)) continue;
    if (c->summary_queued) break; /* summary sent: done with this client */
    if (!c->eof) return update_interest(c);
    queue_summary(c);
  }
  conn_close(c, -1);
  return 0;
}

/* Reads into the shared scratch buffer when nothing is stashed, so the
 * common case frames lines without copying them. */
static ssize_t read_and_frame(struct conn* c, char* scratch, size_t cap) {
  if (c->in_len > 0) {
    reserve(&c->in, &c->in_cap, c->in_len + READ_CHUNK);
    ssize_t n = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
    if (n > 0) {
      c->in_len += (size_t)n;
      if (!c->blob_active) parse_stash(c);
    }
    return n;
  }
  ssize_t n = recv(c->fd, scratch, cap, 0);
  if (n > 0) {
    size_t used = scan_lines(c, scratch, (size_t)n);
    if (used < (size_t)n) stash(c, scratch + used, (size_t)n - used);
  }
  return n;
}

int conn_on_readable(struct conn* c, char* scratch, size_t cap) {
  if (!c->eof) {
    ssize_t n = read_and_frame(c, scratch, cap);
    if (n == 0) c->eof = 1;
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || c->in_len > MAX_LINE) {
      conn_close(c, -1);
      return 0;
    }
  }
  return conn_progress(c);
}
