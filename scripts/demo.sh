#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds what the demo runs, and runs the main job on its
# embedded default: the demo product is installed with Install through its helper instance and the
# stand-in engines (as root), in its window when a display is present (a person clicks through it),
# silently otherwise; then with Setup through the stand-in install engine. Results go to build/demo.
# The build and everything written in the checkout are done as the checkout's owner, also when the
# script runs as root (sudo in one's own checkout); run as another user, the script builds and then
# runs itself again through sudo for the rest, or runs only Setup's example when sudo cannot be used.
# As root, whatever root runs or loads is first copied, read as the checkout's owner, into a run folder
# of root's own under /tmp that the console user the product is launched as can reach wherever the
# checkout is (a home folder is often closed to other accounts); Install and Setup run there, the
# folder is removed when the script ends, also on failure, and its machine roots kept in build/demo.
# DEMO_PREBUILT=1 runs on the build in build/ as it is (no package check, no build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/build/demo"

# The checkout's owner. As root in a checkout of another account, commands that read or write the
# checkout run as that account (with its home and groups; the folder's group for an unknown account).
owner_uid=$(stat -c %u "$top")
owner_gid=$(stat -c %g "$top")
owner_home=/
owner_groups=(--clear-groups)
if owner_entry=$(getent passwd "$owner_uid"); then
  owner_gid=$(cut -d: -f4 <<<"$owner_entry")
  owner_home=$(cut -d: -f6 <<<"$owner_entry")
  owner_groups=(--init-groups)
fi
as_owner() {
  if [ "$(id -u)" -ne 0 ] || [ "$owner_uid" -eq 0 ]; then
    "$@"
  else
    HOME=$owner_home setpriv --reuid="$owner_uid" --regid="$owner_gid" "${owner_groups[@]}" -- "$@"
  fi
}

if [ "${DEMO_PREBUILT:-0}" != "1" ]; then
  bash "$top/scripts/install-deps.sh"
  echo "== Building the programs, libraries and stand-ins the demo runs"
  as_owner bash "$top/scripts/build.sh" "$top/build" --target demo
fi

# With a display (DISPLAY set) Install runs with its window and a person clicks through the install;
# without one, or with DEMO_SILENT=1, it runs silently.
windowed=""
if [ -n "${DISPLAY:-}" ] && [ "${DEMO_SILENT:-0}" != "1" ]; then
  windowed=1
fi

# Another user runs the rest as root through sudo, on the build just made, keeping the display.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && echo "== Install's part of the demo runs as root: asking sudo" && sudo -v; then
    display=()
    [ -n "$windowed" ] && display=(DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}")
    exec sudo -- env DEMO_PREBUILT=1 DEMO_SILENT="${DEMO_SILENT:-0}" "${display[@]}" bash "$top/scripts/demo.sh"
  fi
  echo "== Install's part of the demo needs root (sudo bash scripts/demo.sh); running only Setup's example"
fi

# Where the programs, keys and demo files are taken from: the checkout, or as root the run folder's copies.
bin="$top/build/bin"
keys="$top/build/codesign"
res="$top/resources"
as_owner rm -rf "$demo"
as_owner mkdir -p "$demo"
# The account the installed product is launched as at the end.
console=nobody
run=""

# Ends the helper tool listening on the socket (found by the socket's peer), if it still runs.
stop_helper_tool() {
  python3 - "$1" <<'PY' || true
import os, signal, socket, struct, sys, time
try:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(sys.argv[1])
        pid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
except OSError:
    sys.exit(0)
os.kill(pid, signal.SIGTERM)
deadline = time.monotonic() + 10
while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
    time.sleep(0.02)
PY
}

# Ends what the run folder's Install left (the helper tool, the semaphore set of the demo's own lock
# key file: the machine-wide mutex keeps its set for other installers) and removes the folder.
cleanup() {
  [ -n "$run" ] && [ -d "$run" ] || return 0
  stop_helper_tool "$run/tool.sock"
  if [ -e "$run/lock.key" ]; then
    python3 -c 'import os,sys; s=os.stat(sys.argv[1]); print(hex((0xA8<<24)|((s.st_dev&0xFF)<<16)|(s.st_ino&0xFFFF)))' \
      "$run/lock.key" | xargs -r ipcrm -S 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Copies a file or folder of the checkout into a folder of root's, read as the checkout's owner (links
# followed as that account follows them): the copy is root's, with no set-id bits and writable by root only.
take() {
  local name
  name=$(basename "$1")
  as_owner tar -C "$(dirname "$1")" -chf - "$name" | tar -C "$2" -xf - --no-same-owner
  chmod -R go-w,ug-s "$2/$name"
}

# Copies a file or folder root made into a folder of the checkout, written as the checkout's owner, who
# can then change and remove all of it.
give() {
  local name
  name=$(basename "$1")
  tar -C "$(dirname "$1")" -cf - "$name" | as_owner tar -C "$2" -xf -
  as_owner chmod -R u+rwX "$2/$name"
}

# Whether an account can reach (search) a folder.
reachable_by() {
  setpriv --reuid="$(id -u "$1")" --regid="$(id -g "$1")" --clear-groups -- test -x "$2" 2>/dev/null
}

# One line on why Install ended with a failure: a machine root the console user cannot reach, else the
# last error line of Install's log.
explain_failure() {
  local root=$1 log=$2 line=""
  if ! reachable_by "$console" "$root"; then
    echo "== Install failed (exit code $code): the console user $console, who the product is launched as, cannot reach $root"
    return
  fi
  [ -n "$log" ] && line=$(awk -F' [|] ' '/[|] \[(ERROR|FATAL)\] [|]/ { last = $NF } END { print last }' "$log" | cut -c1-300)
  echo "== Install failed (exit code $code): ${line:-no error line in its log}"
}

# The run folder (0755, root's, no closed folder above it) with root's copies of what root runs or
# loads and of the demo files they read.
make_run_folder() {
  umask 022
  run=$(mktemp -d /tmp/tavix-demo.XXXXXX)
  chmod 755 "$run"
  mkdir -p "$run/bin/helper_tool" "$run/codesign" "$run/resources/demo" "$run/resources/page/images"
  local f
  for f in Install.app KSIM.dylib KSPIM.dylib OrlexPIM.dylib Setup tavix-metadata-sign; do
    take "$bin/$f" "$run/bin"
  done
  take "$bin/helper_tool/com.orlex.LVHelperTool" "$run/bin/helper_tool"
  take "$keys/dev-root.pem" "$run/codesign"
  take "$keys/metadata-key.pem" "$run/codesign"
  take "$res/demo/Driver.xml" "$run/resources/demo"
  take "$res/demo/payload" "$run/resources/demo"
  take "$res/page/images/appIcon.png" "$run/resources/page/images"
  take "$res/page/images/appIcon2x.png" "$run/resources/page/images"
  bin="$run/bin"
  keys="$run/codesign"
  res="$run/resources"
}

# The main job: the demo product installed with Install (in its window or silently), through its
# elevated helper instance (started by the privileged helper tool from a verified staged copy) and the
# stand-in engines, in a private machine root with its own lock key file, all in the run folder. The
# layout beside the installer is the one a product installer ships: the product description and
# payload, the signed member list, the desktop application's installer library and runtime payload.
install_demo() {
  local app="$run/install" root="$run/install-root" anchor="$keys/dev-root.pem" box log
  box="$app/common/osx10/Orlex Desktop Common/KSBox"
  mkdir -p "$app/products/DEMO" "$app/resources/osx10" "$app/common/osx10/packages" "$box" \
           "$app/common/osx10/OLV/Lumivex.app/Contents/MacOS" "$root$(getent passwd "$(id -u)" | cut -d: -f6)" \
           "$root$(getent passwd "$console" | cut -d: -f6)"
  # The log goes below the console user's home, which the private root holds too.
  chown "$console": "$root$(getent passwd "$console" | cut -d: -f6)"
  cp -a "$bin/Install.app" "$app/"
  # The installed product is launched at the end as the console user; the demo names one that exists
  # on every machine rather than looking for a desktop session (the shared runtime's copy of the
  # installer, which launches it, keeps these settings).
  cat > "$app/Install.app/Contents/Resources/platform.conf" <<CONF
root=$root
codesign_anchor=$anchor
console_user=$console
installer_lock_key_file=$run/lock.key
CONF
  cp -a "$app/Install.app" "$box/"
  # The privileged helper tool, installed into root-owned folders of the run folder: Install starts
  # ("blesses") it and has it start the helper instance. It ends itself when idle and is stopped at the
  # end at the latest; the helper instance it starts gets the installer's settings.
  mkdir -p "$run/tool"
  cp "$bin/helper_tool/com.orlex.LVHelperTool" "$run/tool/"
  cat > "$run/tool/platform.conf" <<CONF
helper_tool_socket=$run/tool.sock
codesign_anchor=$anchor
helper_tool_staging=$run/staging
helper_tool_idle_ms=3000
console_user=$console
CONF
  cp "$app/Install.app/Contents/Resources/platform.conf" "$run/tool/helper_platform.conf"
  cat >> "$app/Install.app/Contents/Resources/platform.conf" <<CONF
helper_tool=$run/tool/com.orlex.LVHelperTool
helper_tool_socket=$run/tool.sock
CONF
  cp "$bin/KSIM.dylib" "$bin/KSPIM.dylib" "$box/"
  cp "$bin/OrlexPIM.dylib" "$app/resources/osx10/"
  printf '#!/bin/sh\necho "desktop application started with: $*" > "%s/desktop-app.txt"\n' "$run" \
    > "$app/common/osx10/OLV/Lumivex.app/Contents/MacOS/Lumivex"
  chmod 755 "$app/common/osx10/OLV/Lumivex.app/Contents/MacOS/Lumivex"
  sed -e "s|@PAYLOAD@|./DEMO/|" \
      -e "s|</EsdDirectory>|</EsdDirectory><MinimumSupportedRuntimeVersion>1.0</MinimumSupportedRuntimeVersion>|" \
      "$res/demo/Driver.xml" > "$app/products/Driver.xml"
  cp -r "$res/demo/payload/." "$app/products/DEMO/"
  echo '{"SupportedLanguages": {"Language": ["en_US"]}}' > "$app/products/DEMO/Application.json"
  # The product's icons, which the install keeps in the shared resources folder of its base version.
  mkdir -p "$app/resources/content/images"
  cp "$res/page/images/appIcon.png" "$res/page/images/appIcon2x.png" "$app/resources/content/images/"
  # With a display the person installing sees the install options and, at the end, the finish screen
  # with its Launch button; the silent form keeps the configuration it always had.
  if [ -n "$windowed" ]; then
    echo '<Config><UIConfig><ShowInstallOptions>true</ShowInstallOptions><HidePIIScreen>true</HidePIIScreen><SkipLaunch>true</SkipLaunch><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>' > "$app/resources/Config.xml"
  else
    echo '<Config><UIConfig><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>' > "$app/resources/Config.xml"
  fi
  echo '<ApplicationInfo/>' > "$app/common/osx10/packages/ApplicationInfo.xml"
  "$bin/tavix-metadata-sign" appinfo --key "$keys/metadata-key.pem" --folder "$app" \
    Install.app/Contents/MacOS/Install products/Driver.xml products/DEMO/Application.json resources/Config.xml \
    common/osx10/packages/ApplicationInfo.xml
  : > "$run/lock.key"

  set +e
  if [ -n "$windowed" ]; then
    echo "== Installing the demo product with Install in its window on display $DISPLAY: click through it"
    "$app/Install.app/Contents/MacOS/Install"
    code=$?
  else
    echo "== Installing the demo product with Install --silent=1"
    "$app/Install.app/Contents/MacOS/Install" --silent=1 | tr '\r' '\n' | grep -v '^$'
    code=${PIPESTATUS[0]}
  fi
  set -e
  stop_helper_tool "$run/tool.sock"
  # The machine root and what the desktop application wrote stay in build/demo.
  give "$root" "$demo"
  [ -e "$run/desktop-app.txt" ] && give "$run/desktop-app.txt" "$demo"
  root="$demo/install-root"
  log=$(find "$root" -name ROZedadiror.ozu | head -1)
  [ "$code" -ne 0 ] && explain_failure "$run/install-root" "$log"
  echo "== Installed files"
  (cd "$root" && find opt -type f 2>/dev/null | sort) || true
  cat "$demo/desktop-app.txt" 2>/dev/null || true
  echo "== Install database"
  sqlite3 "$root/var/lib/Orlex/caps/kspim.db" \
    "SELECT QadraCode, ProductVersion, Status FROM product_installation_info;" 2>/dev/null || true
  echo "== Log: ${log:-none written}"
}

code=0
install_code=0
# Setup's example runs in build/demo, as root in the run folder (its machine root then kept in build/demo).
setup_dir="$demo"
if [ "$(id -u)" -eq 0 ]; then
  make_run_folder
  install_demo
  install_code=$code
  setup_dir="$run/setup"
fi

mkdir -p "$setup_dir/app" "$setup_dir/root"
cp "$bin/Setup" "$bin/KSPIM.dylib" "$setup_dir/app/"
cat > "$setup_dir/app/platform.conf" <<CONF
root=$setup_dir/root
codesign_anchor=$keys/dev-root.pem
CONF
cp -r "$res/demo/payload" "$setup_dir/payload"
sed "s|@PAYLOAD@|$setup_dir/payload|" "$res/demo/Driver.xml" > "$setup_dir/Driver.xml"

echo "== Installing the demo product with Setup (the second example)"
set +e
"$setup_dir/app/Setup" --driverXML="$setup_dir/Driver.xml" --install=1 | tr '\r' '\n'
code=${PIPESTATUS[0]}
set -e
[ "$setup_dir" != "$demo" ] && give "$setup_dir/root" "$demo"
echo "== Installed files"
(cd "$demo/root" && find opt -type f | sort)
echo "== Install database"
sqlite3 "$demo/root/var/lib/Orlex/caps/kspim.db" \
  "SELECT QadraCode, ProductVersion, Status FROM product_installation_info;"
echo "== Log: $demo/root/var/log/Orlex/Installers/Install.log"
[ "$install_code" -ne 0 ] && exit "$install_code"
exit "$code"
