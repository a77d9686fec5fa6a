#!/usr/bin/env bash
# The container image of packaging/container/Containerfile: builds it, and
# runs it or a Kubernetes pod of it with the settings this machine needs.
#
#   tools/image.sh [build]                  build the image (make image)
#   tools/image.sh run [OPTION...] -- ARG... podman/docker run --rm OPTION...
#                                           IMAGE ARG... (ARGs go to marrowquill)
#   tools/image.sh play FILE.yaml [OPTION...] podman kube play FILE.yaml
#   tools/image.sh down FILE.yaml           podman kube down FILE.yaml
#   tools/image.sh name                     print the image's name
#
# The engine is podman, or docker where no podman is installed and a Docker
# engine answers. The Containerfile starts from debian:bookworm-slim; where
# that image is neither in the local store nor to be pulled (no registry
# reachable), it is made from Debian's packages with mmdebstrap and
# imported under that name, so the same Containerfile builds either way.
#
# The settings podman needs on kernels like the test machines', where the
# cgroup tree is in hybrid mode (version 1 controllers beside a version 2
# tree), are chosen here: builds run with chroot isolation (the build needs
# no namespaces of its own, and crun refuses the hybrid tree), containers
# with runc where it is installed, on the host's network (as a client the
# program needs no network of its own, and a loopback server is reached).
#
# Environment: MQ_IMAGE the image name (default localhost/marrowquill:latest),
# MQ_ENGINE podman or docker, MQ_BASE_FROM mmdebstrap to make the base
# without trying a pull.
set -euo pipefail
cd "$(dirname "$0")/.."
image=${MQ_IMAGE:-localhost/marrowquill:latest}
base=docker.io/library/debian:bookworm-slim
containerfile=packaging/container/Containerfile

engine=${MQ_ENGINE:-}
if [ -z "$engine" ]; then
  if command -v podman >/dev/null 2>&1; then engine=podman
  elif command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then engine=docker
  else
    echo "image: neither podman nor a Docker engine is here (tools/ensure-deps.sh image installs podman)" >&2
    exit 1
  fi
fi
global=() build_opts=() run_opts=(--network=host)
if [ "$engine" = podman ]; then
  build_opts+=(--isolation=chroot --network=host)
  command -v runc >/dev/null 2>&1 && global+=(--runtime runc)
  # podman as root gives a container 1048576 open files; a process without
  # CAP_SYS_RESOURCE (as in a sandbox) cannot raise its limit that far, and
  # runc then fails ("error setting rlimit type 7"). There the containers,
  # those of kube play too, get limits at or below the caller's own, from
  # a containers.conf of this run.
  if [ "$(id -u)" = 0 ] && [ -r /proc/self/status ] &&
     ! (( 0x$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status) & (1 << 24) )); then
    nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
    [ "$nofile" = unlimited ] || [ "$nofile" -gt 4096 ] && nofile=4096
    [ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
    conf=$(mktemp) && trap 'rm -f "$conf"' EXIT
    printf '[containers]\ndefault_ulimits = ["nofile=%s:%s", "nproc=%s:%s"]\n' \
      "$nofile" "$nofile" "$nproc" "$nproc" > "$conf"
    export CONTAINERS_CONF=$conf
  fi
fi
eng() { "$engine" "${global[@]}" "$@"; }

# make_base: debian:bookworm-slim from Debian's packages, as the official
# image is made: the minbase variant (essential packages and apt), without
# manual pages, documents other than the copyright files, translations and
# package lists, its sources those of a Debian 12 system.
make_base() {
  command -v mmdebstrap >/dev/null 2>&1 ||
    { echo "image: no $base and no mmdebstrap to make it (tools/ensure-deps.sh image)" >&2; return 1; }
  local mirror=http://deb.debian.org/debian
  echo "image: making $base from Debian's packages (mmdebstrap)"
  mmdebstrap --quiet --variant=minbase --format=tar \
    --aptopt='Acquire::Languages "none"' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    bookworm - "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" |
    eng import --change 'CMD ["bash"]' - "$base" >/dev/null
}

ensure_base() {
  eng image exists "$base" 2>/dev/null && return 0
  if [ "$engine" = docker ]; then
    docker image inspect "$base" >/dev/null 2>&1 && return 0
  fi
  if [ "${MQ_BASE_FROM:-}" != mmdebstrap ] && timeout 120 "$engine" pull -q "$base" >/dev/null 2>&1; then
    return 0
  fi
  make_base
}

build() {
  local start=$SECONDS version
  version=$(sed -nE 's/^project\(marrowquill VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
  ensure_base
  eng build "${build_opts[@]}" -f "$containerfile" -t "$image" \
    ${version:+-t "${image%:*}:$version"} . >&2
  echo "image: $image built in $((SECONDS - start)) s, $(size) bytes"
}

size() { eng image inspect --format '{{.Size}}' "$image"; }

case "${1:-build}" in
  build) build ;;
  run)
    shift; opts=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    eng run --rm "${run_opts[@]}" "${opts[@]}" "$image" "$@" ;;
  play)
    shift
    [ "$engine" = podman ] || { echo "image: play needs podman" >&2; exit 1; }
    eng kube play --network host "$@" ;;
  down)
    shift
    eng kube down "$@" ;;
  name) echo "$image" ;;
  engine) echo "$engine" "${global[@]}" ;;
  *) sed -n '2,/^set -e/p' "$0" | sed -n 's/^# \{0,1\}//p' >&2; exit 2 ;;
esac
