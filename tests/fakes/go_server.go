// go_server: a record server written as a Go programmer would write a first one, for what loadrun
// tells of a server whose runtime schedules its own work. It makes server_put_socket and
// server_get_socket in its working directory, serves every connection in a goroutine of its own
// through a 64 KiB bufio.Reader, keeps every stored name in one table under one mutex and looks up
// every requested key; it ends once a connection on each socket has closed and prints what it
// holds and found.
//
//	go_server [-how good|sleep|log|checksum] [-every N]
//
//	good      nothing more (the default)
//	sleep     sleeps 1 ms after every N lookups (default 1000): Go parks the goroutine, so the
//	          wait shows as no system call of its own
//	log       writes one line per record, unbuffered, to server.log while it holds the lock
//	checksum  the store goroutine takes a whole batch at a time and, holding the lock, sums it
//	          N/10 times over (default 100) in checksum(), which Go inlines into storeBatch: the
//	          lookups wait for the lock while it burns
//
// Exit status: 0 once both connections closed, 2 for a usage or set-up error.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"
)

const (
	keyWidth   = 8
	nameWidth  = 15
	storeBytes = 33 // key, blank, name, phone
	lookBytes  = 24 // key, blank, name
	firstKey   = 100
)

type table struct {
	mu      sync.Mutex
	names   [][nameWidth]byte
	has     []bool
	stored  int
	matched int
	missing int
	sum     uint32
	log     *os.File
}

func keyOf(field []byte) (int, bool) {
	key := 0
	for _, c := range field {
		switch {
		case c >= '0' && c <= '9':
			key = key*16 + int(c-'0')
		case c >= 'A' && c <= 'F':
			key = key*16 + int(c-'A'+10)
		default:
			return 0, false
		}
	}
	return key - firstKey, key >= firstKey
}

func (t *table) store(record []byte) {
	key, ok := keyOf(record[:keyWidth])
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.log != nil {
		// One write per record, as fmt.Fprintf to an *os.File does: nothing buffers it.
		fmt.Fprintf(t.log, "store %s\n", record[:keyWidth])
	}
	if !ok {
		return
	}
	for key >= len(t.names) {
		grown := 2*len(t.names) + 1024
		t.names = append(t.names, make([][nameWidth]byte, grown-len(t.names))...)
		t.has = append(t.has, make([]bool, grown-len(t.has))...)
	}
	copy(t.names[key][:], record[keyWidth+1:keyWidth+1+nameWidth])
	if !t.has[key] {
		t.has[key] = true
		t.stored++
	}
}

// Small enough for Go to inline into storeBatch: the time is the caller's frame, unless the
// profile names inlined functions.
func checksum(batch []byte) (sum uint32) {
	for _, c := range batch {
		sum = sum*31 + uint32(c)
	}
	return sum
}

// A batch of store records under one hold of the lock, summed `rounds` times first.
func (t *table) storeBatch(batch []byte, rounds int) {
	t.mu.Lock()
	for r := 0; r < rounds; r++ {
		t.sum += checksum(batch)
	}
	t.mu.Unlock()
	for at := 0; at+storeBytes <= len(batch); at += storeBytes {
		t.store(batch[at : at+storeBytes])
	}
}

func (t *table) lookup(record []byte) {
	key, ok := keyOf(record[:keyWidth])
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.log != nil {
		fmt.Fprintf(t.log, "lookup %s\n", record[:keyWidth])
	}
	if ok && key < len(t.has) && t.has[key] &&
		string(t.names[key][:]) == string(record[keyWidth+1:keyWidth+1+nameWidth]) {
		t.matched++
	} else {
		t.missing++
	}
}

// Reads a connection to its end in whole records, handing each to `handle`.
func serve(conn net.Conn, size int, handle func([]byte)) {
	defer conn.Close()
	in := bufio.NewReaderSize(conn, 64<<10)
	record := make([]byte, size)
	for {
		if _, err := io.ReadFull(in, record); err != nil {
			return
		}
		handle(record)
	}
}

func listen(path string) net.Listener {
	os.Remove(path)
	l, err := net.Listen("unix", path)
	if err != nil {
		fmt.Fprintln(os.Stderr, "go_server:", err)
		os.Exit(2)
	}
	return l
}

func main() {
	how := flag.String("how", "good", "good, sleep, log or checksum")
	every := flag.Int("every", 1000, "lookups between sleeps (-how sleep); ten times the sums a batch (-how checksum)")
	flag.Parse()
	known := *how == "good" || *how == "sleep" || *how == "log" || *how == "checksum"
	if !known || *every < 1 || flag.NArg() != 0 {
		fmt.Fprintln(os.Stderr, "usage: go_server [-how good|sleep|log|checksum] [-every N]")
		os.Exit(2)
	}
	t := &table{}
	if *how == "log" {
		f, err := os.Create("server.log")
		if err != nil {
			fmt.Fprintln(os.Stderr, "go_server:", err)
			os.Exit(2)
		}
		defer f.Close()
		t.log = f
	}
	lookups := 0
	handleLookup := func(record []byte) {
		t.lookup(record)
		lookups++
		if *how == "sleep" && lookups%*every == 0 {
			time.Sleep(time.Millisecond)
		}
	}
	var done sync.WaitGroup
	for _, s := range []struct {
		path   string
		size   int
		handle func([]byte)
	}{{"server_put_socket", storeBytes, t.store}, {"server_get_socket", lookBytes, handleLookup}} {
		if *how == "checksum" && s.size == storeBytes {
			// A batch (100 records) a call, so that one hold of the lock covers one batch's sums.
			rounds := (*every + 9) / 10
			s.size = 100 * storeBytes
			s.handle = func(batch []byte) { t.storeBatch(batch, rounds) }
		}
		l := listen(s.path)
		done.Add(1)
		go func(l net.Listener, size int, handle func([]byte)) {
			defer done.Done()
			conn, err := l.Accept()
			if err != nil {
				return
			}
			serve(conn, size, handle)
		}(l, s.size, s.handle)
	}
	done.Wait()
	os.Remove("server_put_socket")
	os.Remove("server_get_socket")
	fmt.Printf("stored %d, lookups %d matched, %d not\n", t.stored, t.matched, t.missing)
}
