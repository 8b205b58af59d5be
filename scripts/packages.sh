# Debian packages the project needs, and the routine that installs missing ones.
# Sourced by the scripts in this folder.

QN_BUILD_PACKAGES=(g++ cmake make libgtest-dev libgmock-dev qt6-base-dev qt6-qpa-plugins libgl-dev
                   libcrypt-dev libssl-dev zlib1g-dev
                   libminiupnpc-dev libnatpmp-dev  # router port mapping
                   libmicrohttpd-dev libsystemd-dev libcurl4-openssl-dev nlohmann-json3-dev)
QN_TEST_PACKAGES=(curl lftp tnftp python3 procps rclone ncftp openssl
                  dpkg-dev file systemd  # the package test and systemd-analyze
                  prometheus  # promtool checks the metrics' format
                  xvfb x11-apps imagemagick  # the window's screenshots (scripts/screenshots)
                  haproxy  # the balancer in front of several instances
                  miniupnpd miniupnpd-nftables miniupnpc nftables iproute2)  # the router test
# scripts/package: the console program's build and CPack's Debian generator
# (dpkg-shlibdeps from dpkg-dev, which needs file).
QN_PACKAGE_PACKAGES=(g++ cmake make libgtest-dev libgmock-dev libcrypt-dev libssl-dev zlib1g-dev
                     dpkg-dev file libminiupnpc-dev libnatpmp-dev
                     libmicrohttpd-dev libsystemd-dev libcurl4-openssl-dev nlohmann-json3-dev)

# Installs the given packages that are missing: with apt-get when running as
# root, otherwise prints the command to run and exits.
qn_require_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The router test runs its own miniupnpd: the package's service must not start.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
  apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
  if command -v systemctl >/dev/null && systemctl is-enabled miniupnpd >/dev/null 2>&1; then
    systemctl disable --now miniupnpd || true
  fi
}
