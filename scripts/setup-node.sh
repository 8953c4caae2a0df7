#!/usr/bin/env bash
# Installs the npm packages of the browser tests (pinned by package-lock.json). Idempotent.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$ROOT/tests/browser/package.json" ]; then
  cd "$ROOT/tests/browser"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
