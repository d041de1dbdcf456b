// Texts of recipe backends: the systemd unit, the starter script and the launcher script.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_bundled_units.h"
#include "daemon/backend_recipes_internal.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Builds the texts that a recipe backend runs from: the unit file, a starter script to be edited
// by the user, and a launcher script around a typed command. Both scripts share a head with strict
// shell options and the quoted names. The launcher then defines a function holding copies of the
// start-up files, calls it under an error reporter, and ends with the command. Nothing is written
// to disk here; the caller stores the returned texts.
enum : uint64_t { kInlineLimit = 131072 };

const char* const kReportFailure = R"SH(__quernhaven_inline_startup_report_failure() {
  __qh_status=$1
  __qh_file=$2
  __qh_line=$3
  [ "${BASH_SUBSHELL:-0}" = 0 ] || return 0
  [ -z "${__qh_reported:-}" ] || return 0
  __qh_reported=1
  __qh_origin=$(awk -v n="$__qh_line" '
    /^# --- Begin inline / { name = $5; start = NR; next }
    /^# --- End inline / { if (name != "" && n > start && n < NR) { print name " " (n - start); exit } name = "" }
  ' "$__qh_file" 2>/dev/null || true)
  __qh_text=$(sed -n "${__qh_line}p" "$__qh_file" 2>/dev/null || true)
  printf 'Quern Haven: this launcher stopped because a command from your shell startup files exited with status %s.\n' "$__qh_status" >&2
  if [ -n "$__qh_origin" ]; then
    printf '  ~/%s: %s\n' "${__qh_origin%% *}" "$__qh_text" >&2
    printf '  Quern Haven copied that file into %s when this app was installed. Edit or remove line %s there.\n' "$__qh_file" "$__qh_line" >&2
  else
    printf '  %s line %s: %s\n' "$__qh_file" "$__qh_line" "$__qh_text" >&2
  fi
}
__qh_had_u=0
case $- in *u*) __qh_had_u=1 ;; esac
__qh_had_E=0
case $- in *E*) __qh_had_E=1 ;; esac
set +u
set -E
trap '__quernhaven_inline_startup_report_failure "$?" "${BASH_SOURCE[0]}" "$LINENO"' ERR
__quernhaven_inline_startup
trap - ERR
if [ "$__qh_had_E" = 0 ]; then set +E; fi
if [ "$__qh_had_u" = 1 ]; then set -u; fi
unset __qh_had_u __qh_had_E __qh_reported __qh_status __qh_file __qh_line __qh_origin __qh_text
unset -f __quernhaven_inline_startup __quernhaven_inline_startup_report_failure
)SH";

// The whole NAME=value is quoted as one word, so spaces in a path do not start a second
// assignment. On failure the text is unchanged.
bool environment_line(const std::string& assignment, std::string& text) {
    std::string quoted;
    if (!unit_environment_value(assignment, quoted)) return false;
    text += "Environment=" + quoted + "\n";
    return true;
}

// Ends without a newline, so callers begin their own text with one. The quoting keeps a name with
// quotes or "$" from being run as shell code.
std::string script_head(const RecipeForm& form) {
    return "#!/usr/bin/env bash\nset -eu\n\nBACKEND_ID=" + shell_word(form.identifier) +
           "\nDISPLAY_NAME=" + shell_word(form.name);
}

// A missing file or one that is not regular is no error; false means that an existing file could
// not be read. stat follows links, so linked start-up files are copied as well.
bool inline_file(const std::string& home, const char* name, std::string& text) {
    std::string path = home + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // A file of exactly 131072 bytes is still copied. A larger one leaves a note in the script in
    // place of its text.
    if (static_cast<uint64_t>(st.st_size) > kInlineLimit) {
        text +=
            std::string("# Quern Haven skipped ") + name + " because it is larger than 128 KiB.\n";
        return true;
    }
    uint64_t length = 0;
    char* bytes = file_load(path.c_str(), &length);
    if (bytes == nullptr) return false;
    text += std::string("# --- Begin inline ") + name + " ---\n";
    text.append(bytes, length);
    // Without this newline the End marker would join the last line of the file, and the reporter,
    // which looks for it at the start of a line, would miss it.
    if (length > 0 && bytes[length - 1] != '\n') text += "\n";
    std::free(bytes);
    text += std::string("# --- End inline ") + name + " ---\n";
    return true;
}

} // namespace

bool recipe_unit_text(const RecipeForm& form, const RecipePaths& paths, const std::string& program,
                      std::string& text, std::string& error) {
    bool root = user_is_root();
    std::string folder, log;
    // Checked first, as a control character such as a newline in a path could begin a new
    // directive in the unit.
    if (!unit_path_value(form.workdir, folder) || !unit_path_value(paths.log, log)) {
        error = "Paths of a backend must not hold control characters.";
        return false;
    }
    text = "[Unit]\nDescription=" + unit_line_value(form.name, 511) +
           "\nAfter=network.target\n\n[Service]\nType=simple\nWorkingDirectory=" + folder + "\n";
    if (!environment_line("QUERNCTL_PATH=" + paths.quernctl, text) ||
        (root && !environment_line("QUERNHAVEND_API_SOCKET=/run/quernhavend-api", text)) ||
        !environment_line("QUERNHAVEN_LOG_PATH=" + paths.log, text)) {
        error = "Paths of a backend must not hold control characters.";
        return false;
    }
    // The program is already quoted for systemd and goes in as it is. 143 is 128 + 15, the status
    // a shell gives for a child ended by SIGTERM, so an ordinary stop does not count as a failure.
    // A user manager has no multi-user.target, hence default.target there.
    text += "ExecStart=/bin/sh -lc " + program + "\nRestart=on-failure\nRestartSec=2\n" +
            "StandardOutput=append:" + log + "\nStandardError=append:" + log +
            "\nSuccessExitStatus=143 SIGTERM\n\n[Install]\nWantedBy=" +
            (root ? "multi-user.target" : "default.target") + "\n";
    return true;
}

// No frontend is registered for a custom recipe, so the script has to announce its own endpoint;
// QUERNCTL_PATH comes from the unit's environment. The sample server stays in the foreground, as
// Type=simple expects.
std::string recipe_starter_script(const RecipeForm& form) {
    return script_head(form) +
           "\nexport BACKEND_ID DISPLAY_NAME\n\n"
           "# Quern Mill sets QUERNCTL_PATH before this script runs.\n"
           "# Keep your own startup logic here, in a file you control.\n"
           "# If your app chooses a dynamic port or URL, announce it after it starts:\n"
           "# \"$QUERNCTL_PATH\" endpoint upsert --backend \"$BACKEND_ID\" --port 9000 --name "
           "\"$DISPLAY_NAME\" --url \"127.0.0.1:9000/\"\n\n"
           "python3 -m http.server 9000\n";
}

bool recipe_launcher_script(const RecipeForm& form, const std::string& home,
                            const std::string& script_path, std::string& text) {
    (void)script_path; // the reporter finds the script through BASH_SOURCE when it runs
    bool socket = form.transport == "unixSocket";
    text = script_head(form);
    if (socket)
        text += "\nSOCKET_PATH=" + shell_word(form.socket_path) +
                "\nexport BACKEND_ID DISPLAY_NAME SOCKET_PATH\n";
    else
        text += "\nPORT=" + shell_word(form.port) + "\nexport BACKEND_ID DISPLAY_NAME PORT\n";
    text += "\n# Quern Haven inlined a snapshot of common startup files so this\n"
            "# script behaves more like commands pasted into an interactive bash window.\n"
            "__quernhaven_inline_startup() {\n";
    // Copies every one of these files that exists, in this order, whereas a login bash reads only
    // the first of the three profile files it finds.
    for (const char* name : {".bash_profile", ".bash_login", ".profile", ".bashrc"})
        if (!inline_file(home, name, text)) return false;
    // The colon gives the function a body when no file was copied, which bash would otherwise
    // reject as a syntax error, and makes it end with status 0.
    text += ":\n}\n";
    text += kReportFailure;
    // A socket file left by an earlier run would make the next bind fail, so it is removed first.
    // For /run/demo/app.sock the folder made here is /run/demo.
    if (socket)
        text += "socket_dir=${SOCKET_PATH%/*}\n"
                "if [ \"$socket_dir\" != \"$SOCKET_PATH\" ]; then mkdir -p \"$socket_dir\"; fi\n"
                "rm -f \"$SOCKET_PATH\"\n";
    else
        text += "\n";
    // Added unquoted as script text, so it may span lines and use the exported PORT or
    // SOCKET_PATH.
    text += form.command + "\n";
    return true;
}
