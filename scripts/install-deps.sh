#!/usr/bin/env bash
# Installs the Debian packages a profile needs. Quick when all are present.
#   scripts/install-deps.sh demo   building and running twboot and twsim (scripts/demo.sh)
#   scripts/install-deps.sh test   everything scripts/test.sh needs: the demo's packages, the test
#                                  framework, clang and the fuzzing runtime, and the tools that
#                                  check the man pages, the Debian package and the source
#                                  formatting, and ansible-core for the Ansible collection's
#                                  tests (the default)
set -euo pipefail
profile=${1:-test}

demo_packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libxml2-dev
  libcpp-httplib-dev nlohmann-json3-dev
)
test_packages=(
  "${demo_packages[@]}"
  git ccache python3 curl openssl libxml2-utils sblim-wbemcli
  libgtest-dev googletest
  clang libclang-rt-14-dev
  groff-base man-db dpkg-dev file lintian clang-format-14 bc
  ansible-core
)
case $profile in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
