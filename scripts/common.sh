# Shared by scripts/test and scripts/run: install what is missing, then build.
set -euo pipefail

QVD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

QVD_PACKAGES=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libssl-dev openssl libglib2.0-dev
  tmux procps
  binutils file dpkg-dev lintian desktop-file-utils appstream scdoc mandoc man-db
  librsvg2-bin gzip
  # The tray item's tests: a private session bus, a headless sway with swaybar (and
  # swaynag), waybar, mako, wayvnc for pointer clicks and grim for pictures.
  dbus-daemon sway waybar mako-notifier grim wayvnc
  # GNOME's virtual monitors: a headless mutter with PipeWire and WirePlumber on a bus of
  # its own (Mesa for its surfaceless renderer), libpipewire for the backend's stream, and
  # GStreamer's PipeWire source as an outside recorder in the tests.
  mutter pipewire pipewire-bin wireplumber dbus libpipewire-0.3-dev libegl-mesa0
  libgl1-mesa-dri gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
)

qvd_install_packages() {
  local missing=()
  for pkg in "${QVD_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

qvd_build() {
  local preset=$1
  cmake --preset "$preset" -S "$QVD_ROOT" -DQVD_WERROR="${QVD_WERROR:-ON}" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
