# Shared by scripts/quorvel and scripts/test: the repository root and a parallelism
# that leaves a 2-core machine usable.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/quorvel-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
configure() {
  local preset=$1
  if [ ! -f "$root/build/$preset/build.ninja" ]; then
    cmake --preset "$preset" -S "$root" >/dev/null
  fi
}
