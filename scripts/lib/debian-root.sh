# Sourced: the minimal Debian 12 roots of the package tests (the amd64
# package's, build/pkgroot, and the service test's, build/svcroot), made
# once with debootstrap from the Debian mirror apt on this machine uses.
#
#   debian_sources LABEL
#     sets DEBIAN_SUITES ("URI SUITE" lines: this machine's apt sources for
#     bookworm, its updates and security suites) and DEBIAN_MIRROR (the one
#     of bookworm); returns 1, saying so as LABEL, when there is none.
#   make_debian_root LABEL ROOT [DEBOOTSTRAP_OPTION...]
#     debootstrap --variant=minbase [DEBOOTSTRAP_OPTION...] bookworm ROOT
#     from DEBIAN_MIRROR (its log in ROOT.debootstrap.log), then those
#     suites in the root's sources.list and dpkg's force-unsafe-io (a
#     throw-away root: dpkg need not sync every file it unpacks). Refuses
#     (returns 1) while something is mounted under ROOT. The caller adds
#     what else it needs and marks the root made.
#   purge_package LABEL COMMAND...
#     through COMMAND (a prefix that runs a command in the root: chroot, or
#     nsenter into a booted system), purges light-dimmer-driver and what it
#     pulled in, so that the next install resolves its dependencies from
#     the archive, checks that it is gone (returns 1 otherwise), and runs
#     apt-get update.

debian_sources() {
  DEBIAN_SUITES=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
    awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
  DEBIAN_MIRROR=$(awk '$2 == "bookworm" {print $1; exit}' <<<"$DEBIAN_SUITES")
  if [ -z "$DEBIAN_MIRROR" ]; then
    echo "$1: apt on this machine has no source for bookworm to debootstrap from" >&2
    return 1
  fi
}

make_debian_root() {
  local label=$1 root=$2 t0
  shift 2
  echo "== debootstrap --variant=minbase${*:+ $*} bookworm $root $DEBIAN_MIRROR"
  if grep -q " $(realpath -m "$root")/" /proc/mounts; then
    echo "$label: something is still mounted under $root; unmount it first" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
  mkdir -p "$(dirname "$root")"
  t0=$SECONDS
  debootstrap --variant=minbase "$@" bookworm "$root" "$DEBIAN_MIRROR" >"$root.debootstrap.log" 2>&1 || {
    tail -n 30 "$root.debootstrap.log" >&2
    echo "$label: debootstrap failed (log: $root.debootstrap.log)" >&2
    return 1
  }
  echo "debootstrap: $((SECONDS - t0)) s"
  awk '{print "deb " $1 " " $2 " main"}' <<<"$DEBIAN_SUITES" >"$root/etc/apt/sources.list"
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/ldd-unsafe-io"
}

purge_package() {
  local label=$1
  shift
  "$@" apt-get purge -y -q light-dimmer-driver >/dev/null 2>&1 || true
  "$@" apt-get autoremove --purge -y -q >/dev/null
  if "$@" dpkg -s light-dimmer-driver >/dev/null 2>&1; then
    echo "$label: light-dimmer-driver is still installed in the root" >&2
    return 1
  fi
  "$@" apt-get update -q >/dev/null
}
