# Shared by scripts/quorvel and scripts/test: the repository root and a parallelism
# that leaves a 2-core machine usable.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/quorvel-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# CI builds a fresh clone in another folder: relative paths and no folder in the
# hash let it reuse what earlier builds of the same sources compiled.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
# Precompiled headers are only cacheable with these relaxations.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
configure() {
  local preset=$1
  # A preset changed since the tree was configured (flags, say) is applied again.
  if [ ! -f "$root/build/$preset/build.ninja" ] ||
    [ "$root/CMakePresets.json" -nt "$root/build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" -S "$root" >/dev/null
  fi
}
