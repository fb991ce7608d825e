#!/usr/bin/env bash
# Installs the locked dependencies of the WhatsApp service (without any
# browser download) and runs its test suites; exits with the test runner's code.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1

export PUPPETEER_SKIP_DOWNLOAD=1
export PUPPETEER_SKIP_CHROMIUM_DOWNLOAD=1

npm ci --no-audit --no-fund || exit $?
node --test test/
exit $?
