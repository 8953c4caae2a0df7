#!/usr/bin/env bash
# The main job on one machine: installs what is needed, builds, starts the local substitute Caldrix
# service with its demo fixture and a copy of a KiCad demo project.
# With a display: starts kicad_caldrix pointed at the service, with the copy chosen as its project,
# and prints the demo account to sign in with. Without one (or with CALDRIX_DEMO_HEADLESS=1): uploads
# the copy with caldrix-bom in thumbnail mode and prints the summary and the part-list page.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CALDRIX_BUILD_DIR:-$ROOT/build}"
DEMO_PROJECT="${CALDRIX_DEMO_PROJECT:-/usr/share/kicad/demos/ecc83}"
DEMO_USER="${CALDRIX_DEMO_USER:-alice@acme.example}"
DEMO_PASSWORD="${CALDRIX_DEMO_PASSWORD:-alice-demo-1}"  # the demo fixture's public demo account

"$ROOT/scripts/setup.sh"
# Only the programs: the tests and benchmarks need packages the demo does not install.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALDRIX_BUILD_TESTS=OFF -DCALDRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target caldrix-substitute caldrix-bom kicad_caldrix

WORK="$(mktemp -d /tmp/caldrix-demo-XXXXXX)"
SUBSTITUTE_DIR="$WORK/substitute"
SUBSTITUTE_PID=""
cleanup() {
  if [ -n "$SUBSTITUTE_PID" ]; then kill "$SUBSTITUTE_PID" 2>/dev/null || true; wait "$SUBSTITUTE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Port 0: the substitute picks a free port and writes it into the deployment file.
"$BUILD/tools/substitute/caldrix-substitute" --output-dir "$SUBSTITUTE_DIR" --port 0 --no-persist --quiet \
  >"$WORK/substitute.log" 2>&1 &
SUBSTITUTE_PID=$!
for _ in $(seq 1 100); do
  [ -s "$SUBSTITUTE_DIR/deployment.json" ] && break
  kill -0 "$SUBSTITUTE_PID" 2>/dev/null || { cat "$WORK/substitute.log"; exit 1; }
  sleep 0.1
done
export CALDRIX_DEPLOYMENT="$SUBSTITUTE_DIR/deployment.json"
API_URL="$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["environments"]["Production"]["webUrl"].replace(d["webPrefix"], d["apiPrefix"], 1))' "$CALDRIX_DEPLOYMENT")"
echo "Substitute service running: $API_URL (deployment file $CALDRIX_DEPLOYMENT)"

cp -r "$DEMO_PROJECT" "$WORK/project"
chmod -R u+w "$WORK/project"
PROJECT_FILE="$(ls "$WORK"/project/*.kicad_pro | head -n1)"
export HOME="$WORK/home"  # the demo leaves the user's own settings alone
mkdir -p "$HOME/caldrix_kicad_integration"

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ "${CALDRIX_DEMO_HEADLESS:-0}" != 1 ]; then
  # The desktop program, set up as a user would have it: kicad-cli found, the demo copy as project,
  # thumbnails on. Sign-in, the settings and "Create/Update BOM" are the user's.
  python3 - "$HOME/caldrix_kicad_integration/caldrix_settings.json" "$PROJECT_FILE" <<'PY'
import json, shutil, sys
settings = {"environment": "Production", "kicadCli": shutil.which("kicad-cli") or "",
            "kicadProject": sys.argv[2], "thumbnailMethod": "Schematic Library Images"}
with open(sys.argv[1], "w") as f:
    json.dump(settings, f, indent=4)
PY
  chmod 600 "$HOME/caldrix_kicad_integration/caldrix_settings.json"
  echo
  echo "kicad_caldrix starts now, with $(basename "$PROJECT_FILE") (a copy in $WORK/project) as its project."
  echo "Sign in as $DEMO_USER, password $DEMO_PASSWORD (the demo fixture's account), then press"
  echo "\"Create/Update BOM\". \"Locate\" opens the part list on the service's page; your browser asks"
  echo "to trust the demo CA ($SUBSTITUTE_DIR/ca.pem) first. Close the window to end the demo."
  "$BUILD/src/app/kicad_caldrix" || echo "kicad_caldrix ended with status $?" >&2
  exit 0
fi

# Sign in once as the demo user, the way a CI job gets its refresh token; it is passed on through the
# environment only, never on a command line.
CALDRIX_REFRESH_TOKEN="$(curl -sS --fail --cacert "$SUBSTITUTE_DIR/ca.pem" "$API_URL/v1/oauth/token" \
  --data-urlencode grant_type=password --data-urlencode "username=$DEMO_USER" \
  --data-urlencode "password=$DEMO_PASSWORD" --data-urlencode "plugin=Name: KiCad Integration (demo)" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])')"
export CALDRIX_REFRESH_TOKEN

echo "Uploading $(basename "$PROJECT_FILE") with caldrix-bom (thumbnails on)..."
set +e
"$BUILD/src/cli/caldrix-bom" --project "$PROJECT_FILE" --thumbnails yes --json | tee "$WORK/summary.json"
STATUS=${PIPESTATUS[0]}
set -e
if [ "$STATUS" -ne 0 ]; then
  echo "caldrix-bom failed with status $STATUS" >&2
  exit "$STATUS"
fi
URL="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["partListUrl"])' "$WORK/summary.json")"
echo
echo "Part-list page: $URL"
echo "(sign in there as $DEMO_USER while the substitute runs; it stops when this script ends)"
if [ -t 0 ] && [ -z "${CI:-}" ]; then
  read -r -p "Press Enter to stop the substitute service... " _ || true
fi
