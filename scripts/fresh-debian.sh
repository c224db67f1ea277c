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
#   scripts/fresh-debian.sh --mirror      # only print the mirror it would use
#
# ROOT (default: a new folder under /var/tmp) is left in place for a look
# afterwards; remove it with rm -rf. KZMEM32_SUITE (bookworm) chooses the
# system. The mirror is the host's own: the first enabled "deb" source of
# that suite with the main component, in /etc/apt/sources.list,
# sources.list.d/*.list or sources.list.d/*.sources (KZMEM32_APT_SOURCES
# names other files); KZMEM32_MIRROR overrides it.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
suite=${KZMEM32_SUITE:-bookworm}

# The URI of the first source in the files given that serves "deb" packages
# of the suite with its main component; nothing when none does. Reads both
# forms apt does: one-line ("deb [options] URI SUITE COMPONENT...") and
# deb822 stanzas (Types, URIs, Suites, Components, Enabled).
mirror_of() {
  local file found
  for file in "$@"; do
    [ -r "$file" ] || continue
    case $file in
      *.sources)
        found=$(awk -v suite="$suite" '
          function has(list, word,   n, i, items) {
            n = split(list, items, /[ \t]+/)
            for (i = 1; i <= n; i++) if (items[i] == word) return 1
            return 0
          }
          function stanza_end() {
            if (has(f["types"], "deb") && tolower(f["enabled"]) != "no" &&
                has(f["suites"], suite) && has(f["components"], "main")) {
              split(f["uris"], uris, /[ \t]+/)
              for (i = 1; i in uris; i++) {
                if (uris[i] ~ /^(https?|ftp|file):/) { print uris[i]; done = 1; exit }
              }
            }
            delete f
            key = ""
          }
          /^#/ { next }
          /^[ \t]*$/ { stanza_end(); next }
          /^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
          {
            key = tolower(substr($0, 1, index($0, ":") - 1))
            f[key] = substr($0, index($0, ":") + 1)
            sub(/^[ \t]+/, "", f[key])
          }
          END { if (!done) stanza_end() }' "$file")
        ;;
      *)
        found=$(awk -v suite="$suite" '
          $1 != "deb" { next }
          {
            line = $0
            sub(/^deb[ \t]+/, "", line)
            if (line ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", line)
            n = split(line, word, /[ \t]+/)
            if (word[2] != suite || word[1] !~ /^(https?|ftp|file):/) next
            for (i = 3; i <= n; i++) if (word[i] == "main") { print word[1]; exit }
          }' "$file")
        ;;
    esac
    if [ -n "$found" ]; then
      echo "$found"
      return
    fi
  done
}

if [ -n "${KZMEM32_APT_SOURCES:-}" ]; then
  read -r -a apt_sources <<<"$KZMEM32_APT_SOURCES"
else
  apt_sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
fi
mirror=${KZMEM32_MIRROR:-$(mirror_of "${apt_sources[@]}")}
if [ -z "$mirror" ]; then
  echo "no \"deb\" source of $suite with main in this host's apt sources: set KZMEM32_MIRROR" >&2
  exit 1
fi
if [ "${1:-}" = --mirror ]; then
  echo "$mirror"
  exit 0
fi
root=${1:-$(mktemp -d /var/tmp/kzmem32-fresh-debian.XXXXXX)}

[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
fi

stage() { printf '\n##### %s (%s)\n' "$*" "$(date -u +%H:%M:%S)"; }

stage "debootstrap --variant=minbase $suite $root $mirror"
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
install_line=$(grep -m1 -E '^    apt-get install ' "$readme" | sed -E 's/^ +//')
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
