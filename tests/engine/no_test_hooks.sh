#!/usr/bin/env bash
# The installed program and engine module hold no test entry point and do not
# link the engine's call that trusts a certificate for a host; the test build
# of the module, given as the second argument, does, which shows the check
# would see one.
# Arguments: PORTABLE_FOLDER TEST_ENGINE_MODULE
set -euo pipefail
portable=$1 testing=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

module=$portable/libkorvela-engine.so program=$portable/korvela-downloader
[ -f "$module" ] && [ -f "$program" ] || fail "nothing installed in $portable"

exported=$(nm -D --defined-only "$module" | awk '{ print $3 }' | grep '^korvela_' | sort | tr '\n' ' ')
[ "$exported" = "korvela_engine_abi korvela_engine_module " ] || fail "the module exports: $exported"

for binary in "$module" "$program"; do
  # grep -q stops reading early; with pipefail nm's broken pipe would count
  # as a failure, so the listing is read whole first.
  if grep -q 'webkit_network_session_allow_tls_certificate_for_host' <<<"$(nm -D --undefined-only "$binary")"; then
    fail "$(basename "$binary") links the engine's call that trusts a certificate"
  fi
  # Symbol tables and debug information name every function that is there.
  if grep -qaiE 'trust_certificate_for_host|AllowTlsCertificateForHost' "$binary"; then
    fail "$(basename "$binary") holds a test entry point"
  fi
done

grep -q ' korvela_engine_trust_certificate_for_host$' <<<"$(nm -D --defined-only "$testing")" ||
  fail "the test build of the module has no trust entry point, so the check above proves nothing"
grep -q 'webkit_network_session_allow_tls_certificate_for_host' <<<"$(nm -D --undefined-only "$testing")" ||
  fail "the test build of the module does not link the engine's trust call"
echo "ok"
