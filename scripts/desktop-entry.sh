#!/usr/bin/env bash
# Installs the desktop entry that makes PROGRAM the handler of "vorn:" links
# for this user, and registers it as the default one with gio.
# Usage: scripts/desktop-entry.sh PROGRAM
# The entry goes to $XDG_DATA_HOME/applications (else ~/.local/share/applications);
# gio records the default in the user's mimeapps.list ($XDG_CONFIG_HOME, else ~/.config).
set -euo pipefail
program=$(realpath "${1:?the program to start}")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
entry="$apps/vorn.desktop"
# The program path as one quoted argument of Exec: inside the quotes '"', '`',
# '$' and '\' take a backslash, every backslash is doubled again because the
# value itself is an escaped string, and '%' is written '%%'.
exec_path=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
# The desktop passes the link as the argument (%u); a running Vorn takes it.
cat > "$entry.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Vorn
Comment=Desktop media application
Exec="$exec_path" %u
Terminal=false
Categories=AudioVideo;
MimeType=x-scheme-handler/vorn;
DESKTOP
mv "$entry.tmp" "$entry"
if command -v gio >/dev/null 2>&1; then
  gio mime x-scheme-handler/vorn vorn.desktop >/dev/null
else
  echo "gio not found: $entry is installed, but not registered as the handler of vorn: links" >&2
fi
