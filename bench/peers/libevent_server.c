/* libevent 2.1 peer for the line benchmark, written the way the library is
 * meant to be used: a bufferevent per client, evbuffer_readln() framing, a
 * write low watermark to refill BLOB bodies, the event callback for EOF. */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "peer_opts.h"

#define CHUNK (64 * 1024)
/* libevent moves at most 16 KiB per callback by default; a tuned deployment
 * raises that, and the comparison should be against a tuned peer. */
#define MAX_SINGLE_IO (256 * 1024)
/* A line longer than this without CRLF is a broken client: it is dropped. */
#define MAX_LINE (1024 * 1024)
/* Input held back behind a BLOB body stops reading here, until it drains. */
#define IN_HIGH (4 * 1024 * 1024)

struct client {
  uint64_t lines, bytes, blob_left;
  int blob_active, eof, closing;
};

static char g_xs[CHUNK];

static void free_client(struct bufferevent* bev, struct client* c) {
  bufferevent_free(bev);
  free(c);
}

static void handle_line(struct client* c, struct evbuffer* out, const char* s, size_t len) {
  unsigned long long n;
  if (len == 4 && memcmp(s, "PING", 4) == 0) {
    evbuffer_add(out, "+PONG\r\n", 7);
  } else if (len > 0 && s[0] == '*') {
    evbuffer_add(out, "-ERR\r\n", 6);
  } else if (len > 5 && memcmp(s, "BLOB ", 5) == 0 && peer_parse_u64(s + 5, len - 5, &n) == 0) {
    c->blob_active = 1;
    c->blob_left = n;
  } else {
    c->lines++;
    c->bytes += len;
  }
}

/* Sends the summary and arranges for the write callback to fire only once
 * the output is fully drained, which is when we may close. */
static void finish(struct bufferevent* bev, struct client* c) {
  evbuffer_add_printf(bufferevent_get_output(bev), "%llu %llu\r\n", (unsigned long long)c->lines,
                      (unsigned long long)c->bytes);
  c->closing = 1;
  bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
}

/* Frames lines until input runs dry or a BLOB starts; lines after a BLOB
 * stay in the input buffer until its body has been queued. */
static void process_input(struct bufferevent* bev, struct client* c) {
  struct evbuffer* in = bufferevent_get_input(bev);
  struct evbuffer* out = bufferevent_get_output(bev);
  while (!c->blob_active) {
    size_t len;
    char* line = evbuffer_readln(in, &len, EVBUFFER_EOL_CRLF_STRICT);
    if (line == NULL) break;
    handle_line(c, out, line, len);
    free(line);
  }
  if (!c->blob_active && c->eof && !c->closing) finish(bev, c);
}

/* Tops the output up with BLOB body; called from the write callback, which
 * the low watermark fires whenever the output runs low. */
static void refill_blob(struct bufferevent* bev, struct client* c) {
  struct evbuffer* out = bufferevent_get_output(bev);
  while (c->blob_left > 0 && evbuffer_get_length(out) < 2 * CHUNK) {
    size_t n = c->blob_left < CHUNK ? (size_t)c->blob_left : CHUNK;
    evbuffer_add(out, g_xs, n);
    c->blob_left -= n;
  }
  if (c->blob_left == 0) {
    evbuffer_add(out, "\r\n", 2);
    c->blob_active = 0;
    process_input(bev, c);
  }
}

static void read_cb(struct bufferevent* bev, void* arg) {
  struct client* c = arg;
  int was_blob = c->blob_active;
  process_input(bev, c);
  if (!was_blob && c->blob_active) refill_blob(bev, c);
  /* Framing took every complete line, so what is left is one unfinished line. */
  if (!c->blob_active && evbuffer_get_length(bufferevent_get_input(bev)) > MAX_LINE)
    free_client(bev, c);
}

static void write_cb(struct bufferevent* bev, void* arg) {
  struct client* c = arg;
  if (c->blob_active) {
    refill_blob(bev, c);
  } else if (c->closing) {
    free_client(bev, c); /* watermark 0: everything, summary included, is sent */
  }
}

static void event_cb(struct bufferevent* bev, short what, void* arg) {
  struct client* c = arg;
  if (what & BEV_EVENT_ERROR) {
    free_client(bev, c);
  } else if (what & BEV_EVENT_EOF) {
    c->eof = 1;
    process_input(bev, c);
  }
}

static void accept_cb(struct evconnlistener* l, evutil_socket_t fd, struct sockaddr* sa, int len,
                      void* arg) {
  (void)l;
  (void)sa;
  (void)len;
  struct event_base* base = arg;
  struct client* c = calloc(1, sizeof *c);
  struct bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (c == NULL || bev == NULL) {
    free(c);
    if (bev) bufferevent_free(bev);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bufferevent_set_max_single_read(bev, MAX_SINGLE_IO);
  bufferevent_set_max_single_write(bev, MAX_SINGLE_IO);
  bufferevent_setcb(bev, read_cb, write_cb, event_cb, c);
  bufferevent_setwatermark(bev, EV_WRITE, CHUNK, 0);
  bufferevent_setwatermark(bev, EV_READ, 0, IN_HIGH);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

static void signal_cb(evutil_socket_t sig, short what, void* arg) {
  (void)sig;
  (void)what;
  event_base_loopbreak(arg);
}

static struct evconnlistener* listen_on(struct event_base* base, const struct peer_opts* o) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)o->port);
  if (inet_pton(AF_INET, o->host, &sa.sin_addr) != 1) return NULL;
  return evconnlistener_new_bind(base, accept_cb, base, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE,
                                 SOMAXCONN, (struct sockaddr*)&sa, sizeof sa);
}

static int bound_port(struct evconnlistener* l) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(evconnlistener_get_fd(l), (struct sockaddr*)&sa, &len);
  return ntohs(sa.sin_port);
}

int main(int argc, char** argv) {
  struct peer_opts o;
  if (peer_parse_opts(argc, argv, &o) != 0) return 2;
  peer_raise_nofile();
  memset(g_xs, 'x', sizeof g_xs);
  struct event_base* base = event_base_new();
  struct evconnlistener* l = base ? listen_on(base, &o) : NULL;
  if (l == NULL) {
    perror("listen");
    return 1;
  }
  struct event* sigint = evsignal_new(base, SIGINT, signal_cb, base);
  struct event* sigterm = evsignal_new(base, SIGTERM, signal_cb, base);
  event_add(sigint, NULL);
  event_add(sigterm, NULL);
  peer_announce(o.host, bound_port(l));
  event_base_dispatch(base);
  event_free(sigint);
  event_free(sigterm);
  evconnlistener_free(l);
  event_base_free(base);
  return 0;
}
