# Debian package of the six programs and their manual pages: `cpack -G DEB` in the build
# directory. Dependencies come from dpkg-shlibdeps, so the package asks for libc (every program),
# OpenSSL's libcrypto and libxxhash0 (loadcheck) at the versions the binaries were linked against.
# libxxhash0 is also named outright: loadcheck's stream digests cannot do without it.
set(LOADGEN_PACKAGE_MAINTAINER "Seed c2c18879 maintainers <maintainers@users.noreply.c-seed-c2c18879.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME loadgen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "loadgen")
set(CPACK_PACKAGE_CONTACT "${LOADGEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LOADGEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxxhash0")
# Only loadrun's optional outputs need these: gnuplot draws --plot, perf records profiles.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox | gnuplot, linux-perf")
# The long description; CPack puts the summary line in front and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "storeload writes 20,000,000 fixed-width store records (key, name, phone
number) to the record server's socket server_put_socket, 100 to a write, and
slows itself with short pauses in the later part of the run. fetchload writes
lookup records for the same keys to server_get_socket, skipping some batches
and repeating others twenty times. Both draw their data from an unseeded
rand(), so every run sends the same bytes and each lookup carries the name
stored with its key.

loadcheck takes the record server's place: it reads both streams, checks
every record and the names across the streams, and prints a report with
rates and the XXH3-128 digest of each stream (SHA-256 on request).

loadrun runs both clients against any record server, or against loadcheck,
time-stamps their status lines, says how each run ended and why a client
failed or hung, and compares servers over interleaved rounds. Beside it,
loadflood sends a run's streams as fast as a server takes them, and loadsink
is a record server that only reads, the baseline.")

include(CPack)
