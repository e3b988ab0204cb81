# Shared by the scripts/test-* steps (sourced, not run).
# Downloads and builds that do not change between runs live in $TAVRIN_CI_CACHE,
# outside the checkout; each is built in a temporary folder beside its final
# place and renamed into place when complete, so a half-written one is never used.

TAVRIN_CI_CACHE=${TAVRIN_CI_CACHE:-/var/cache/tavrin-ci}
mkdir -p "$TAVRIN_CI_CACHE"
jobs=$(nproc 2>/dev/null || echo 2)

# The Debian archive the host's apt reads from (the first non-security,
# non-updates "main" source), for debootstrap and the private apt setup.
debian_archive() {
  local url
  url=$(apt-cache policy 2>/dev/null | awk '$2 ~ /^https?:\/\// && $3 ~ /^[a-z]+\/main$/ {print $2; exit}')
  echo "${url:-http://deb.debian.org/debian}"
}

# Mounts made by this step, unmounted (last first) by cleanup_mounts.
ci_mounts=()
bind_mount() {  # bind_mount SOURCE TARGET
  mkdir -p "$2"
  mount --bind "$1" "$2"
  ci_mounts+=("$2")
}
chroot_mounts() {  # chroot_mounts ROOT: /proc, /sys and /dev for a chroot
  mkdir -p "$1/proc" "$1/sys" "$1/dev"
  mount -t proc proc "$1/proc" && ci_mounts+=("$1/proc")
  bind_mount /sys "$1/sys"
  bind_mount /dev "$1/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" 2>/dev/null && ci_mounts+=("$1/dev/pts") || true
}
cleanup_mounts() {
  local i
  for ((i = ${#ci_mounts[@]} - 1; i >= 0; i--)); do
    umount "${ci_mounts[i]}" 2>/dev/null || umount -l "${ci_mounts[i]}" 2>/dev/null || true
  done
  ci_mounts=()
}

# Removes a folder only when nothing is mounted inside it.
safe_rm() {
  local dir
  for dir in "$@"; do
    [ -e "$dir" ] || continue
    if awk -v d="$(realpath "$dir")" '$2 == d || index($2, d "/") == 1 {found=1} END {exit !found}' /proc/self/mounts; then
      echo "error: something is still mounted under $dir; left in place" >&2
      return 1
    fi
    rm -rf "$dir"
  done
}

# A new temporary folder under the cache, for a build renamed into place;
# what an interrupted earlier build of the same entry left is removed first.
cache_tmp() {
  local stale
  for stale in "$TAVRIN_CI_CACHE"/.tmp."$1".*; do
    [ -e "$stale" ] && safe_rm "$stale"
  done
  mktemp -d "$TAVRIN_CI_CACHE/.tmp.$1.XXXXXX"
}

# A signal ends the script through its EXIT trap (which unmounts and removes).
trap 'exit 130' INT TERM HUP

# Runs a command as a program of the architecture (i386: as i686, linux32).
as_arch() {  # as_arch ARCH COMMAND...
  local arch=$1
  shift
  if [ "$arch" = i386 ]; then linux32 "$@"; else "$@"; fi
}

# Debian userlands, kept in the cache as plain folders (debootstrap minbase
# plus the packages a step needs, none for a bare one) and never changed by a
# run: each run works on an overlay whose changes are dropped afterwards.
debian_rootfs() {  # debian_rootfs ARCH SUITE PACKAGE...: prints the cached folder
  local arch=$1 suite=$2 dir=$TAVRIN_CI_CACHE/$1-$2
  shift 2
  # A userland with packages is kept under their list's hash: a changed list makes a new one.
  if [ $# -gt 0 ]; then dir=$dir-$(echo "$*" | md5sum | cut -c1-8); fi
  if [ ! -e "$dir/etc/debian_version" ]; then
    echo "building the $arch $suite userland into $dir" >&2
    (
      tmp=$(cache_tmp "$(basename "$dir")")
      trap 'cleanup_mounts; safe_rm "$tmp"' EXIT
      safe_rm "$dir"  # an unusable leftover
      debootstrap --arch="$arch" --variant=minbase "$suite" "$tmp/root" "$(debian_archive)" >"$tmp/debootstrap.log" 2>&1 ||
        { tail -30 "$tmp/debootstrap.log" >&2; exit 1; }
      if [ $# -gt 0 ]; then
        chroot_mounts "$tmp/root"
        as_arch "$arch" chroot "$tmp/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
          sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $* >/dev/null" >&2
        cleanup_mounts
      fi
      rm -f "$tmp/root"/var/cache/apt/archives/*.deb
      mv "$tmp/root" "$dir"
      # The userlands of earlier package lists are not used again.
      for old in "$TAVRIN_CI_CACHE/$arch-$suite"-*; do
        if [ "$old" != "$dir" ] && [ -d "$old" ]; then safe_rm "$old" || true; fi
      done
    )
  fi
  echo "$dir"
}

# Mounts an overlay of a cached userland at $1/root (changes go to $1) and
# the chroot's /proc, /sys and /dev.
overlay_root() {  # overlay_root RUN_DIR LOWER
  mkdir -p "$1/upper" "$1/work" "$1/root"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$1/root"
  ci_mounts+=("$1/root")
  chroot_mounts "$1/root"
}

# Runs a shell command inside a chroot as a program of the architecture, with
# a clean environment.
in_chroot() {  # in_chroot ARCH ROOT COMMAND
  as_arch "$1" chroot "$2" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 TERM=dumb PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CERT=/etc/ssl/certs/ca-certificates.crt \
    bash -euo pipefail -c "$3"
}

# Copies the checkout's sources (no build output) to a folder.
copy_sources() {  # copy_sources TARGET
  mkdir -p "$1"
  tar -C . --exclude=./build --exclude=./.git --exclude=./.venv --exclude=__pycache__ -cf - . | tar -C "$1" -xf -
}
