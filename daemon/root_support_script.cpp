// The root-support install script. Fixed text, with every value inserted as one single-quoted
// shell word; the script's own failures exit with status 70.
#include "common/shell_quote.h"
#include "daemon/root_support.h"

#include <cstring>
#include <vector>

namespace {

// A single quote inside a quoted word takes four characters at worst, and the outer quotes and the
// NUL take three: the 4 characters of it's get a buffer of 19 bytes.
std::string word(const std::string& text) {
    std::vector<char> buffer(4 * text.size() + 3);
    str_shell_quote(text.c_str(), buffer.data(), buffer.size()); // sized to always fit
    return buffer.data();
}

// Must stay the first part: its `set -eu` rules the whole script, so an unguarded failing command
// or an unset variable ends the run, and steps that may fail carry `|| true`. The -e test covers a
// folder without services, where the pattern itself is the loop value. Units are stopped before
// their files are deleted.
const char* const kRemoveForeignUnits = R"SH(set -eu
for unit_file in /etc/systemd/system/*.service; do
  [ -e "$unit_file" ] || continue
  unit_name=${unit_file##*/}
  if [ "$unit_name" = quernmill-rootd.service ] || [ "$unit_name" = dev.ridadadiri.Gauge.service ] ||
     grep -q dev.ridadadiri.Gauge "$unit_file" 2>/dev/null; then
    systemctl --system disable --now "$unit_name" >/dev/null 2>&1 || true
    rm -f "$unit_file"
    systemctl --system reset-failed "$unit_name" >/dev/null 2>&1 || true
  fi
done
systemctl --system daemon-reload
)SH";

// Only definitions; append_install calls them. Versions are compared part by part: 1.10 is newer
// than 1.9 because 10 has more digits, and 1.2 equals 1.2.0 because a missing or non-numeric part
// counts as 0. The detach functions replace a user's link to the shared binary with a private
// copy, made as that user and renamed over the link. A marker counts only when its owner is the
// uid in its name, since any user can create files in that folder; uid 0 is skipped.
const char* const kFunctions = R"SH(quernhaven_version_newer() {
  a=$1
  b=$2
  while [ -n "$a" ] || [ -n "$b" ]; do
    case $a in *.*) ap=${a%%.*}; a=${a#*.} ;; *) ap=$a; a= ;; esac
    case $b in *.*) bp=${b%%.*}; b=${b#*.} ;; *) bp=$b; b= ;; esac
    case $ap in ''|*[!0-9]*) ap=0 ;; esac
    case $bp in ''|*[!0-9]*) bp=0 ;; esac
    # Leading zeros removed, a longer number is the larger one: no arithmetic overflow.
    ap=$(printf '%s' "$ap" | sed 's/^0*//'); bp=$(printf '%s' "$bp" | sed 's/^0*//')
    if [ "${#ap}" -ne "${#bp}" ]; then
      [ "${#ap}" -gt "${#bp}" ] && return 0
      return 1
    fi
    if [ "$ap" != "$bp" ]; then
      [ "$(printf '%s\n%s\n' "$ap" "$bp" | sort | tail -n 1)" = "$ap" ] && return 0
      return 1
    fi
  done
  return 1
}
detach_shared_binary_link() {
  [ -L "$4" ] || return 0
  [ "$(readlink "$4")" = "$5" ] || return 0
  copy='cp "$1" "$2.detached" && chmod 0755 "$2.detached" && mv -f "$2.detached" "$2"'
  if command -v runuser >/dev/null 2>&1; then
    runuser -u "$1" -- sh -c "$copy" sh "$5" "$4" || true
  elif command -v setpriv >/dev/null 2>&1; then
    setpriv --reuid "$2" --regid "$3" --init-groups sh -c "$copy" sh "$5" "$4" || true
  else
    printf 'Could not give %s a private copy of %s; it will run the updated shared binary.\n' "$1" "$4" >&2
  fi
}
detach_shared_binary_users() {
  for marker in "$system_binary_users_dir"/uid-*; do
    [ -f "$marker" ] || continue
    n=${marker##*/uid-}
    case $n in ''|*[!0-9]*) continue ;; esac
    case $n in *[!0]*) ;; *) continue ;; esac
    [ "$(stat -c %u "$marker")" = "$n" ] || continue
    entry=$(getent passwd "$n") || continue
    name=$(printf '%s' "$entry" | cut -d: -f1)
    gid=$(printf '%s' "$entry" | cut -d: -f4)
    home=$(printf '%s' "$entry" | cut -d: -f6)
    [ -n "$name" ] && [ -d "$home" ] || continue
    state="$home/.local/state/quernhaven"
    detach_shared_binary_link "$name" "$n" "$gid" "$state/quernhavend/quernhavend" "$system_quernhavend_path"
    detach_shared_binary_link "$name" "$n" "$gid" "$state/bin/quernctl" "$system_quernctl_path"
  done
}
)SH";

// Does nothing when SELinux is reported off or its enforce file is absent, so such systems need no
// restorecon. The `exit` ends the calling script, not just the function, unless it is called in a
// subshell.
const char* const kSelinux = R"SH(restore_selinux_context() {
  if command -v selinuxenabled >/dev/null 2>&1 && ! selinuxenabled; then return 0; fi
  [ -e /sys/fs/selinux/enforce ] || return 0
  if ! command -v restorecon >/dev/null 2>&1; then
    echo 'Quern Haven needs restorecon to label its system executables for SELinux. On Fedora, install policycoreutils, then retry.' >&2
    exit 70
  fi
  if ! restorecon -F -- "$1"; then
    echo 'Could not restore the default SELinux labels for Quern Haven executables.' >&2
    exit 70
  fi
}
)SH";
// Apart from the function, which other scripts use with their own paths. The two variables are set
// by append_folders.
const char* const kSelinuxCalls = R"SH(restore_selinux_context "$system_quernhavend_path"
restore_selinux_context "$system_quernctl_path"
)SH";

// Only the socket is started; the `backend list` request then reaches the daemon through it, so
// success shows that both work. `|| ready_status=$?` keeps `set -e` from ending the script before
// the failure is explained. Status 124 is a timeout, and 137 is 128 + 9, the kill sent 2 seconds
// later. `2>&1 >/dev/null`, in this order, captures the error text and drops the list. start_time
// limits the quoted log to this run.
const char* const kStartAndCheck = R"SH(start_time=$(date '+%Y-%m-%d %H:%M:%S')
root_support_failure() {
  echo 'Root Quern Haven support could not start. The app operation was stopped during setup.' >&2
  echo "$1" >&2
  state=$(timeout -k 2s 5s systemctl --system show quernhavend.service --property=ActiveState --property=Result --property=ExecMainStatus 2>/dev/null || true)
  if printf '%s\n' "$state" | grep -qx 'ExecMainStatus=203'; then
    echo 'systemd could not execute /opt/quernhaven/libexec/quernhavend (203/EXEC). Check executable permissions and security policy, including SELinux.' >&2
  fi
  echo 'System service: quernhavend.service' >&2
  printf '%s\n' "$state" >&2
  echo 'Recent service log:' >&2
  timeout -k 2s 5s journalctl --system --unit=quernhavend.service --since="$start_time" --lines=12 --no-pager --quiet --output=cat 2>/dev/null >&2 || true
  echo "Readiness check: $2" >&2
  exit 70
}
timeout -k 2s 5s systemctl --system reset-failed quernhavend.socket quernhavend.service >/dev/null 2>&1 || true
if ! socket_output=$(timeout -k 2s 15s systemctl --system start quernhavend.socket 2>&1); then
  root_support_failure 'The system API socket could not start.' "$socket_output"
fi
ready_status=0
ready_output=$(QUERNHAVEN_HOME=/var/lib/quernhaven QUERNHAVEND_API_SOCKET=/run/quernhavend-api timeout -k 2s 15s "$system_quernctl_path" backend list 2>&1 >/dev/null) || ready_status=$?
if [ "$ready_status" -eq 124 ] || [ "$ready_status" -eq 137 ]; then
  root_support_failure 'The root daemon did not answer an API request within 15 seconds.' "$ready_output"
elif [ "$ready_status" -ne 0 ]; then
  root_support_failure 'The root daemon could not answer an API request.' "$ready_output"
fi
)SH";

// Uid 1000 gives quernhavend-root-helper-1000.service and .socket, which are stopped and deleted.
// The system socket and service are stopped too, because starting a unit that is already active
// changes nothing: the start at the end would leave the old daemon running. Each systemctl call is
// guarded, as the units may not exist.
void append_helper_units(std::string& s, unsigned long uid) {
    std::string id = std::to_string(uid);
    std::string service = word("quernhavend-root-helper-" + id + ".service");
    std::string socket = word("quernhavend-root-helper-" + id + ".socket");
    s += "for unit in " + service + " " + socket +
         "; do\n"
         "  systemctl --system disable --now \"$unit\" >/dev/null 2>&1 || true\n"
         "  rm -f \"/etc/systemd/system/$unit\"\n"
         "done\n"
         "systemctl --system daemon-reload >/dev/null 2>&1 || true\n"
         "systemctl --system stop quernhavend.socket quernhavend.service >/dev/null 2>&1 || "
         "true\n";
}

void append_folders(std::string& s, const RootSupportInputs& in) {
    std::string marker =
        word("/var/lib/quernhaven/system-binary-users/uid-" + std::to_string(in.uid));
    // Mode 1777 lets any user add a marker, while the sticky bit keeps users from deleting each
    // other's.
    s += "mkdir -p /opt/quernhaven/libexec /opt/quernhaven/bin /var/lib/quernhaven "
         "/var/lib/quernhaven/system-binary-users /etc/systemd/system /var/log/quernhaven\n"
         "chmod 1777 /var/lib/quernhaven/system-binary-users\n";
    // The marker records that this user may link to the shared binaries. It is created by root, so
    // it is given to the user: detach_shared_binary_users ignores a marker whose owner differs
    // from its name.
    s += "touch " + marker + " && chown " +
         word(std::to_string(in.uid) + ":" + std::to_string(in.gid)) + " " + marker + " || true\n";
    s += "rm -f /usr/local/libexec/quernhavend-root-helper\n";
    // Used by the functions and by the install, label and start parts, so these lines must come
    // before them; under `set -u` an unset name would end the script.
    s += "system_binary_users_dir='/var/lib/quernhaven/system-binary-users'\n"
         "system_quernhavend_path='/opt/quernhaven/libexec/quernhavend'\n"
         "system_quernctl_path='/opt/quernhaven/bin/quernctl'\n";
}

// The system copies are replaced when one is missing or not executable, or when the user's version
// is newer. An equal or older version leaves them alone, so one user's older installation does not
// downgrade the others.
void append_install(std::string& s, const RootSupportInputs& in) {
    std::string daemon = word(in.daemon_executable);
    std::string ctl = word(in.user_quernctl);
    s += "user_version=$(cat " + word(in.user_version_file) + " 2>/dev/null || true)\n";
    // Users are detached inside the branch but before the installs, while the shared files are
    // still the old ones, so their private copies keep the version they had.
    s += "system_version=$(cat /opt/quernhaven/libexec/version 2>/dev/null || true)\n"
         "if [ ! -x \"$system_quernhavend_path\" ] || [ ! -x \"$system_quernctl_path\" ] ||\n"
         "   quernhaven_version_newer \"$user_version\" \"$system_version\"; then\n"
         "  detach_shared_binary_users\n";
    // `install` fails when source and target are the same file, which would end the script, so -ef
    // skips that case.
    s += "  [ " + daemon + " -ef \"$system_quernhavend_path\" ] || install -m 0755 " + daemon +
         " \"$system_quernhavend_path\"\n";
    s += "  [ " + ctl + " -ef \"$system_quernctl_path\" ] || install -m 0755 " + ctl +
         " \"$system_quernctl_path\"\n";
    // Without a user version the file says root-support. That counts as 0 in the comparison, so a
    // later 0.1 is newer and gets installed.
    s += "  printf '%s\\n' \"${user_version:-root-support}\" > /opt/quernhaven/libexec/version\n"
         "fi\n"
         "[ ! -e /opt/quernhaven/libexec/version ] || chmod 0644 /opt/quernhaven/libexec/version\n";
}

// A here-document with a quoted delimiter: nothing in the unit text is expanded.
void append_file(std::string& s, const char* path, const std::string& text) {
    // The end mark must stand on a line of its own, so the unit text has to end with a line feed.
    s += "cat > ";
    s += path;
    s += " <<'QUERNHAVEN_UNIT_END'\n" + text + "QUERNHAVEN_UNIT_END\n";
}

} // namespace

const char* root_support_selinux_function() {
    return kSelinux;
}

bool root_support_script(const RootSupportInputs& in, std::string& s, std::string& error) {
    // Both unit texts are built first, so a value that does not fit fails before `s` is touched.
    std::string socket_unit, service_unit;
    if (!root_support_socket_unit(socket_unit) ||
        !root_support_service_unit(in.public_base_url, service_unit, error))
        return false;
    // The order matters: old units are stopped, folders and variables set up, functions defined,
    // and only then are files installed and units written.
    s = kRemoveForeignUnits;
    append_helper_units(s, in.uid);
    append_folders(s, in);
    s += kFunctions;
    append_install(s, in);
    append_file(s, "/etc/systemd/system/quernhavend.socket", socket_unit);
    append_file(s, "/etc/systemd/system/quernhavend.service", service_unit);
    // touch keeps an existing log. The reload lets systemd see the unit files just written before
    // the socket is enabled.
    s += "touch /var/log/quernhaven/quernhavend.log\n"
         "chmod 0644 /var/log/quernhaven/quernhavend.log\n"
         "systemctl --system daemon-reload\n"
         "systemctl --system enable quernhavend.socket >/dev/null 2>&1\n";
    // Labels are restored after the executables are in place and before the first start, since
    // SELinux may refuse to run a wrongly labelled daemon.
    s += kSelinux;
    s += kSelinuxCalls;
    s += kStartAndCheck;
    return true;
}
