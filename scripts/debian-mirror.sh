# Sourced: findDebianMirror prints the Debian archive this machine's apt already uses
# (its base URL, read from the apt configuration), so that nothing here names a mirror.
# Used by scripts/setup.sh and by the test of the package in a minimal Debian tree.

declare -F log >/dev/null || log() { printf '%s\n' "$*" >&2; }

# The Debian archive this machine already uses, read from its apt configuration.
findDebianMirror()
{
    local codename uri
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"

    uri="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' 2>/dev/null \
           | awk -v c="$codename" '$2 == c && $3 == "deb" { print $1; exit }')"

    if [ -z "$uri" ]; then
        # No downloaded lists yet: read the source entries themselves.
        uri="$( { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                   | awk -v c="$codename" '$1 == "deb" { for (i = 2; i <= NF; ++i) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($(i+1) == c) print $i; break } }';
                  for f in /etc/apt/sources.list.d/*.sources; do
                      [ -f "$f" ] || continue
                      awk -v c="$codename" '
                          /^[ \t]*$/ { if (u != "" && s ~ ("(^| )" c "( |$)")) print u; u = ""; s = ""; next }
                          /^URIs:/   { u = $2 }
                          /^Suites:/ { $1 = ""; s = $0 }
                          END        { if (u != "" && s ~ ("(^| )" c "( |$)")) print u }' "$f"
                  done; } | head -n 1)"
    fi

    [ -n "$uri" ] || { log "no Debian archive found in the apt configuration"; return 1; }
    echo "${uri%/}"
}
