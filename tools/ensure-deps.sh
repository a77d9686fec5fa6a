#!/usr/bin/env bash
# Makes sure what the build and the tests need is installed. As root it
# installs the missing Debian packages with apt-get; otherwise it names them.
# Usage: tools/ensure-deps.sh [build|test|sanitize|fuzz|bench|package]...
set -u
want=()
need() { # need COMMAND-OR-FILE PACKAGE
  case "$1" in
    /*) [ -e "$1" ] || want+=("$2") ;;
    *) command -v "$1" >/dev/null 2>&1 || want+=("$2") ;;
  esac
}
# The sanitizer and libFuzzer runtimes, wherever the installed clang looks
# for them: a program linked with them is the test.
need_clang_runtime() {
  local dir
  command -v clang++ >/dev/null 2>&1 || { want+=(libclang-rt-dev); return; }
  dir=$(mktemp -d) || return
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    > "$dir/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 ||
    want+=(libclang-rt-dev)
  rm -rf "$dir"
}
for what in "${@:-build}"; do
  case "$what" in
    build) need cmake cmake; need ninja ninja-build; need g++ g++
           need /usr/include/gtest/gtest.h libgtest-dev ;;
    # ffprobe checks stored files, tmux shows the status line in a real
    # terminal, lintian checks the Debian package, nft and ip make the
    # partition test (as root only; they live in sbin, which a user's PATH
    # may not hold); without them those tests are skipped. (systemd-analyze
    # checks the contrib units where systemd is installed; it is not
    # installed for that.)
    test) need ffprobe ffmpeg; need tmux tmux; need lintian lintian
          need /usr/sbin/nft nftables; need /sbin/ip iproute2 ;;
    fuzz|sanitize) need clang++ clang; need_clang_runtime ;;
    bench) need curl curl; need ffmpeg ffmpeg; need taskset util-linux ;;
    package) need dpkg-deb dpkg; need lintian lintian ;;
  esac
done
[ ${#want[@]} -eq 0 ] && exit 0
# dedupe
mapfile -t want < <(printf '%s\n' "${want[@]}" | sort -u)
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${want[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${want[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      apt-get install -y --no-install-recommends "${want[@]}" >/dev/null; } ||
    { echo "apt-get could not install: ${want[*]}"; exit 1; }
else
  echo "missing packages: ${want[*]}"
  echo "install them with: sudo apt-get install ${want[*]}"
  # Packages whose absence only skips the tests that use them.
  for p in "${want[@]}"; do
    case "$p" in ffmpeg|tmux|lintian|nftables|iproute2) ;; *) exit 1 ;; esac
  done
  echo "(the tests that need them are skipped)"
  exit 0
fi
