#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Trevaqo needs.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git mold
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libpcre2-dev libicu-dev libfmt-dev
  libcurl4-gnutls-dev libssl-dev libasio-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libarchive-dev liblzma-dev libbz2-dev libzstd-dev 7zip zlib1g-dev
  libgmime-3.0-dev libetpan-dev libgnutls28-dev
  libpoppler-cpp-dev poppler-data libqpdf-dev libgumbo-dev
  python3-pdfminer
  # mail passwords in the Secret Service (libsecret is opened at run time)
  libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dovecot-imapd dovecot-pop3d
  # a Secret Service on a private session bus (tools/services/secret_service.sh)
  dbus-daemon dbus-bin gnome-keyring
  python3-reportlab fonts-wqy-zenhei fonts-wqy-microhei poppler-utils
  chromium xvfb xauth x11-utils imagemagick shared-mime-info zip
  # a comma-decimal locale for the locale-independence tests
  locales
)
# Node.js and npm build the page; a machine that already has them (from
# another source) keeps its own, since Debian's npm conflicts with it.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

# The page's build tool (Vite 6) declares Node.js "^18.0.0 || ^20.0.0 ||
# >=22.0.0" (19.x and 21.x are refused), so Debian 12's own 18.x builds it;
# any other one fails the page build much later with an obscure error, so
# stop here.
NODE_WANTED="18.x, 20.x, or 22 or later"
check_node_version() {
  command -v node >/dev/null 2>&1 || return 0
  local version major rest
  version="$(node --version 2>/dev/null || true)"
  IFS=. read -r major rest <<<"${version#v}"
  if [[ "$major" =~ ^[0-9]+$ ]] && ((10#$major == 18 || 10#$major == 20 || 10#$major >= 22)); then
    return 0
  fi
  echo "install-deps: the page build needs Node.js ${NODE_WANTED};" \
    "$(command -v node) is ${version:-of unknown version}." >&2
  echo "install-deps: install Node.js ${NODE_WANTED} (with its npm) so that" \
    "it comes first on PATH, then run this again." >&2
  exit 1
}
# A node already present is judged before anything is installed.
check_node_version

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs is judged too, once it is installed.
check_node_version

# The number readers are tested under a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The system Dovecot service is not used (tests start their own instance).
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet dovecot 2>/dev/null; then
  systemctl stop dovecot || true
fi
exit 0
