// rust_server: a record server written as a Rust programmer would write a first one, for what
// loadrun tells of a server built by rustc: a thread per socket, each reading its connection
// through a 64 KiB BufReader, every stored name in one table behind one Mutex, every requested
// key looked up. It makes server_put_socket and server_get_socket in its working directory, ends
// once a connection on each has closed, and prints what it holds and found.
//
//     rust_server [good|sleep|log] [EVERY]
//
//     good   nothing more (the default): a server that keeps up
//     sleep  sleeps 1 ms after every EVERY lookups (default 1000)
//     log    writes one line per record, unbuffered, to server.log while it holds the lock
//
// Exit status: 0 once both connections closed, 2 for a usage or set-up error.
//
// Standard library only, so that Debian's rustc builds it offline with no crate or lockfile.
use std::fs::File;
use std::io::{BufReader, Read, Write};
use std::os::unix::net::UnixListener;
use std::process::exit;
use std::sync::{Arc, Mutex};
use std::thread;
use std::time::Duration;

const KEY_WIDTH: usize = 8;
const NAME_WIDTH: usize = 15;
const STORE_BYTES: usize = 33; // key, blank, name, phone
const LOOKUP_BYTES: usize = 24; // key, blank, name
const FIRST_KEY: usize = 100;

#[derive(Clone, Copy, PartialEq)]
enum How {
    Good,
    Sleep,
    Log,
}

#[derive(Default)]
struct Table {
    names: Vec<[u8; NAME_WIDTH]>,
    has: Vec<bool>,
    stored: u64,
    matched: u64,
    missing: u64,
    log: Option<File>,
}

fn key_of(field: &[u8]) -> Option<usize> {
    let mut key = 0usize;
    for &c in field {
        let digit = match c {
            b'0'..=b'9' => c - b'0',
            b'A'..=b'F' => c - b'A' + 10,
            _ => return None,
        };
        key = key * 16 + digit as usize;
    }
    key.checked_sub(FIRST_KEY)
}

impl Table {
    fn store(&mut self, record: &[u8]) {
        if let Some(log) = self.log.as_mut() {
            // One write per record: a File is not buffered.
            let _ = log.write_all(format!("store {}\n", String::from_utf8_lossy(&record[..KEY_WIDTH])).as_bytes());
        }
        let key = match key_of(&record[..KEY_WIDTH]) {
            Some(key) => key,
            None => return,
        };
        if key >= self.names.len() {
            let grown = 2 * self.names.len().max(key + 1) + 1024;
            self.names.resize(grown, [b' '; NAME_WIDTH]);
            self.has.resize(grown, false);
        }
        self.names[key].copy_from_slice(&record[KEY_WIDTH + 1..KEY_WIDTH + 1 + NAME_WIDTH]);
        if !self.has[key] {
            self.has[key] = true;
            self.stored += 1;
        }
    }

    fn lookup(&mut self, record: &[u8]) {
        if let Some(log) = self.log.as_mut() {
            let _ = log.write_all(format!("lookup {}\n", String::from_utf8_lossy(&record[..KEY_WIDTH])).as_bytes());
        }
        let name = &record[KEY_WIDTH + 1..KEY_WIDTH + 1 + NAME_WIDTH];
        match key_of(&record[..KEY_WIDTH]) {
            Some(key) if key < self.has.len() && self.has[key] && &self.names[key][..] == name => self.matched += 1,
            _ => self.missing += 1,
        }
    }
}

fn listen(path: &str) -> UnixListener {
    let _ = std::fs::remove_file(path);
    UnixListener::bind(path).unwrap_or_else(|error| {
        eprintln!("rust_server: {}: {}", path, error);
        exit(2);
    })
}

// Accepts one connection and reads it to its end in whole records, handing each to `handle`.
fn serve(listener: UnixListener, size: usize, mut handle: impl FnMut(&[u8])) {
    let stream = match listener.accept() {
        Ok((stream, _)) => stream,
        Err(_) => return,
    };
    let mut input = BufReader::with_capacity(64 << 10, stream);
    let mut record = vec![0u8; size];
    while input.read_exact(&mut record).is_ok() {
        handle(&record);
    }
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let how = match args.first().map(String::as_str) {
        None | Some("good") => How::Good,
        Some("sleep") => How::Sleep,
        Some("log") => How::Log,
        Some(_) => {
            eprintln!("usage: rust_server [good|sleep|log] [EVERY]");
            exit(2);
        }
    };
    let every: u64 = match args.get(1).map(|a| a.parse::<u64>()) {
        None => 1000,
        Some(Ok(n)) if n > 0 => n,
        Some(_) => {
            eprintln!("rust_server: EVERY must be a whole number above 0");
            exit(2);
        }
    };
    if args.len() > 2 {
        eprintln!("usage: rust_server [good|sleep|log] [EVERY]");
        exit(2);
    }
    let mut table = Table::default();
    if how == How::Log {
        table.log = Some(File::create("server.log").unwrap_or_else(|error| {
            eprintln!("rust_server: server.log: {}", error);
            exit(2);
        }));
    }
    let table = Arc::new(Mutex::new(table));

    let put = listen("server_put_socket");
    let get = listen("server_get_socket");
    let store_table = Arc::clone(&table);
    let store = thread::spawn(move || {
        serve(put, STORE_BYTES, |record| store_table.lock().unwrap().store(record));
    });
    let lookup_table = Arc::clone(&table);
    let lookup = thread::spawn(move || {
        let mut lookups = 0u64;
        serve(get, LOOKUP_BYTES, |record| {
            lookup_table.lock().unwrap().lookup(record);
            lookups += 1;
            if how == How::Sleep && lookups % every == 0 {
                thread::sleep(Duration::from_millis(1));
            }
        });
    });
    let _ = store.join();
    let _ = lookup.join();
    let _ = std::fs::remove_file("server_put_socket");
    let _ = std::fs::remove_file("server_get_socket");
    let t = table.lock().unwrap();
    println!("stored {}, lookups {} matched, {} not", t.stored, t.matched, t.missing);
}
