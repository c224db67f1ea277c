#!/usr/bin/env bash
# Proves that the README's prerequisites are all a fresh machine needs: makes
# a minimal Debian root with debootstrap, installs exactly the packages of
# the README's "apt-get install" line, copies the project in (its tracked
# files, no build folder), and runs there the README's two commands and then
# `CI=true bash .ci/run`, which installs the further tools its steps use.
# Not part of CI: it downloads a minimal system and runs all of CI, which
# took 15 minutes on 15 shared processors here (CI alone is longer on two).
#
#   sudo scripts/fresh-debian.sh [ROOT] 2>&1 | tee fresh-debian.log
#
# ROOT (default: a new folder under /var/tmp) is left in place for a look
# afterwards; remove it with rm -rf. KZMEM32_SUITE (bookworm) and
# KZMEM32_MIRROR (http://deb.debian.org/debian) choose the system.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
suite=${KZMEM32_SUITE:-bookworm}
mirror=${KZMEM32_MIRROR:-http://deb.debian.org/debian}
root=${1:-$(mktemp -d /var/tmp/kzmem32-fresh-debian.XXXXXX)}

[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
fi

stage() { printf '\n##### %s (%s)\n' "$*" "$(date -u +%H:%M:%S)"; }

stage "debootstrap --variant=minbase $suite $root"
debootstrap --variant=minbase "$suite" "$root" "$mirror"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
for fs in proc sys dev; do
  case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sysfs "$root/sys" ;;
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
  esac
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

stage "the project's files into /src/kzmem32"
mkdir -p "$root/src/kzmem32"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$root/src/kzmem32"
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$root/src/kzmem32"
fi

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                   LANG=C.UTF-8 TERM=dumb "$@"; }

# The README's own lines, so that the proof follows the text a user reads.
readme=$root/src/kzmem32/README.md
install_line=$(grep -m1 -E '^    sudo apt-get install ' "$readme" | sed -E 's/^ +sudo //')
demo_line=$(grep -m1 -E '^    cmake --preset default && ' "$readme" | sed -E 's/^ +//')
test_line=$(grep -m1 -E '^    cmake --workflow --preset default$' "$readme" | sed -E 's/^ +//')
[ -n "$install_line" ] && [ -n "$demo_line" ] && [ -n "$test_line" ] ||
  { echo "the README's commands were not found" >&2; exit 1; }

stage "prerequisites: $install_line"
in_root /bin/sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive $install_line -y -q"

stage "README, the demo: $demo_line"
in_root /bin/sh -c "cd /src/kzmem32 && $demo_line"
stage "README, the tests: $test_line"
in_root /bin/sh -c "cd /src/kzmem32 && rm -rf build && $test_line"

stage "CI=true bash .ci/run"
in_root /bin/sh -c "cd /src/kzmem32 && rm -rf build && CI=true bash .ci/run"

stage "passed: the README's prerequisites suffice on a fresh $suite"
