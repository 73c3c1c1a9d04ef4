/* Raw level-triggered epoll server for the line benchmark: the practical
 * ceiling the library is compared against. Speed comes from framing straight
 * out of one shared 64 KiB read buffer (only a partial tail is copied into the
 * connection), batching every reply of a read into one send(), and streaming
 * BLOB bodies from a static buffer of 'x' without copying. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "epoll_conn.h"
#include "peer_opts.h"

#define MAX_EVENTS 512

static char g_scratch[READ_CHUNK];
static int g_listen_tag, g_signal_tag; /* addresses tell these fds apart from connections */

static int epoll_add(int ep, int fd, uint32_t events, void* ptr) {
  struct epoll_event ev = {.events = events, .data.ptr = ptr};
  return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static int listen_on(const char* host, int port) {
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("bind/listen");
    return -1;
  }
  return fd;
}

static int bound_port(int fd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(fd, (struct sockaddr*)&sa, &len);
  return ntohs(sa.sin_port);
}

/* Drains the accept queue: level-triggered would wake us again anyway, but a
 * burst of connects (the idle workload) is cheaper to take in one go. */
static void accept_all(int ep, int lfd) {
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR) perror("accept4");
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = conn_new(ep, fd);
    if (c == NULL || epoll_add(ep, fd, EPOLLIN, c) != 0) conn_close(c, fd);
  }
}

static int signal_fd(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, NULL);
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

static void dispatch(struct epoll_event* ev) {
  struct conn* c = ev->data.ptr;
  if (ev->events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    if (!conn_on_readable(c, g_scratch, sizeof g_scratch)) return; /* closed */
  }
  if (ev->events & EPOLLOUT) conn_progress(c);
}

static void run(int ep, int lfd) {
  struct epoll_event events[MAX_EVENTS];
  for (;;) {
    int n = epoll_wait(ep, events, MAX_EVENTS, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; i++) {
      void* p = events[i].data.ptr;
      if (p == &g_signal_tag) return;
      if (p == &g_listen_tag)
        accept_all(ep, lfd);
      else
        dispatch(&events[i]);
    }
  }
}

int main(int argc, char** argv) {
  struct peer_opts o;
  if (peer_parse_opts(argc, argv, &o) != 0) return 2;
  peer_raise_nofile();
  int sfd = signal_fd();
  int lfd = listen_on(o.host, o.port);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || lfd < 0 || ep < 0) return 1;
  epoll_add(ep, lfd, EPOLLIN, &g_listen_tag);
  epoll_add(ep, sfd, EPOLLIN, &g_signal_tag);
  peer_announce(o.host, bound_port(lfd));
  run(ep, lfd);
  close(lfd);
  close(ep);
  return 0;
}
