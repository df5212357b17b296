# Shared by the scripts: the repository root and package groups.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"
packages() {
  for group in "$@"; do
    sed -n "s/^$group //p" "$ROOT/scripts/packages"
  done
}
# Line tables only: backtraces still name lines, and full debug information
# would make the build a third longer. The test suites' own code (it runs
# once) at -O1, here and for Windows: a quarter less to compile.
configure_host() {
  cmake -S "$ROOT" -B "$ROOT/build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DFM_TEST_OPTIMIZATION=-O1 >/dev/null
}
# One clang tree (build/asan) for three checks, built once: the host suites
# under AddressSanitizer and UndefinedBehaviorSanitizer, the libFuzzer
# targets (the libraries they reach also get coverage feedback), and the
# thread-safety analysis, whose findings are the only warnings made errors.
# The product's code at -O1 with line tables; the test suites' own code at
# -O0, since it runs once and is most of what is compiled.
configure_sanitized() {
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build/asan" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
    -DFM_SANITIZE=address,undefined -DFM_FUZZ=ON -DFM_TEST_OPTIMIZATION=-O0 \
    -DFM_BUILD_BENCH=OFF >/dev/null
}
configure_windows() {
  cmake -S "$ROOT" -B "$ROOT/build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DFM_TEST_OPTIMIZATION=-O1 >/dev/null
}
