#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and only those that are
# missing, so a fresh machine can build from a clean clone. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ clang clang-format clang-tidy ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcli11-dev nlohmann-json3-dev libxxhash-dev xxhash
  libclang-rt-14-dev
  scdoc gnuplot-nox
  libjs-chart.js         # Chart.js, inlined into loadrun's HTML report at build time
  chromium zlib1g-dev    # the HTML report's tests render it and read its screenshots
  libre2-dev             # loadrun's --expect-stdout: a server's output matched in linear time
  parallel               # docs/grading.md: grading a class, a job per server spread over machines
  openssh-server openssh-client rsync  # its test runs the jobs over ssh against a private sshd
  python3-yaml           # the CI examples of docs/ci/ read as their CI systems read them
  time dpkg-dev file python3
  python3-junitparser    # loadrun --junit: its tests read the XML with the parser CI tools use
  golang-go nodejs       # go_server and node_server.js, the tests' servers of other runtimes
  rustc                  # rust_server, the tests' Rust server (one file, no crate: offline)
  libseccomp-dev         # the names of system calls for the running architecture
  linux-perf binutils    # loadrun --profile: perf records the server, addr2line names its lines
  llvm                   # loadrun --profile: llvm-symbolizer names the functions inlined at an address
  bubblewrap             # the tests' server in a network namespace of its own (bwrap --unshare-net)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
