#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds what the demo runs, and runs the main job on its
# embedded default: the demo product is installed with Install through its helper instance and the
# stand-in engines (as root), in its window when a display is present (a person clicks through it),
# silently otherwise; then with Setup through the stand-in install engine. Results go to build/demo.
# Install runs in a run folder of its own under /tmp that the console user the product is launched as
# can reach wherever the checkout is (a home folder is often closed to other accounts); the folder is
# removed when the script ends, also on failure, and its machine root kept in build/demo.
# DEMO_PREBUILT=1 runs on the build in build/ as it is (no package check, no build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${DEMO_PREBUILT:-0}" != "1" ]; then
  bash "$top/scripts/install-deps.sh"
  echo "== Building the programs, libraries and stand-ins the demo runs"
  bash "$top/scripts/build.sh" "$top/build" --target demo
fi

bin="$top/build/bin"
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/root"
# The account the installed product is launched as at the end.
console=nobody
run=""
# The main job: the demo product installed with Install (in its window or silently), through its
# elevated helper instance (started by the privileged helper tool from a verified staged copy) and the
# stand-in engines, in a private machine root with its own lock key file, all in the run folder. The
# layout beside the installer is the one a product installer ships: the product description and
# payload, the signed member list, the desktop application's installer library and runtime payload.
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

install_demo() {
  # A folder of its own (0755) that the console user can reach, with no closed folder above it.
  run=$(mktemp -d /tmp/tavix-demo.XXXXXX)
  chmod 755 "$run"
  local app="$run/install" root="$run/install-root" anchor="$run/dev-root.pem" box log
  box="$app/common/osx10/Orlex Desktop Common/KSBox"
  cp "$top/build/codesign/dev-root.pem" "$anchor"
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
      "$top/resources/demo/Driver.xml" > "$app/products/Driver.xml"
  cp -r "$top/resources/demo/payload/." "$app/products/DEMO/"
  echo '{"SupportedLanguages": {"Language": ["en_US"]}}' > "$app/products/DEMO/Application.json"
  # The product's icons, which the install keeps in the shared resources folder of its base version.
  mkdir -p "$app/resources/content/images"
  cp "$top/resources/page/images/appIcon.png" "$top/resources/page/images/appIcon2x.png" "$app/resources/content/images/"
  # With a display the person installing sees the install options and, at the end, the finish screen
  # with its Launch button; the silent form keeps the configuration it always had.
  if [ -n "$windowed" ]; then
    echo '<Config><UIConfig><ShowInstallOptions>true</ShowInstallOptions><HidePIIScreen>true</HidePIIScreen><SkipLaunch>true</SkipLaunch><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>' > "$app/resources/Config.xml"
  else
    echo '<Config><UIConfig><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>' > "$app/resources/Config.xml"
  fi
  echo '<ApplicationInfo/>' > "$app/common/osx10/packages/ApplicationInfo.xml"
  "$bin/tavix-metadata-sign" appinfo --key "$top/build/codesign/metadata-key.pem" --folder "$app" \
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
  cp -a "$root" "$demo/install-root"
  cp "$run/desktop-app.txt" "$demo/" 2>/dev/null || true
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
  cleanup
}

# With a display (DISPLAY set) Install runs with its window and a person clicks through the install;
# without one, or with DEMO_SILENT=1, it runs silently.
windowed=""
if [ -n "${DISPLAY:-}" ] && [ "${DEMO_SILENT:-0}" != "1" ]; then
  windowed=1
fi

code=0
if [ "$(id -u)" -eq 0 ]; then
  install_demo
  install_code=$code
else
  echo "== Install's demo starts its helper tool and helper instance only as root; run this script as root for it"
  install_code=0
fi

cp "$bin/Setup" "$bin/KSPIM.dylib" "$demo/app/"
cat > "$demo/app/platform.conf" <<CONF
root=$demo/root
codesign_anchor=$top/build/codesign/dev-root.pem
CONF
cp -r "$top/resources/demo/payload" "$demo/payload"
sed "s|@PAYLOAD@|$demo/payload|" "$top/resources/demo/Driver.xml" > "$demo/Driver.xml"

echo "== Installing the demo product with Setup (the second example)"
set +e
"$demo/app/Setup" --driverXML="$demo/Driver.xml" --install=1 | tr '\r' '\n'
code=${PIPESTATUS[0]}
set -e
echo "== Installed files"
(cd "$demo/root" && find opt -type f | sort)
echo "== Install database"
sqlite3 "$demo/root/var/lib/Orlex/caps/kspim.db" \
  "SELECT QadraCode, ProductVersion, Status FROM product_installation_info;"
echo "== Log: $demo/root/var/log/Orlex/Installers/Install.log"
[ "$install_code" -ne 0 ] && exit "$install_code"
exit "$code"
