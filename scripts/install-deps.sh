#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and the
# unprivileged user brax_server runs builds as. Idempotent: quiet and quick
# when everything is already there.
# Usage: scripts/install-deps.sh [--armhf] [--aarch64]
#   --armhf    also what serves and tests the 32-bit ARM hard-float platform:
#              the cross compilers, qemu-user, the armhf libraries the client
#              links with, and for the server Rust's armhf standard library,
#              the target's pkg-config and the base set of armhf C libraries
#              its builds' -sys crates link with.
#   --aarch64  also what a server building for 64-bit ARM needs: Rust's arm64
#              standard library, the cross compilers, the target's
#              pkg-config and qemu-user to run what it builds.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libdeflate-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libboost-dev
  # brax_server fetches locked crates over HTTPS with libcurl (the OpenSSL
  # flavour, whose TLS context takes an operator's extra CA).
  libcurl4-openssl-dev
  7zip zip unzip python3 ca-certificates procps zstd xz-utils
  slurm-wlm munge
  # Debian's Rust toolchain (1.85 or newer; plain rustc/cargo are 1.63),
  # which brax_server builds with.
  rustc-web cargo-web
  # The crates examples/wordcount uses, as sources in /usr/share/cargo/registry.
  librust-anyhow-dev librust-hex-dev librust-serde-json-dev librust-sha2-dev
  # brax_server's build sandbox, and useradd for its build user.
  bubblewrap passwd
  # The operator's tests: the status page in headless Chromium (with the
  # operator's PKCS#12 certificate imported by pk12util), and promtool (from
  # prometheus) on a real scrape of /metrics.
  chromium libnss3-tools prometheus
)

# The client's own armhf build and its tests under qemu-user.
ARMHF_PACKAGES=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf zlib1g-dev:armhf libdeflate-dev:armhf libbz2-dev:armhf
  liblzma-dev:armhf libzstd-dev:armhf libgtest-dev:armhf
  libtomlplusplus-dev:armhf
  # The -sys crates the tests build through the server for armhf.
  librust-libz-sys-dev librust-openssl-sys-dev librust-libsqlite3-sys-dev
  librust-cc-dev librust-pkg-config-dev
)

# A server building for armhf, apart from what the client's tests need.
ARMHF_SERVER_PACKAGES=(
  # Rust for armhf: the standard library, and the cross compiler as linker.
  # libc6-dev-armhf-cross is named because without recommends nothing else
  # brings crti.o, and linking fails without it. The server hands the cc
  # crate the C and C++ compilers and the archiver.
  libstd-rust-web-dev:armhf gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
  binutils-arm-linux-gnueabihf libc6-dev-armhf-cross
  # The target's pkg-config (arm-linux-gnueabihf-pkg-config), which reads
  # the armhf .pc files, and the base set of armhf C libraries: zlib,
  # OpenSSL, SQLite, bzip2, xz and zstd. brax_server(8) lists them.
  pkgconf:armhf
  zlib1g-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf libbz2-dev:armhf
  liblzma-dev:armhf libzstd-dev:armhf
)

# A server building for aarch64 (arm64), as for armhf above; the programs
# it builds run here under qemu-user with the cross libc as their root.
AARCH64_SERVER_PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  libstd-rust-web-dev:arm64 gcc-aarch64-linux-gnu g++-aarch64-linux-gnu
  binutils-aarch64-linux-gnu libc6-dev-arm64-cross
  pkgconf:arm64
)

wanted=("${PACKAGES[@]}")
# Foreign architectures that must be known to dpkg before apt installs.
architectures=()
for option in "$@"; do
  case "$option" in
    --armhf)
      wanted+=("${ARMHF_PACKAGES[@]}" "${ARMHF_SERVER_PACKAGES[@]}")
      architectures+=(armhf)
      ;;
    --aarch64)
      wanted+=("${AARCH64_SERVER_PACKAGES[@]}")
      architectures+=(arm64)
      ;;
    *)
      echo "usage: scripts/install-deps.sh [--armhf] [--aarch64]" >&2
      exit 2
      ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  for architecture in "${architectures[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
      dpkg --add-architecture "$architecture"
    fi
  done
  export DEBIAN_FRONTEND=noninteractive
  # Other builds on this machine may hold the dpkg lock for a while.
  apt=(apt-get -qq -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# A second, older toolchain for the tests of toolchain pins (brax_server
# --toolchain): Debian's plain rustc and cargo (1.63), which as packages
# would replace rustc-web's, are unpacked into a directory of their own
# instead. Their rustc finds its libraries through a wrapper beside it.
OLD_RUST=/usr/local/lib/brax-rust-1.63
if [[ ! -x "$OLD_RUST/bin/rustc" ]]; then
  echo "Unpacking Debian's rustc 1.63 into $OLD_RUST"
  debs=$(mktemp -d)
  (cd "$debs" && apt-get -qq -o APT::Sandbox::User=root download \
    rustc cargo libstd-rust-1.63 libstd-rust-dev)
  rm -rf "$OLD_RUST"
  mkdir -p "$OLD_RUST/bin"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$OLD_RUST/root"; done
  rm -rf "$debs"
  ln -s ../root/usr/bin/cargo "$OLD_RUST/bin/cargo"
  cat >"$OLD_RUST/bin/rustc.new" <<'WRAPPER'
#!/bin/sh
root=$(dirname "$0")/../root
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" exec "$root/usr/bin/rustc" "$@"
WRAPPER
  chmod 755 "$OLD_RUST/bin/rustc.new"
  mv "$OLD_RUST/bin/rustc.new" "$OLD_RUST/bin/rustc"
fi

# Builds run as these users inside bubblewrap, one per build running at once
# (brax_server takes brax-build-1, -2, ... as far as they exist), so the
# process limit, the user namespace quota and the signals of one build never
# touch another: no login, no home, no groups of the server's.
BUILD_USER=${BRAX_BUILD_USER:-brax-build}
BUILD_USERS=${BRAX_BUILD_USERS:-8}
for i in $(seq "$BUILD_USERS"); do
  if ! getent passwd "$BUILD_USER-$i" >/dev/null; then
    echo "Creating the build user: $BUILD_USER-$i"
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$BUILD_USER-$i"
  fi
done

# The service user of the tests that run brax_server as the packaged unit
# does (not root, in a cgroup delegated to it): like the package's
# brax-server user, without its state directory.
if ! getent passwd brax-service-test >/dev/null; then
  echo "Creating the test service user: brax-service-test"
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin brax-service-test
fi
