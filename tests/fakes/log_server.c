/* log_server: a record server in C as a first attempt often is, built as a student builds one
 * (cc -O2 -g): one thread and one poll() over both listeners and both connections, every stored
 * name in a table, and one line written to server.log for every record, unbuffered, by
 * log_line(): a write(2) a record, the cost that should lead what loadrun says of it.
 *
 *   log_server [quiet]
 *
 *   quiet  logs nothing: the same server without its log, which keeps up
 *
 * It makes server_put_socket and server_get_socket in its working directory, ends once a
 * connection on each has closed, and prints what it holds and found.
 * Exit status: 0 once both connections closed, 2 for a usage or set-up error. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { KEY_WIDTH = 8, NAME_WIDTH = 15, STORE_BYTES = 33, LOOKUP_BYTES = 24, FIRST_KEY = 100 };
enum { KEYS = 20000000, CHUNK = 65536 };

static char (*names)[NAME_WIDTH];
static unsigned char *has;
static long stored, matched, missing;
static int log_fd = -1;

static long key_of(const char *field) {
    long key = 0;
    for (int i = 0; i < KEY_WIDTH; ++i) {
        const char c = field[i];
        if (c >= '0' && c <= '9') key = key * 16 + (c - '0');
        else if (c >= 'A' && c <= 'F') key = key * 16 + (c - 'A' + 10);
        else return -1;
    }
    key -= FIRST_KEY;
    return key >= 0 && key < KEYS ? key : -1;
}

/* One line a record, straight to the file: nothing buffers it. */
static __attribute__((noinline)) void log_line(const char *what, const char *record) {
    if (log_fd < 0) return;
    char line[32];
    const int n = snprintf(line, sizeof line, "%s %.8s\n", what, record);
    if (write(log_fd, line, (size_t)n) < 0) exit(2);
}

static int listen_on(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    unlink(path);
    if (bind(fd, (const struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A connection's bytes not yet a whole record stay in its buffer for the next read. */
struct conn {
    int fd;
    size_t size, held;
    char buffer[CHUNK + STORE_BYTES];
};

static struct conn put_conn = {.fd = -1, .size = STORE_BYTES}, get_conn = {.fd = -1, .size = LOOKUP_BYTES};

/* Reads what is there; 0 once the peer closed. */
static int drain(struct conn *c) {
    const ssize_t n = read(c->fd, c->buffer + c->held, CHUNK);
    if (n <= 0) return 0;
    c->held += (size_t)n;
    return 1;
}

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "quiet") != 0)) {
        fprintf(stderr, "usage: log_server [quiet]\n");
        return 2;
    }
    names = calloc(KEYS, NAME_WIDTH);
    has = calloc(KEYS, 1);
    if (names == NULL || has == NULL) return 2;
    if (argc == 1) {
        log_fd = open("server.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            perror("log_server: server.log");
            return 2;
        }
    }
    const int put = listen_on("server_put_socket"), get = listen_on("server_get_socket");
    if (put < 0 || get < 0) {
        perror("log_server: listen");
        return 2;
    }
    int closed = 0;
    while (closed < 2) {
        struct pollfd watched[2] = {
            {.fd = put_conn.fd >= 0 ? put_conn.fd : put, .events = POLLIN},
            {.fd = get_conn.fd >= 0 ? get_conn.fd : get, .events = POLLIN},
        };
        if (put_conn.fd == -2) watched[0].fd = -1;
        if (get_conn.fd == -2) watched[1].fd = -1;
        if (poll(watched, 2, -1) < 0) continue;
        struct conn *conns[2] = {&put_conn, &get_conn};
        const int listeners[2] = {put, get};
        for (int i = 0; i < 2; ++i) {
            struct conn *c = conns[i];
            if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (c->fd == -1) {
                c->fd = accept4(listeners[i], NULL, NULL, SOCK_CLOEXEC);
                continue;
            }
            if (!drain(c)) {
                close(c->fd);
                c->fd = -2;
                ++closed;
                continue;
            }
            size_t at = 0;
            for (; at + c->size <= c->held; at += c->size) {
                const char *record = c->buffer + at;
                const long key = key_of(record);
                if (c == &put_conn) {
                    log_line("store", record);
                    if (key >= 0) {
                        memcpy(names[key], record + KEY_WIDTH + 1, NAME_WIDTH);
                        if (!has[key]) {
                            has[key] = 1;
                            ++stored;
                        }
                    }
                } else {
                    log_line("lookup", record);
                    if (key >= 0 && has[key] && memcmp(names[key], record + KEY_WIDTH + 1, NAME_WIDTH) == 0)
                        ++matched;
                    else
                        ++missing;
                }
            }
            memmove(c->buffer, c->buffer + at, c->held - at);
            c->held -= at;
        }
    }
    unlink("server_put_socket");
    unlink("server_get_socket");
    printf("stored %ld, lookups %ld matched, %ld not\n", stored, matched, missing);
    return 0;
}
