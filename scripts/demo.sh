#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the main job on its embedded default: the
# demo product is installed with Install through its helper instance and the stand-in engines (as root),
# in its window when a display is present (a person clicks through it), silently otherwise; then with
# Setup through the stand-in install engine, each into a private machine root under build/demo (nothing
# outside build/ is touched).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build"

bin="$top/build/bin"
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/root"
# The main job: the demo product installed with Install (in its window or silently), through its
# elevated helper instance (started by the privileged helper tool from a verified staged copy) and the
# stand-in engines, in a private machine root with its own lock key file. The layout beside the
# installer is the one a product installer ships: the product description and payload, the signed member
# list, the desktop application's installer library and runtime payload.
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

install_demo() {
  local app="$demo/install" root="$demo/install-root" box
  box="$app/common/osx10/Orlex Desktop Common/KSBox"
  mkdir -p "$app/products/DEMO" "$app/resources/osx10" "$app/common/osx10/packages" "$box" \
           "$app/common/osx10/OLV/Lumivex.app/Contents/MacOS" "$root$(getent passwd "$(id -u)" | cut -d: -f6)" \
           "$root$(getent passwd nobody | cut -d: -f6)"
  # The log goes below the console user's home, which the private root holds too.
  chown nobody: "$root$(getent passwd nobody | cut -d: -f6)"
  cp -a "$bin/Install.app" "$app/"
  # The installed product is launched at the end as the console user; the demo names one that exists
  # on every machine rather than looking for a desktop session (the shared runtime's copy of the
  # installer, which launches it, keeps these settings).
  cat > "$app/Install.app/Contents/Resources/platform.conf" <<CONF
root=$root
codesign_anchor=$top/build/codesign/dev-root.pem
console_user=nobody
installer_lock_key_file=$demo/lock.key
CONF
  cp -a "$app/Install.app" "$box/"
  # The privileged helper tool, installed into root-owned folders of the demo: Install starts
  # ("blesses") it and has it start the helper instance. It ends itself when idle and is stopped at the
  # end at the latest; the helper instance it starts gets the installer's settings.
  mkdir -p "$demo/tool"
  cp "$bin/helper_tool/com.orlex.LVHelperTool" "$demo/tool/"
  cat > "$demo/tool/platform.conf" <<CONF
helper_tool_socket=$demo/tool.sock
codesign_anchor=$top/build/codesign/dev-root.pem
helper_tool_staging=$demo/staging
helper_tool_idle_ms=3000
console_user=nobody
CONF
  cp "$app/Install.app/Contents/Resources/platform.conf" "$demo/tool/helper_platform.conf"
  cat >> "$app/Install.app/Contents/Resources/platform.conf" <<CONF
helper_tool=$demo/tool/com.orlex.LVHelperTool
helper_tool_socket=$demo/tool.sock
CONF
  cp "$bin/KSIM.dylib" "$bin/KSPIM.dylib" "$box/"
  cp "$bin/OrlexPIM.dylib" "$app/resources/osx10/"
  printf '#!/bin/sh\necho "desktop application started with: $*" > "%s/desktop-app.txt"\n' "$demo" \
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
  : > "$demo/lock.key"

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
  stop_helper_tool "$demo/tool.sock"
  echo "== Installed files"
  (cd "$root" && find opt -type f | sort)
  cat "$demo/desktop-app.txt" 2>/dev/null || true
  echo "== Install database"
  sqlite3 "$root/var/lib/Orlex/caps/kspim.db" \
    "SELECT QadraCode, ProductVersion, Status FROM product_installation_info;"
  echo "== Log: $(find "$root" -name ROZedadiror.ozu | head -1)"
  # The machine-wide mutex keeps its semaphore set for other installers; this one belongs to the demo's
  # own key file only, so it goes.
  python3 -c 'import os,sys; s=os.stat(sys.argv[1]); print(hex((0xA8<<24)|((s.st_dev&0xFF)<<16)|(s.st_ino&0xFFFF)))' \
    "$demo/lock.key" | xargs -r ipcrm -S 2>/dev/null || true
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
