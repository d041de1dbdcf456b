#!/bin/sh
# A Wine prefix of its own for one Windows test binary, cloned from the booted template prefix
# in $WINEPREFIX, so that parallel test binaries never share a profile (%LOCALAPPDATA%, HKCU,
# Task Scheduler, Program Files). drive_c/windows is hard-linked: it is by far the largest
# part and Wine only reads it.
#
#   wine-prefix-clone.sh clone DIR   make DIR from the template (replacing an old DIR)
#   wine-prefix-clone.sh end DIR     end DIR's wineserver and remove DIR
#
# The clone also holds C:\qh-links with links made from the Linux side (Wine's own link call
# makes none): file-link -> target.txt and folder-link -> realdir; and drive Q: on the folder
# C:\qh-drive, whose root is a folder path ending in "\".
set -eu
action=$1
dir=$2
case "$action" in
clone)
    template=${WINEPREFIX:-}
    if [ -z "$template" ] || [ ! -f "$template/system.reg" ]; then
        echo "no booted template prefix in WINEPREFIX (qh_wine_start in scripts/lib/setup.sh makes one)" >&2
        exit 1
    fi
    if [ -d "$dir" ]; then
        WINEPREFIX="$dir" wineserver -k 2>/dev/null || true
        rm -rf "$dir"
    fi
    mkdir -p "$dir/drive_c"
    for entry in "$template"/* "$template"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=$(basename "$entry")
        [ "$name" = drive_c ] && continue
        cp -a "$entry" "$dir/"
    done
    for entry in "$template"/drive_c/*; do
        name=$(basename "$entry")
        if [ "$name" = windows ]; then
            cp -al "$entry" "$dir/drive_c/"
        else
            cp -a "$entry" "$dir/drive_c/"
        fi
    done
    links="$dir/drive_c/qh-links"
    rm -rf "$links"
    mkdir -p "$links/realdir"
    printf 'target\n' >"$links/target.txt"
    ln -s target.txt "$links/file-link"
    ln -s realdir "$links/folder-link"
    rm -rf "$dir/drive_c/qh-drive"
    mkdir -p "$dir/drive_c/qh-drive"
    ln -sfn ../drive_c/qh-drive "$dir/dosdevices/q:"
    ;;
end)
    WINEPREFIX="$dir" wineserver -k 2>/dev/null || true
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 clone|end DIR" >&2
    exit 2
    ;;
esac
