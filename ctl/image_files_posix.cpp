/*
 * Reads, edits and writes the line-based text files under an image root, and holds the path, id
 * and option helpers that go with them. A registration file is read whole, has one command
 * replaced or added by its key, and is written to a staged file that is renamed over the old one.
 * Service files are edited by key and written in place, while command definitions are parsed,
 * checked and turned back into text or a listing line. Nothing is shared between calls. Failures
 * come back as false, and several callers turn errno into the message, so errno has to survive any
 * cleanup.
 */
#include "ctl/image_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Counts the bytes without the closing null, so the longest path that image_root_join accepts has
// 4095.
static constexpr size_t image_path_limit = 4096;
// Compared with getline's count, which includes the line end. A line may have 8191 bytes at most,
// which leaves 8181 for a word after "Argument=" and before the newline.
static constexpr size_t registration_line_limit = 8192;
// The leading "#" makes registration_line skip this text on reading. Each rewrite puts it back
// from here, so other comments in a registration file are lost.
static const char registration_header[] =
    "# Recorded by quernctl image. Quern Haven applies these registrations when the container "
    "starts.\n";

std::string image_root_default() {
    const char* root = std::getenv("QUERNCTL_IMAGE_ROOT");
    return root && *root ? root : "/";
}

bool image_root_join(const std::string& root, const std::string& path, std::string& out) {
    if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return false;
    // Keeps a single slash at the seam: "/img/" and "/etc" give "/img/etc", and the root "/" with
    // "/etc" gives "/etc". `out` is filled even when the result is too long, so callers must go by
    // the return value.
    out = root.back() == '/' ? root + path.substr(1) : root + path;
    return out.size() < image_path_limit;
}

// Ids become parts of file and folder names, which is why a slash and the two dot names are
// refused. The ranges compare plain bytes, so the locale has no say in what counts as a letter.
bool image_id_valid(const std::string& id, size_t max) {
    if (id.empty() || id.size() > max || id == "." || id == "..") return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The files here hold one value per line. A line break inside a value would make its rest read as
// a line of its own.
bool image_single_line(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

const std::string* image_word_value(const ImageCommand& command,
                                    std::initializer_list<const char*> options) {
    // The order of the options decides, not the order in the command: asked for "--endpoint-id"
    // then "--id", the words "--id a --endpoint-id b" give "b". The pointer leads into the command
    // and lasts only until the command changes.
    for (const char* option : options) {
        for (size_t i = 0; i + 1 < command.size(); i++) {
            if (command[i] == option) return &command[i + 1];
        }
    }
    return nullptr;
}

static std::string value_or_empty(const ImageCommand& command,
                                  std::initializer_list<const char*> options) {
    const std::string* value = image_word_value(command, options);
    return value ? *value : "";
}

// Two commands with the same key can't both stay in a file once one is recorded. "backend upsert
// --backend web" gives "backend upsert\nweb\n", while the same with a service file gives "backend
// service upsert\nweb\n", so these two live side by side. Newlines part the fields because
// recorded words contain none.
std::string image_registration_key(const ImageCommand& command) {
    std::string resource = command.empty() ? "" : command[0];
    std::string action = command.size() > 1 ? command[1] : "";
    // "app" and "endpoint" are two words for one resource, so either form replaces the other.
    if (resource == "app") resource = "endpoint";
    bool service = resource == "backend" &&
                   !value_or_empty(command, {"--service-file", "--quernservice"}).empty();
    std::string key = resource + (service ? " service " : " ") + action + "\n" +
                      value_or_empty(command, {"--backend"}) + "\n";
    if (resource == "endpoint")
        key += value_or_empty(command, {"--endpoint-id", "--frontend-id", "--id"}) + "\n";
    if (resource == "log") key += value_or_empty(command, {"--path"}) + "\n";
    return key;
}

// One line of a registration file; false when it makes the file invalid.
static bool registration_line(const std::string& line, std::vector<ImageCommand>& out,
                              bool& in_command) {
    if (line.empty() || line[0] == '#') return true;
    if (line == "[Command]") {
        out.emplace_back();
        in_command = true;
        return true;
    }
    // An argument before the first "[Command]" has no command to join, and it makes the file
    // invalid just as an unknown line does.
    if (line.rfind("Argument=", 0) != 0 || !in_command) return false;
    out.back().push_back(line.substr(9));
    return true;
}

bool image_registration_read(const std::string& path, std::vector<ImageCommand>& out) {
    out.clear();
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return errno == ENOENT;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool ok = true, in_command = false;
    // Stops at the first bad line. Commands read before it stay in `out`, so a caller must not use
    // them when the result is false.
    while (ok && (n = getline(&buffer, &capacity, file)) >= 0) {
        // A line too long for the reader's buffer would have been read as two: refuse it.
        if (static_cast<size_t>(n) >= registration_line_limit) ok = false;
        std::string line(buffer, static_cast<size_t>(n));
        line.resize(line.find_first_of("\r\n") == std::string::npos ? line.size()
                                                                    : line.find_first_of("\r\n"));
        if (ok) ok = registration_line(line, out, in_command);
    }
    // getline gives -1 both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (std::ferror(file)) ok = false;
    std::free(buffer);
    std::fclose(file);
    // A "[Command]" without arguments leaves an empty command. Dropping these lets later code such
    // as last_plain_backend take command[0] without a check.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const ImageCommand& command) { return command.empty(); }),
              out.end());
    return ok;
}

bool image_registration_path(const std::string& root, const std::string& backend,
                             std::string& out) {
    return image_root_join(
        root, std::string(image_registrations_folder) + "/" + backend + image_registration_suffix,
        out);
}

bool image_make_folders(const std::string& path) {
    // Cuts the path at each slash and at its end: "/a/b" makes "/a", then "/a/b". Starting at 1
    // steps over the root's own slash.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // mkdir also reports EEXIST when a plain file has the name, so the last check is that the path
    // really is a folder. stat follows links, so a link to a folder passes.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take only part of the text or be interrupted by a signal, so it goes on from the first
// byte not yet written.
static bool write_fd_all(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool image_write_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The mode given to open is narrowed by the umask and ignored for a file that already exists;
    // fchmod sets 0644 in both cases.
    bool ok = write_fd_all(fd, text) && fchmod(fd, 0644) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) errno = error;
    return ok;
}

// The counterpart of image_registration_read, which skips the blank line before each command.
// Words must be free of line breaks, or the file would not read back as it was.
static std::string registration_text(const std::vector<ImageCommand>& commands) {
    std::string text = registration_header;
    for (const ImageCommand& command : commands) {
        text += "\n[Command]\n";
        for (const std::string& word : command)
            text += "Argument=" + word + "\n";
    }
    return text;
}

static void note_replaced_endpoint(const ImageCommand& old, const ImageCommand& now) {
    // Called with two commands of equal key. Recording the very same words again is silent, and so
    // is replacing anything but an endpoint.
    if (old == now || image_registration_key(old).rfind("endpoint ", 0) != 0) return;
    std::fprintf(stderr,
                 "Note: this replaces the endpoint %s declared earlier. Give another endpoint "
                 "its own --endpoint-id.\n",
                 value_or_empty(old, {"--endpoint-id", "--frontend-id", "--id"}).c_str());
}

bool image_registration_record(const std::string& root, const std::string& backend,
                               const ImageCommand& command, std::string& error) {
    std::string path, folder;
    std::vector<ImageCommand> commands;
    if (!image_registration_path(root, backend, path) ||
        !image_root_join(root, image_registrations_folder, folder)) {
        error = "The registration path is too long.";
        return false;
    }
    if (!image_registration_read(path, commands)) {
        // record() in image_record_posix.cpp compares the start of this message to tell an
        // unreadable file from a failed write, so the two texts must change together.
        error = "Could not read " + path + ".";
        return false;
    }
    std::string key = image_registration_key(command);
    auto match = std::find_if(commands.begin(), commands.end(), [&](const ImageCommand& old) {
        return image_registration_key(old) == key;
    });
    // The new command takes the old one's place in the list, so its position among the other
    // commands stays the same; a new key goes to the end.
    if (match != commands.end()) {
        note_replaced_endpoint(*match, command);
        *match = command;
    } else {
        commands.push_back(command);
    }
    // The staged file stands in the same folder, so the rename swaps it in as one step and a
    // reader finds either the old or the new content.
    std::string staged = path + ".new";
    if (!image_make_folders(folder) || !image_write_file(staged, registration_text(commands))) {
        // The text is taken before unlink, which may set errno itself.
        error = std::strerror(errno);
        unlink(staged.c_str());
        return false;
    }
    if (rename(staged.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        unlink(staged.c_str());
        return false;
    }
    return true;
}

bool image_read_lines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&buffer, &capacity, file)) >= 0) {
        std::string line(buffer, static_cast<size_t>(n));
        size_t end = line.find_first_of("\r\n");
        if (end != std::string::npos) line.resize(end);
        lines.push_back(line);
    }
    bool ok = !std::ferror(file);
    std::free(buffer);
    std::fclose(file);
    return ok;
}

// Drops each line that begins with one of the keys, then adds the new ones at the end, so repeated
// lines of a key shrink to one. Other lines keep their order.
bool image_service_set_keys(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& keys) {
    std::vector<std::string> lines;
    if (!image_read_lines(path, lines)) return false;
    std::string text;
    for (const std::string& line : lines) {
        bool replaced = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
            return line.rfind(key.first + "=", 0) == 0;
        });
        if (!replaced) text += line + "\n";
    }
    for (const auto& [key, value] : keys)
        text += key + "=" + value + "\n";
    return image_write_file(path, text);
}

// A key that is present with an empty value looks the same as a missing one.
std::string image_service_value(const std::vector<std::string>& lines, const char* key) {
    std::string prefix = std::string(key) + "=";
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
}

bool image_list_folder(const std::string& folder, const char* suffix,
                       std::vector<std::string>& names, bool& missing) {
    names.clear();
    missing = false;
    // Read as a folder, never matched as a pattern: a root may hold "*" or "[".
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        missing = errno == ENOENT;
        return false;
    }
    size_t n = std::strlen(suffix);
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first makes the test after the loop meaningful.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) names.push_back(name);
    }
    bool ok = errno == 0;
    closedir(dir);
    std::sort(names.begin(), names.end()); // std::string compares bytes as unsigned
    return ok;
}

std::string image_command_definition_text(const ImageCommandDefinition& d) {
    std::string text = "[Command]\nFormat=1\nID=" + d.id + "\nName=" + d.name +
                       "\nWorkingDirectory=" + d.working_directory + "\nUser=" + d.user +
                       "\nIconPath=" + d.icon_path + "\nExecutable=" + d.executable + "\n";
    for (const std::string& argument : d.arguments)
        text += "Argument=" + argument + "\n";
    return text;
}

// One "KEY=value" line into the definition; false when a value is too long.
static bool definition_field(const std::string& key, const std::string& value,
                             ImageCommandDefinition& out, std::string& format) {
    // The limits are exclusive: an ID may have 48 bytes, the same number that image_id_valid is
    // given below.
    const struct {
        const char* key;
        size_t limit;
        std::string* field;
    } fields[] = {{"ID", 49, &out.id},
                  {"Name", 256, &out.name},
                  {"WorkingDirectory", 4096, &out.working_directory},
                  {"User", 128, &out.user},
                  {"IconPath", 4096, &out.icon_path},
                  {"Executable", 4096, &out.executable}};
    for (const auto& field : fields) {
        if (key != field.key) continue;
        if (value.size() >= field.limit) return false;
        *field.field = value;
        return true;
    }
    // Arguments add up in file order, whereas a repeated field above keeps its last value. Unknown
    // keys are ignored.
    if (key == "Argument") out.arguments.push_back(value);
    if (key == "Format") format = value;
    return true;
}

bool image_command_definition_read(const std::string& path, ImageCommandDefinition& out) {
    out = ImageCommandDefinition{};
    std::vector<std::string> lines;
    if (!image_read_lines(path, lines) || lines.empty() || lines[0] != "[Command]") return false;
    std::string format;
    for (size_t i = 1; i < lines.size(); i++) {
        // Only the first "=" splits the line, so "Argument=a=b" gives the value "a=b". Lines
        // without one are skipped.
        size_t equals = lines[i].find('=');
        if (equals == std::string::npos) continue;
        if (!definition_field(lines[i].substr(0, equals), lines[i].substr(equals + 1), out, format))
            return false;
    }
    // Searching backwards from position 0 can only match the first byte, so both paths must begin
    // with "/". The icon path and the arguments may be empty.
    return format == "1" && image_id_valid(out.id, 48) && !out.name.empty() && !out.user.empty() &&
           out.working_directory.rfind('/', 0) == 0 && out.executable.rfind('/', 0) == 0;
}

std::string image_percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte above 127 in a signed char would give a negative index
    // into `hex`. For example "%" is 0x25 and becomes "%25", and a tab becomes "%09".
    for (unsigned char c : text) {
        // ":" directly follows "9" in ASCII, so this range takes in the digits and the colon.
        bool plain = c == ' ' || c == '-' || c == '.' || c == '/' || (c >= '0' && c <= ':') ||
                     (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Tabs part the fields, and encoding turns a tab inside a value into "%09", so it can't split one.
// An empty field still gets its tab, which keeps the arguments starting at the same place.
std::string image_command_listing_line(const ImageCommandDefinition& d) {
    std::string line = "1";
    for (const std::string* field :
         {&d.id, &d.name, &d.working_directory, &d.user, &d.icon_path, &d.executable})
        line += "\t" + image_percent_encode(*field);
    for (const std::string& argument : d.arguments)
        line += "\t" + image_percent_encode(argument);
    return line + "\n";
}

int image_usage_failure(const std::string& message, const char* fallback, const char* usage) {
    std::fprintf(stderr, "%s\n%s", message.empty() ? fallback : message.c_str(), usage);
    return 1;
}

// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past a separate value. `missing` is
// set for the option standing last.
bool image_take_option(int argc, const char* const* argv, int& i, const char* name,
                       std::string& value, bool& missing) {
    size_t n = std::strlen(name);
    if (std::strcmp(argv[i], name) == 0) {
        if (i + 1 >= argc) {
            // `i` stays on the option, so the caller can still name it in its message. The result
            // is true because the word was recognised.
            missing = true;
            return true;
        }
        value = argv[++i];
        return true;
    }
    // The "=" must follow the name at once, so "--rootx" is not taken for "--root". "--root="
    // gives an empty value and does not count as missing.
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
        value = argv[i] + n + 1;
        return true;
    }
    return false;
}

bool image_is_absolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}
