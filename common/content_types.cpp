/*
 * Works out which content types a file or an identifier belongs to. For a file, the extension, a
 * few known names and the first bytes are tried in that order, and their results add up. Each hit
 * goes through opener_type_closure_add, which also follows conformance through the registered rows
 * and the built-in table. Everything gathers in one ContentTypeSet in the order found. From the
 * functions that add to the set, false means that it is full, not that nothing matched, so it is
 * passed straight up.
 */
#include "common/content_types.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include "common/text_utf16_win32.h"
#include <windows.h>
#else
#include "common/unique_fd.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Slots left out of a list are null, which the readers skip or stop at. Identifiers must be lower
// case, because lookups compare them exactly with normalised text. Row order shows in the results:
// "txt" matches public.text first and public.plain-text second, so the set becomes public.text,
// public.data, public.plain-text.
static const BuiltinContentType builtin_types[content_type_builtin_count] = {
    {"public.data", "Data", {}, {}, {"application/octet-stream"}},
    {"public.text",
     "Text",
     {"public.data"},
     {"txt", "text", "log", "conf", "ini", "cfg"},
     {"text/plain"}},
    {"public.plain-text",
     "Plain Text",
     {"public.text"},
     {"txt", "text", "log", "conf", "ini", "cfg"},
     {"text/plain"}},
    {"public.markdown",
     "Markdown",
     {"public.text"},
     {"md", "markdown", "mdown", "mkdn"},
     {"text/markdown"}},
    {"public.json", "JSON", {"public.text"}, {"json"}, {"application/json"}},
    {"public.xml", "XML", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}},
    {"public.shell-script",
     "Shell Script",
     {"public.text"},
     {"sh", "bash", "zsh", "fish", "command"},
     {"text/x-shellscript"}},
    {"public.python-script", "Python Script", {"public.text"}, {"py"}, {"text/x-python"}},
    {"public.javascript",
     "JavaScript",
     {"public.text"},
     {"js", "mjs", "cjs"},
     {"text/javascript", "application/javascript"}},
    {"public.html", "HTML", {"public.text"}, {"html", "htm"}, {"text/html"}},
    {"public.css", "CSS", {"public.text"}, {"css"}, {"text/css"}},
    {"public.image", "Image", {"public.data"}, {}, {"image/*"}},
    {"public.png", "PNG", {"public.image"}, {"png"}, {"image/png"}},
    {"public.jpeg", "JPEG", {"public.image"}, {"jpg", "jpeg", "jpe"}, {"image/jpeg"}},
    {"public.gif", "GIF", {"public.image"}, {"gif"}, {"image/gif"}},
    {"public.pdf", "PDF", {"public.data"}, {"pdf"}, {"application/pdf"}},
    {"public.zip-archive", "ZIP Archive", {"public.data"}, {"zip"}, {"application/zip"}},
};

struct KnownFileName {
    const char* name;
    const char* identifier;
};
// Compared with the whole base name, ignoring case: "readme" matches, "README.md" does not and
// gets its types from the extension.
static const KnownFileName known_file_names[] = {
    {"README", "public.plain-text"},     {"LICENSE", "public.plain-text"},
    {".gitignore", "public.plain-text"}, {".env", "public.plain-text"},
    {"Makefile", "public.text"},         {"Dockerfile", "public.text"},
    {"CMakeLists.txt", "public.text"},
};

const BuiltinContentType* content_type_builtins() {
    return builtin_types;
}

const BuiltinContentType* content_type_builtin_find(std::string_view identifier) {
    for (const BuiltinContentType& row : builtin_types) {
        if (identifier == row.identifier) return &row;
    }
    return nullptr;
}

std::vector<std::string> content_type_builtin_list(const char* const* items, size_t capacity) {
    std::vector<std::string> out;
    // A completely filled array has no null at its end, so the capacity has to stop the loop as
    // well.
    for (size_t i = 0; i < capacity && items[i]; ++i)
        out.emplace_back(items[i]);
    return out;
}

// Only A to Z change, whatever the locale; bytes of UTF-8 sequences pass through as they are.
static char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// "Public.JSON" becomes "public.json", while "json" fails for want of a dot. `out` is written only
// on success.
bool opener_normalize_content_type(std::string_view text, std::string& out) {
    if (text.empty() || text.size() > content_type_identifier_max) return false;
    std::string result;
    bool dot = false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '_') return false;
        dot = dot || c == '.';
        result.push_back(ascii_lower(c));
    }
    if (!dot) return false;
    out = std::move(result);
    return true;
}

bool opener_type_set_contains(const ContentTypeSet& set, std::string_view identifier) {
    std::string normalized;
    if (!opener_normalize_content_type(identifier, normalized)) return false;
    for (const std::string& held : set.identifiers) {
        if (held == normalized) return true;
    }
    return false;
}

bool opener_type_set_add(ContentTypeSet& set, std::string_view identifier) {
    std::string normalized;
    if (!opener_normalize_content_type(identifier, normalized)) return true;
    for (const std::string& held : set.identifiers) {
        if (held == normalized) return true;
    }
    // Tested after the search for duplicates, so a full set still accepts a type it already holds.
    if (set.identifiers.size() >= content_type_set_capacity) return false;
    set.identifiers.push_back(std::move(normalized));
    return true;
}

// Conformance is followed 8 levels deep in full and a ninth level only through the first entry
// of each list, so a cycle among registered types always ends.
static bool closure_walk(const RegistryModel& model, ContentTypeSet& set,
                         const std::string& identifier, int level);

static bool closure_step(const RegistryModel& model, ContentTypeSet& set,
                         const std::vector<std::string_view>& list, int level) {
    for (std::string_view item : list) {
        if (item.empty()) continue;
        if (!opener_type_set_add(set, item)) return false;
        std::string normalized;
        // An item that does not normalise was skipped by the add above and is not followed either.
        if (opener_normalize_content_type(item, normalized) &&
            !closure_walk(model, set, normalized, level + 1))
            return false;
        // Walk and step each raise the level by one, so lists are handled at the odd levels 1, 3
        // and so on to 17. Level 17 is the ninth list: its first non-empty item is added, the walk
        // at 18 returns at once, and the rest is left out.
        if (level == 17) break;
    }
    return true;
}

// Adds what a normalised identifier conforms to, not the identifier itself. Each registered row
// with that identifier counts, and the built-in row comes on top of them rather than as a
// fallback. From public.json, the walk at level 0 adds public.text, the one at level 2 adds
// public.data, and the one at level 4 finds nothing more. Types already held are walked again, so
// the level limit alone ends a cycle.
static bool closure_walk(const RegistryModel& model, ContentTypeSet& set,
                         const std::string& identifier, int level) {
    if (level > 16) return true;
    for (const ContentTypeRow& row : model.content_types) {
        if (row.identifier != identifier) continue;
        // The views borrow the row's strings, so the model must not change during the walk.
        std::vector<std::string_view> list(row.conforms_to.begin(), row.conforms_to.end());
        if (!closure_step(model, set, list, level + 1)) return false;
    }
    const BuiltinContentType* builtin = content_type_builtin_find(identifier);
    if (!builtin) return true;
    std::vector<std::string_view> list;
    for (const char* item : builtin->conforms_to) {
        // A string_view must not be made from a null pointer, hence the test for unused slots.
        if (item) list.emplace_back(item);
    }
    return closure_step(model, set, list, level + 1);
}

bool opener_type_closure_add(const RegistryModel& model, ContentTypeSet& set,
                             std::string_view identifier) {
    if (!opener_type_set_add(set, identifier)) return false;
    std::string normalized;
    // An identifier that does not normalise counts as success and leaves the set as it was.
    if (!opener_normalize_content_type(identifier, normalized)) return true;
    return closure_walk(model, set, normalized, 0);
}

// Items are compared whole, so the extension comes without its dot: "json" matches "JSON", ".json"
// does not.
bool str_list_has_extension(const StringList& list, std::string_view extension) {
    for (const std::string& item : list) {
        if (ascii_equal_nocase(item, extension)) return true;
    }
    return false;
}

static bool builtin_has_extension(const BuiltinContentType& row, std::string_view extension) {
    for (const char* item : row.extensions) {
        if (item && ascii_equal_nocase(item, extension)) return true;
    }
    return false;
}

bool opener_type_has_extension(const RegistryModel& model, std::string_view identifier,
                               std::string_view extension) {
    for (const ContentTypeRow& row : model.content_types) {
        if (row.identifier == identifier && str_list_has_extension(row.extensions, extension))
            return true;
    }
    const BuiltinContentType* builtin = content_type_builtin_find(identifier);
    return builtin && builtin_has_extension(*builtin, extension);
}

// The text after the last "." of the base name, lower-cased, at most 127 characters, ending
// early at "#", "/", "?" or a backslash. Leading dots belong to the name (".env", "..env").
static std::string file_extension(std::string_view base) {
    // For ".env" the name starts at 1 and the last dot is at 0, so there is no extension. "notes."
    // has none either, and "archive.tar.gz" gives "gz".
    size_t name = base.find_first_not_of('.');
    size_t dot = base.rfind('.');
    if (name == std::string_view::npos || dot == std::string_view::npos || dot < name ||
        dot + 1 >= base.size())
        return {};
    std::string out;
    for (size_t i = dot + 1; i < base.size() && out.size() < 127; ++i) {
        char c = base[i];
        // "page.html?v=2" gives "html".
        if (c == '#' || c == '/' || c == '?' || c == '\\') break;
        out.push_back(ascii_lower(c));
    }
    return out;
}

// No row wins over another: all that list the extension add their types, the built-in ones first.
static bool add_by_extension(const RegistryModel& model, ContentTypeSet& set,
                             const std::string& extension) {
    for (const BuiltinContentType& row : builtin_types) {
        if (builtin_has_extension(row, extension) &&
            !opener_type_closure_add(model, set, row.identifier))
            return false;
    }
    for (const ContentTypeRow& row : model.content_types) {
        if (str_list_has_extension(row.extensions, extension) &&
            !opener_type_closure_add(model, set, row.identifier))
            return false;
    }
    return true;
}

// Up to 4096 first bytes of a regular file. The daemon's only dispatcher thread runs this for
// a path a client names, so nothing but a regular file is read (a FIFO, a pipe or a device
// would block it). Windows opens the UTF-8 path through its UTF-16 form. False when the file
// cannot be read.
static bool read_head(const std::string& path, std::string& head) {
    head.assign(4096, '\0');
#ifdef _WIN32
    std::wstring wide;
    if (!text_utf8_to_utf16(path, wide)) return false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Asked of the open handle, so the answer holds for the very file that is read.
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    size_t n = 0;
    while (disk && n < head.size()) {
        DWORD got = 0;
        if (!ReadFile(file, head.data() + n, static_cast<DWORD>(head.size() - n), &got, nullptr) ||
            got == 0)
            break;
        n += got;
    }
    CloseHandle(file);
    if (!disk) return false;
#else
    // O_NONBLOCK lets the open of a FIFO without a writer return instead of waiting, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type is then checked on the
    // descriptor, so replacing the path in between changes nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_t n = 0;
    while (n < head.size()) {
        ssize_t got = ::read(fd.get(), head.data() + n, head.size() - n);
        // An interrupted read is tried again. Another error ends the loop like the end of the
        // file, and what was read so far is used.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
#endif
    // Cuts off the zero padding; left in, its NULs would make looks_like_text reject files shorter
    // than 4096 bytes.
    head.resize(n);
    return true;
}

// The signatures all begin with different bytes, so at most one matches and the order of the tests
// is free.
static const char* signature_type(std::string_view b) {
    static const char png[] = "\x89PNG\r\n\x1a\n";
    if (b.size() >= 4 && b.substr(0, 4) == "%PDF") return "public.pdf";
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view(png, 8)) return "public.png";
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "public.jpeg";
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
        return "public.gif";
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4))
        return "public.zip-archive";
    return nullptr;
}

// One NUL rules text out. Other control characters may make up an eighth of the bytes: 80 bytes
// may hold 10, but 11 are too many as 88 exceeds 80. Bytes from 0x80 up are not counted, so UTF-8
// passes, and an empty head counts as text.
static bool looks_like_text(std::string_view b) {
    size_t controls = 0;
    for (char ch : b) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == 0) return false;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\b' && c != '\f' && c != '\r') controls++;
    }
    return controls * 8 <= b.size();
}

static bool mentions_python(std::string_view b) {
    // Adding 6 to the index avoids size() - 6, which would wrap for shorter input.
    for (size_t i = 0; i + 6 <= b.size(); ++i) {
        if (ascii_equal_nocase(b.substr(i, 6), "python")) return true;
    }
    return false;
}

// A file that cannot be read is no failure: nothing is added, and the types found by name stand.
static bool add_by_content(const RegistryModel& model, ContentTypeSet& set,
                           const std::string& path) {
    std::string head;
    // A NUL would end the path early and name another file than the one asked about.
    if (path.empty() || path.find('\0') != std::string::npos || !read_head(path, head)) return true;
    // A match does not end the function, so a PDF whose head passes the text test gets public.text
    // as well.
    if (const char* type = signature_type(head)) {
        if (!opener_type_closure_add(model, set, type)) return false;
    }
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') {
        // The whole head is searched, not just the first line. Both script types conform to
        // public.text, so the text test below is not needed for them.
        const char* script = mentions_python(head) ? "public.python-script" : "public.shell-script";
        return opener_type_closure_add(model, set, script);
    }
    if (looks_like_text(head)) return opener_type_closure_add(model, set, "public.text");
    return true;
}

bool opener_types_for_file(const RegistryModel& model, const std::string& path,
                           ContentTypeSet& set) {
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);
    std::string extension = file_extension(base);
    if (!extension.empty() && !add_by_extension(model, set, extension)) return false;
    for (const KnownFileName& known : known_file_names) {
        if (ascii_equal_nocase(base, known.name) &&
            !opener_type_closure_add(model, set, known.identifier))
            return false;
    }
    if (!add_by_content(model, set, path)) return false;
    // Looks at the whole set, so the fallback works only if the caller passed in an empty one. It
    // applies, for example, to a missing file with no extension and no known name.
    if (set.identifiers.empty()) return opener_type_set_add(set, "public.data");
    return true;
}

// A given content type takes precedence, and the path is then not looked at. On success `error`
// keeps what it held, so only the return value tells the outcome.
bool opener_types_for_query(const RegistryModel& model, const std::string& path,
                            const std::string& content_type, ContentTypeSet& set,
                            std::string& error) {
    if (!content_type.empty()) {
        std::string normalized;
        // Checked here because the closure would silently accept a malformed identifier and leave
        // the set empty.
        if (!opener_normalize_content_type(content_type, normalized)) {
            error = "Invalid content type.";
            return false;
        }
        if (opener_type_closure_add(model, set, normalized)) return true;
    } else if (!path.empty()) {
        if (opener_types_for_file(model, path, set)) return true;
    } else {
        error = "Missing file opener query.";
        return false;
    }
    // A full set fails the query; the caller's general message describes it.
    error.clear();
    return false;
}
