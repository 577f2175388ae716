#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the main job on its embedded default: the
# demo product is installed with Setup through the stand-in install engine, into a private machine
# root under build/demo (nothing outside build/ is touched).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build"

bin="$top/build/bin"
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/root"
cp "$bin/Setup" "$bin/KSPIM.dylib" "$demo/app/"
cat > "$demo/app/platform.conf" <<CONF
root=$demo/root
codesign_anchor=$top/build/codesign/dev-root.pem
CONF
cp -r "$top/resources/demo/payload" "$demo/payload"
sed "s|@PAYLOAD@|$demo/payload|" "$top/resources/demo/Driver.xml" > "$demo/Driver.xml"

echo "== Installing the demo product with Setup"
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
exit "$code"
