#!/usr/bin/env bash
# The one list of what quorvel needs on a Debian 12 machine. Idempotent: it asks
# apt only for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache lld clang libclang-rt-14-dev pkg-config git
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libtomlplusplus-dev
  libyaml-cpp-dev libyaml-dev libre2-dev libicu-dev libzip-dev libssl-dev
  libjpeg-dev libpng-dev libstb-dev libedit-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev libexpected-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev json-schema-test-suite
  ripgrep fd-find jq unzip zsh fish tmux time
)
# Node.js (for the npm test peers) may come with the machine, npm bundled; Debian's
# own packages only when it does not.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# valijson's package pulls in Qt and Poco for adapters we never use: unpack its headers only.
valijson_root=/usr/local/share/quorvel-deps/valijson
need_valijson=0
[ -f "$valijson_root/usr/include/valijson/validator.hpp" ] || need_valijson=1

if [ ${#missing[@]} -gt 0 ] || [ $need_valijson -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ $need_valijson -eq 1 ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq libvalijson-dev >/dev/null)
  mkdir -p "$valijson_root"
  dpkg-deb -x "$tmp"/libvalijson-dev_*.deb "$valijson_root"
  rm -rf "$tmp"
fi

# npm test peers (MCP servers, the third-party mock provider), pinned by lock file.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
peers="$here/tests/peers"
if [ -f "$peers/package-lock.json" ]; then
  stamp="$peers/node_modules/.quorvel-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$peers/package-lock.json" "$stamp"; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$peers/package-lock.json" "$stamp"
  fi
fi
