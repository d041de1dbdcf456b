/*
 * Edits and checks line-based texts in memory and decides what the allowlist sync changes. The
 * text functions take the old text and produce a new one; those for the allowlist share each_line
 * and a comparison blind to ASCII case. The sync compares the model's named pipes with the entries
 * stored in a resource row of the same model and reaches the files through the three callbacks it
 * is given, leaving the saving of the model to its caller. The endpoint-names function walks the
 * frontends, drops those of stopped backends and appends the rest to one text.
 */
#include "windows/host/quernssh_files.h"

#include "common/allowlist_entry.h"
#include "common/bundled_apps.h"
#include "common/endpoint_names.h"

#include <cstring>

namespace {

const std::string pipe_prefix = "\\\\.\\pipe\\";

// Folds A to Z alone, by adding 32 ('P', 80, becomes 'p', 112); bytes of 128 and up must match
// exactly, whatever the locale.
bool same_ignoring_case(const char* a, size_t a_length, const std::string& b) {
    if (a_length != b.size()) return false;
    for (size_t i = 0; i < a_length; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Calls line(start, length without its line end, length with it) for each line.
template <typename Line> void each_line(const std::string& text, Line line) {
    // For "a\r\nb" the calls are line(0, 1, 3) and line(3, 1, 1); a final line feed starts no
    // further empty line.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        size_t length = (end == std::string::npos ? text.size() : end) - start;
        if (length > 0 && text[start + length - 1] == '\r') --length;
        line(start, length, next - start);
        start = next;
    }
}

bool line_is(const std::string& text, size_t start, size_t length, const std::string& pipe) {
    return same_ignoring_case(text.data() + start, length, pipe);
}

// The tab counts too, because it separates the pipe from the task in an activation line.
bool has_line_breaks(const std::string& text) {
    return text.find_first_of("\t\r\n") != std::string::npos;
}

bool is_named_pipe(const FrontendRow& row) {
    return row.endpoint_kind == endpoint_kind_named_pipe && !row.socket_path.empty();
}

// Whether the frontend's backend reports that it is known but not running.
bool stopped(const RegistryModel& model, const FrontendRow& row, bool user_scope,
             SshpubStatusFunction status, void* context) {
    // Each early return means "not known to be stopped", which keeps the frontend in the text; the
    // callback is reached only for a backend that has a row in the model.
    if (!status || row.service_id == sshpub_host_backend) return false;
    bool registered = false;
    for (const BackendRow& b : model.backends)
        registered = registered || b.service_id == row.service_id;
    if (!registered) return false;
    if (user_scope && app_bundled_find(row.service_id.c_str())) return false;
    return status(context, row.service_id.c_str()) == SshpubBackendStatus::stopped;
}

// One frontend's records; false when it breaks the limits (nothing added then).
bool frontend_records(std::string& text, const FrontendRow& row) {
    if (!row.socket_path.empty())
        return endpoint_names_add_pipe(text, row.socket_path, "", row.display_name);
    if (row.port < 1) return true; // nothing to reach it by
    std::string host = row.host.empty() ? "localhost" : row.host;
    // The record is tried on a scratch text first, so a refusal leaves `text` as it was.
    std::string probe;
    if (!endpoint_names_add_tcp(probe, host, row.port, "", row.display_name)) return false;
    endpoint_names_add_tcp_endpoint(text, host, row.port, "", row.display_name);
    return true;
}

std::vector<std::string> named_pipes(const RegistryModel& model) {
    std::vector<std::string> pipes;
    for (const FrontendRow& row : model.frontends)
        if (is_named_pipe(row)) pipes.push_back(row.socket_path);
    return pipes;
}

bool pipe_in_use(const std::vector<std::string>& pipes, const std::string& pipe) {
    for (const std::string& p : pipes)
        if (p == pipe) return true;
    return false;
}

std::vector<AllowlistEntry> entries_read(RegistryModel& model) {
    std::vector<AllowlistEntry> entries;
    ResourceRow* row = registry_resource_find(&model, allowlist_entries_key);
    if (!row) return entries;
    uint64_t at = 0;
    AllowlistEntry entry;
    while (registry_allowlist_entry_next(row->data.data(), row->data.size(), at, entry))
        entries.push_back(entry);
    return entries;
}

bool entries_write(RegistryModel& model, const std::vector<AllowlistEntry>& entries) {
    if (entries.empty()) {
        registry_resource_remove_row(model, allowlist_entries_key);
        return true;
    }
    ByteBuffer value;
    bool ok = true;
    // After the first failed encode, `ok` short-circuits the rest and the put, so the model keeps
    // its old row; the buffer is freed either way.
    for (const AllowlistEntry& e : entries)
        ok = ok && allowlist_entry_encode(value, e.scope, e.socket_path, e.line);
    ok = ok && registry_resource_put(model, allowlist_entries_key, value.data, value.length);
    bytebuf_free(value);
    return ok;
}

} // namespace

std::string sshpub_homepage_url(const std::string& pipe_path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "http+pipe://";
    // The bytes must be unsigned: a negative char would give a negative index into `hex`. A
    // backslash (0x5C) becomes %5C, so the path \\.\pipe\a ends up as %5C%5C.%5Cpipe%5Ca.
    for (unsigned char c : pipe_path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            url.push_back(char(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    return url + "/";
}

bool sshpub_allowlist_text_contains(const std::string& text, const std::string& pipe_path) {
    bool found = false;
    each_line(text, [&](size_t start, size_t length, size_t) {
        found = found || line_is(text, start, length, pipe_path);
    });
    return found;
}

std::string sshpub_allowlist_text_remove(const std::string& text, const std::string& pipe_path) {
    std::string kept;
    each_line(text, [&](size_t start, size_t length, size_t whole) {
        if (!line_is(text, start, length, pipe_path)) kept.append(text, start, whole);
    });
    return kept;
}

std::string sshpub_allowlist_text_add(const std::string& text,
                                      const std::vector<std::string>& pipe_paths) {
    std::string out = text;
    for (const std::string& pipe : pipe_paths) {
        // Looks in `out`, not in `text`, so a pipe given twice is appended once.
        if (sshpub_allowlist_text_contains(out, pipe)) continue;
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        out.append(pipe).push_back('\n');
    }
    return out;
}

bool sshpub_activation_pipe_valid(const std::string& pipe_path) {
    // The size test comes first: it demands a name after the 9 prefix characters and keeps the
    // comparison inside the string.
    return pipe_path.size() > pipe_prefix.size() &&
           same_ignoring_case(pipe_path.data(), pipe_prefix.size(), pipe_prefix) &&
           !has_line_breaks(pipe_path);
}

bool sshpub_activation_task_valid(const std::string& task_path) {
    return task_path.size() >= 2 && task_path[0] == '\\' && !has_line_breaks(task_path);
}

// Builds `out` from the lines of the other pipes and appends the new line last, so a replaced
// mapping moves to the end. On false, `out` may hold part of the text and must not be used.
bool sshpub_activation_text_set(const std::string& text, const std::string& pipe_path,
                                const std::string* task_path, std::string& out) {
    if (!sshpub_activation_pipe_valid(pipe_path) ||
        (task_path && !sshpub_activation_task_valid(*task_path)))
        return false;
    out.clear();
    bool valid = true;
    int matches = 0;
    size_t start = 0;
    while (valid && start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "\r") continue;
        size_t tab = line.find('\t');
        // A carriage return before the line feed lands in the task part and fails its check, so
        // one such line refuses the whole text; blank lines were skipped above.
        valid = tab != std::string::npos && sshpub_activation_pipe_valid(line.substr(0, tab)) &&
                sshpub_activation_task_valid(line.substr(tab + 1));
        if (!valid) break;
        if (same_ignoring_case(line.data(), tab, pipe_path)) {
            // A second match clears `valid`, which ends the loop at its condition.
            valid = ++matches == 1;
            continue;
        }
        out.append(line).push_back('\n');
    }
    if (!valid) return false;
    if (task_path) out.append(pipe_path).append("\t").append(*task_path).push_back('\n');
    return true;
}

void sshpub_host_endpoint_names(const RegistryModel& model, bool user_scope,
                                SshpubStatusFunction status, void* status_context,
                                std::string& text, std::vector<std::string>& left_out) {
    endpoint_names_begin(text);
    left_out.clear();
    for (const FrontendRow& row : model.frontends) {
        if (stopped(model, row, user_scope, status, status_context)) continue;
        if (!frontend_records(text, row)) left_out.push_back(row.frontend_id);
    }
}

// Removals run before the `contains` questions, so the answers describe the list without the
// outdated lines. Take an entry for pipe A, a frontend for pipe B alone, and B not yet listed: A's
// line is removed and its entry dropped, B is recorded and then added, and `save` becomes true if
// that add succeeds.
bool sshpub_pipe_allowlist_sync_model(RegistryModel& model, bool administrator,
                                      const SshpubAllowlistFiles& files, bool& save) {
    save = false;
    std::vector<std::string> pipes = named_pipes(model);
    if (administrator) return files.add(files.context, pipes);
    bool ok = true;
    bool changed = false;
    std::vector<AllowlistEntry> kept;
    for (AllowlistEntry& entry : entries_read(model)) {
        if (pipe_in_use(pipes, entry.socket_path)) {
            kept.push_back(std::move(entry));
        } else if (files.remove(files.context, entry.line)) {
            changed = true;
        } else {
            ok = false; // tried again at the next sync
            kept.push_back(std::move(entry));
        }
    }
    for (const std::string& pipe : pipes) {
        // A pipe already listed without an entry gets none, so a later sync does not remove a line
        // that this one did not add.
        if (files.contains(files.context, pipe)) continue;
        bool recorded = false;
        for (const AllowlistEntry& e : kept)
            recorded = recorded || (e.scope == allowlist_scope_user && e.socket_path == pipe);
        if (recorded) continue;
        kept.push_back({allowlist_scope_user, pipe, pipe});
        changed = true;
    }
    // The entries go into the model before the files get the lines, so a failure here adds no line
    // that lacks its entry.
    if (changed && !entries_write(model, kept)) return false;
    bool added = files.add(files.context, pipes);
    // A failed removal clears `ok` but does not keep the other changes from being saved; a failed
    // add does.
    save = changed && added;
    return ok && added;
}
