/* nap_server: a record server in C, built as a student builds one (cc -O2 -g, no frame
 * pointers), slow in one named function on its reading path, for what loadrun's --profile finds.
 * It makes server_put_socket and server_get_socket in its working directory; a thread per socket
 * accepts one connection and reads it to its end in chunks, and after each chunk calls the slow
 * function that --how names; the main thread joins them and exits once both have closed.
 *
 *   nap_server sleep|burn|lock|locks [MS] [CHUNK]
 *
 *   sleep  nap_between_reads() sleeps MS milliseconds in usleep (default 2)
 *   burn   checksum_chunk() burns MS milliseconds of the thread's CPU time (default 4)
 *   lock   record_under_lock() waits under a mutex for the next round of a bookkeeping thread,
 *          which holds the mutex MS milliseconds at a time while it burns CPU in tidy_ledger()
 *          (default 4): one chunk a round for each reader
 *   locks  two locks held by two functions of two threads: the store reader waits in
 *          record_under_table() for update_table(), which holds the table's lock MS milliseconds a
 *          round, the lookup reader in record_under_index() for refresh_index(), which holds the
 *          index's lock MS/2 a round and so unlocks twice as often (default 4)
 *
 * Exit status: 0 once both connections closed, 2 for a usage or set-up error. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum mode { SLEEP, BURN, LOCK, LOCKS };

static enum mode how = SLEEP;
static int ms = -1;
static size_t chunk = 16384;
static pthread_mutex_t ledger = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t tidied = PTHREAD_COND_INITIALIZER;
static unsigned long rounds; /* of the bookkeeper's, under ledger */
static atomic_int readers_left = 2;
/* -how locks: a lock, its holder's round and how long the holder keeps it. */
struct guarded {
    pthread_mutex_t lock;
    pthread_cond_t turned;
    unsigned long rounds;
    int hold_ms;
};
static struct guarded table = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
static struct guarded index_ = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
static volatile unsigned long sink;
static atomic_long naps, sums; /* after the slow call, so that it is no tail call */

static double thread_cpu_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* The same work in every run, whatever the machine's load: CPU time of this thread. */
static __attribute__((noinline)) void burn_ms(int n) {
    const double until = thread_cpu_ms() + n;
    while (thread_cpu_ms() < until)
        for (int i = 0; i < 1000; ++i) sink = sink * 2654435761U + 1;
}

static __attribute__((noinline)) void nap_between_reads(void) {
    usleep((useconds_t)ms * 1000);
    atomic_fetch_add(&naps, 1);
}

static __attribute__((noinline)) void checksum_chunk(const char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) sink += (unsigned char)data[i];
    burn_ms(ms);
    atomic_fetch_add(&sums, 1);
}

/* Every chunk waits for the next round of the bookkeeper's, under the ledger's lock: however
 * many processors there are, a reader gets one chunk in per round. */
static __attribute__((noinline)) void record_under_lock(const char *data, size_t n) {
    pthread_mutex_lock(&ledger);
    const unsigned long seen = rounds;
    while (rounds == seen) pthread_cond_wait(&tidied, &ledger);
    for (size_t i = 0; i < n; i += 64) sink += (unsigned char)data[i];
    pthread_mutex_unlock(&ledger);
}

static __attribute__((noinline)) void tidy_ledger(void) {
    pthread_mutex_lock(&ledger);
    burn_ms(ms);
    ++rounds;
    pthread_cond_broadcast(&tidied);
    pthread_mutex_unlock(&ledger);
}

/* A chunk waits for the next round of its lock's holder, as record_under_lock() does. */
static void wait_round(struct guarded *g, const char *data, size_t n) {
    pthread_mutex_lock(&g->lock);
    const unsigned long seen = g->rounds;
    while (g->rounds == seen) pthread_cond_wait(&g->turned, &g->lock);
    for (size_t i = 0; i < n; i += 64) sink += (unsigned char)data[i];
    pthread_mutex_unlock(&g->lock);
}

static __attribute__((noinline)) void record_under_table(const char *data, size_t n) {
    wait_round(&table, data, n);
    atomic_fetch_add(&sums, 1);
}

static __attribute__((noinline)) void record_under_index(const char *data, size_t n) {
    wait_round(&index_, data, n);
    atomic_fetch_add(&sums, 1);
}

static __attribute__((noinline)) void update_table(void) {
    pthread_mutex_lock(&table.lock);
    burn_ms(table.hold_ms);
    ++table.rounds;
    pthread_cond_broadcast(&table.turned);
    pthread_mutex_unlock(&table.lock);
}

static __attribute__((noinline)) void refresh_index(void) {
    pthread_mutex_lock(&index_.lock);
    burn_ms(index_.hold_ms);
    ++index_.rounds;
    pthread_cond_broadcast(&index_.turned);
    pthread_mutex_unlock(&index_.lock);
}

/* Each holder in a thread of its own, with the pause the bookkeeper makes between rounds. */
static void *table_keeper(void *unused) {
    (void)unused;
    while (atomic_load(&readers_left) > 0) {
        update_table();
        usleep(200);
    }
    return NULL;
}

static void *index_keeper(void *unused) {
    (void)unused;
    while (atomic_load(&readers_left) > 0) {
        refresh_index();
        usleep(200);
    }
    return NULL;
}

static void *bookkeeper(void *unused) {
    (void)unused;
    while (atomic_load(&readers_left) > 0) {
        tidy_ledger();
        /* A woken reader must take the lock back before the next turn does: a yield lets it in
         * only on a busy machine, where it waits on this processor; on an idle one this thread
         * would take the lock again first, turn after turn, and starve the readers. */
        usleep(200);
    }
    return NULL;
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

static __attribute__((noinline)) void serve(int listener, int store) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) return;
    char *buffer = malloc(chunk);
    if (buffer == NULL) exit(2);
    for (;;) {
        const ssize_t n = read(fd, buffer, chunk);
        if (n <= 0) break;
        switch (how) {
            case SLEEP: nap_between_reads(); break;
            case BURN: checksum_chunk(buffer, (size_t)n); break;
            case LOCK: record_under_lock(buffer, (size_t)n); break;
            case LOCKS:
                if (store)
                    record_under_table(buffer, (size_t)n);
                else
                    record_under_index(buffer, (size_t)n);
                break;
        }
    }
    free(buffer);
    close(fd);
}

static int put_listener = -1;

static void *reader(void *listener) {
    serve((int)(long)listener, (int)(long)listener == put_listener);
    atomic_fetch_sub(&readers_left, 1);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: nap_server sleep|burn|lock|locks [MS] [CHUNK]\n");
        return 2;
    }
    if (strcmp(argv[1], "sleep") == 0) how = SLEEP;
    else if (strcmp(argv[1], "burn") == 0) how = BURN;
    else if (strcmp(argv[1], "lock") == 0) how = LOCK;
    else if (strcmp(argv[1], "locks") == 0) how = LOCKS;
    else {
        fprintf(stderr, "nap_server: unknown mode %s\n", argv[1]);
        return 2;
    }
    ms = argc > 2 ? atoi(argv[2]) : (how == SLEEP ? 2 : 4);
    if (argc > 3) chunk = (size_t)atol(argv[3]);
    if (ms < 0 || chunk == 0) {
        fprintf(stderr, "nap_server: bad MS or CHUNK\n");
        return 2;
    }
    const int put = listen_on("server_put_socket"), get = listen_on("server_get_socket");
    if (put < 0 || get < 0) {
        perror("nap_server: listen");
        return 2;
    }
    table.hold_ms = ms;
    index_.hold_ms = ms / 2 > 0 ? ms / 2 : 1;
    put_listener = put;
    pthread_t threads[4];
    pthread_create(&threads[0], NULL, reader, (void *)(long)put);
    pthread_create(&threads[1], NULL, reader, (void *)(long)get);
    if (how == LOCK) pthread_create(&threads[2], NULL, bookkeeper, NULL);
    if (how == LOCKS) {
        pthread_create(&threads[2], NULL, table_keeper, NULL);
        pthread_create(&threads[3], NULL, index_keeper, NULL);
    }
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
    if (how == LOCK || how == LOCKS) pthread_join(threads[2], NULL);
    if (how == LOCKS) pthread_join(threads[3], NULL);
    printf("nap_server: both connections closed\n");
    return 0;
}
