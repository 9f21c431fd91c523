#!/usr/bin/env bash
# Page test: headless Chromium (playwright-core) against `kvr_desk --serve`.
# Exit 77 (skipped) only when chromium is missing.
set -euo pipefail
desk="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x /usr/bin/chromium ]; then
  echo "chromium is not installed: skipped"
  exit 77
fi
if [ ! -d "$root/web/node_modules/playwright-core" ]; then
  echo "web/node_modules/playwright-core is missing: the build runs npm ci in web/" >&2
  exit 1
fi
exec node "$root/tools/shell/page_test.mjs" "$desk"
