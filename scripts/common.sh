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
  # swaynag), waybar, mako, wayvnc for pointer clicks and grim for pictures; zenity, the
  # question's dialog where the notification server draws no buttons.
  dbus-daemon sway waybar mako-notifier grim wayvnc zenity
  # GNOME's virtual monitors: a headless mutter with PipeWire and WirePlumber on a bus of
  # its own (Mesa for its surfaceless renderer), libpipewire for the backend's stream, and
  # GStreamer's PipeWire source as an outside recorder in the tests.
  mutter pipewire pipewire-bin wireplumber dbus libpipewire-0.3-dev libegl-mesa0
  libgl1-mesa-dri gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  # The X11 backend (libX11 with libXrandr) and its tests: Xorg with the dummy driver as
  # root, i3 as the window manager (with a font for its titles), xrandr as another RandR
  # client, and x11vnc streaming a monitor's rectangle.
  libx11-dev libxrandr-dev xserver-xorg-core xserver-xorg-video-dummy i3-wm fonts-dejavu-core
  x11-xserver-utils x11vnc
)

# How long the scripts wait for another program (an update, another install) to let go of
# the package system before they give up, in seconds.
QVD_APT_LOCK_TIMEOUT=${QVD_APT_LOCK_TIMEOUT:-300}

# Whether apt-get's standard error (in the file $1) says that another program held a lock,
# at once or after apt-get's own wait; a lock it may not open (no root) is no such case.
qvd_apt_lock_was_held() {
  grep -Eq 'Could not get lock|Unable to acquire the dpkg frontend lock|another process using' "$1" &&
    ! grep -Eq 'Permission denied|are you root' "$1"
}

# apt-get "$@", through sudo when not root, waiting at most QVD_APT_LOCK_TIMEOUT seconds for
# the package system's locks, and saying so on standard error. apt-get waits for dpkg's lock
# itself (DPkg::Lock::Timeout) but fails at once on the package lists' lock that `update`
# takes, so a try that failed on a lock is made again each second until the time is up.
qvd_apt_get() {
  local sudo="" err status said="" left
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  local deadline=$((SECONDS + QVD_APT_LOCK_TIMEOUT))
  err=$(mktemp)
  while :; do
    # The first try does not wait, so that a lock held now is said before waiting for it.
    left=0
    [ -z "$said" ] || left=$((deadline > SECONDS ? deadline - SECONDS : 0))
    status=0
    # English messages, so that a lock failure can be told from the others.
    $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 LANGUAGE= \
      apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$err" || status=$?
    if [ "$status" -eq 0 ] || ! qvd_apt_lock_was_held "$err" || ((SECONDS >= deadline)); then
      break
    fi
    if [ -z "$said" ]; then
      echo "${0##*/}: the package system is in use (its lock is" \
        "$(grep -m1 -o 'held by process.*' "$err" || echo held));" \
        "waiting for it, at most ${QVD_APT_LOCK_TIMEOUT} s" >&2
      said=1
    fi
    sleep 1
  done
  local lockFailed=""
  qvd_apt_lock_was_held "$err" && lockFailed=1
  cat "$err" >&2
  rm -f "$err"
  if [ "$status" -ne 0 ] && [ -n "$lockFailed" ]; then
    echo "${0##*/}: gave up waiting for the package system after ${QVD_APT_LOCK_TIMEOUT} s" >&2
  fi
  return "$status"
}

qvd_install_packages() {
  local missing=()
  for pkg in "${QVD_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    qvd_apt_get update -qq
    qvd_apt_get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

qvd_build() {
  local preset=$1
  cmake --preset "$preset" -S "$QVD_ROOT" -DQVD_WERROR="${QVD_WERROR:-ON}" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
