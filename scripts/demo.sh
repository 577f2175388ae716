#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the main job on its embedded default: the
# demo product is installed silently with Install through its helper instance and the stand-in engines
# (as root), then with Setup through the stand-in install engine, each into a private machine root under
# build/demo (nothing outside build/ is touched).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build"

bin="$top/build/bin"
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/root"
# The main job: the demo product installed silently with Install, through its elevated helper instance
# (started directly, as root) and the stand-in engines, in a private machine root with its own lock key
# file. The layout beside the installer is the one a product installer ships: the product description
# and payload, the signed member list, the desktop application's installer library and runtime payload.
install_demo() {
  local app="$demo/install" root="$demo/install-root" box
  box="$app/common/osx10/Orlex Desktop Common/KSBox"
  mkdir -p "$app/products/DEMO" "$app/resources/osx10" "$app/common/osx10/packages" "$box" \
           "$app/common/osx10/OLV/Lumivex.app/Contents/MacOS" "$root$(getent passwd "$(id -u)" | cut -d: -f6)"
  cp -a "$bin/Install.app" "$app/"
  cat > "$app/Install.app/Contents/Resources/platform.conf" <<CONF
root=$root
codesign_anchor=$top/build/codesign/dev-root.pem
CONF
  cp -a "$app/Install.app" "$box/"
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
  echo '<Config><UIConfig><SkipLaunch>true</SkipLaunch></UIConfig></Config>' > "$app/resources/Config.xml"
  echo '<ApplicationInfo/>' > "$app/common/osx10/packages/ApplicationInfo.xml"
  "$bin/tavix-metadata-sign" appinfo --key "$top/build/codesign/metadata-key.pem" --folder "$app" \
    Install.app/Contents/MacOS/Install products/Driver.xml products/DEMO/Application.json resources/Config.xml \
    common/osx10/packages/ApplicationInfo.xml
  : > "$demo/lock.key"
  echo "installer_lock_key_file=$demo/lock.key" >> "$app/Install.app/Contents/Resources/platform.conf"

  echo "== Installing the demo product with Install --silent=1"
  set +e
  "$app/Install.app/Contents/MacOS/Install" --silent=1 | tr '\r' '\n' | grep -v '^$'
  code=${PIPESTATUS[0]}
  set -e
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

code=0
if [ "$(id -u)" -eq 0 ]; then
  install_demo
  install_code=$code
else
  echo "== Install's demo starts its helper instance directly only as root; run this script as root for it"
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
