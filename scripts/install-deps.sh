#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: asks dpkg first and runs apt-get only for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # clang with libFuzzer and the sanitizer runtimes, for make fuzz
  clang-14 libclang-rt-14-dev
  # async I/O, UI toolkit, messages, formats
  libboost1.81-dev
  qt6-base-dev qt6-svg-dev libgl-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  # QR codes of the two-factor set-up
  libqrencode-dev
  # the password strength of the settings' password fields
  libzxcvbn-dev
  # the WebRTC transport: ICE and SCTP
  libnice-dev libusrsctp-dev
  # crypto, compression, HTTP
  libsodium-dev libssl-dev openssl libzstd-dev zstd zlib1g-dev libcurl4-openssl-dev
  # the node's DNS resolver and IDNA host conversion
  libc-ares-dev libicu-dev
  # the gateway's user-space TCP/IP stack
  liblwip-dev
  # the node's UPnP IGD client (gateway port mappings)
  libminiupnpc-dev
  # the app host's X11 pointer and keyboard, and its local-network check
  libx11-dev libxcb1-dev libxi-dev libxtst-dev libavahi-client-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils iproute2 iputils-ping procps xdotool xinput util-linux nftables openbox wmctrl
  # locale sources for localedef (the IPC reader under a comma locale)
  locales
  # test oracles: code no one here wrote
  python3 python3-nacl python3-cryptography python3-protobuf python3-toml python3-aioice python3-aiortc python3-networkx nodejs
  python3-dnspython
  # the settings' checks: password strength bands, licence tables and the shipped licence texts
  python3-zxcvbn python3-debian licensecheck
  # the updater's swap script checked by shellcheck; property lists read by the PlistBuddy stand-in
  shellcheck libplist-dev
  libplist-utils desktop-file-utils python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 python3-xlib tar coreutils python3-dbus
  # a desktop's settings manager (XSETTINGS) on the virtual X server: the engine's reduced-motion check
  xsettingsd
  # the accessibility bus and its Python client: Xvfb flows read the app's widgets as AT-SPI exposes them
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # QR decoding, SVG parsing and rendering for the dialogs' and icons' checks
  zbar-tools libxml2-utils librsvg2-bin fonts-material-design-icons-iconfont
  # the user interface's Chinese texts: without a CJK font Qt draws each of their characters as an empty box
  fonts-noto-cjk
  # the connection manager's and the readiness checklist's screenshots: a compact CJK face for their small texts
  fonts-wqy-microhei
  # Noise: live handshakes (dissononce) and the known-answer vector file of another implementation
  python3-dissononce golang-github-flynn-noise-dev python3-zstandard
  # the remote view's checks: key names, screenshots of the picture and their pixels
  python3-evdev imagemagick python3-pil
  # the port-forward window's check fetches through a forwarded port
  curl
  # Debian servers and tools the interop and namespace tests start on loopback (or in a namespace of their own)
  tinyproxy nginx avahi-daemon avahi-utils dbus-daemon coturn stun-server conntrack tcpdump tshark
  stunnel4 microsocks dante-server gnutls-bin dnsmasq-base python3-websockets
  # the SOCKS5 server's checks: a Python SOCKS client, and host names a program resolves from a file of the test's
  python3-socks libnss-wrapper
  # the port-forward benchmark's reference (ssh -L to an sshd started in a namespace; no daemon runs on the host)
  openssh-server
  # a home gateway (UPnP IGD and NAT-PMP) for the port-mapping checks; installing it starts no daemon
  miniupnpd-nftables
  # the port-mapping checks' clients and the benchmark's reference
  miniupnpc natpmpc python3-miniupnpc
  # a browser as WebRTC peer (headless, driven over DevTools)
  chromium
  # the mesh data path's namespace tests and benchmark: traffic, and the references it is measured against
  iperf3 wireguard-go wireguard-tools ethtool
  # the shells whose completion scripts the node's command-line tests check
  zsh fish elvish
  # a process clock moved past midnight for the node's log rotation check
  faketime
  # the statistics export read back by a Prometheus text parser, checked by promtool and scraped by a real server
  python3-prometheus-client prometheus
  # the history files of the device-authorisation checks, written as another TOML writer writes them
  python3-tomli-w
  # the hole punchers' spoofing check: a third host forges punch datagrams it overhears
  python3-scapy
  # the terminal emulator's screens compared with another emulator's after the same recorded bash output
  python3-pyte tmux
  # the terminal descriptions of the mouse report forms a curses program reads in the terminal page's checks, and
  # the X clipboard reader of its clipboard check under Xvfb
  ncurses-term xclip
  # the user-space stack's checks against Linux's TCP: an echo server in a namespace
  socat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package lock (several builds on one machine): wait for it instead of failing.
lock_wait=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${lock_wait[@]}" update -q
$SUDO apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
