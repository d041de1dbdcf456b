/*
 * Reads Dockerfile text stage by stage to learn what the last stage already has, and derives from
 * that the lines to append, the instructions to report or the migrated text to build. analyse
 * joins continued lines, passes over here-document bodies and hands each whole instruction to
 * on_instruction, which records its findings in the current stage. dockerfile_migrate_for_build
 * runs migrated_lines before dockerfile_ensure_support, so the check for missing lines sees the
 * support COPY that migration put in. String views borrow from the scanned text, and what must
 * outlive it is copied.
 */
#include "containers/container_dockerfile.h"

#include "containers/container_build_jobs.h"
#include "containers/container_error.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Once 64 named stages are recorded, on_from drops further ones, and a later FROM has no recorded
// state to take from them.
constexpr size_t kStageLimit = 64;
constexpr size_t kNameLimit = 127;
constexpr size_t kOpenersPerLine = 8;
constexpr size_t kTerminatorLimit = 63;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only, whatever the locale, which is enough for instruction keywords; stage
// names are compared the same way.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && is_blank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back()))
        line.remove_suffix(1);
    return line;
}

// The words are views into `text`, so they are valid only as long as it is. A run of blanks gives
// no empty word, and blank text gives an empty list.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]))
            i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A final newline yields a last empty line ("a\n" gives "a" and ""), and empty text yields one
// empty line. migrated_lines depends on this: joining the lines with '\n' restores the text byte
// for byte.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

bool is_word_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_word_char(char c) {
    return is_word_start(c) || (c >= '0' && c <= '9');
}

// The here-document terminators that a line opens, in order.
void heredoc_openers(std::string_view line, std::vector<std::string>& out) {
    size_t found = 0;
    for (size_t i = 0; i + 1 < line.size() && found < kOpenersPerLine; i++) {
        if (line[i] != '<' || line[i + 1] != '<') continue;
        // A run of three or more '<' opens nothing, so the characters on both sides of the pair
        // are checked: "<<EOF" counts and "<<<EOF" does not.
        bool exactly_two =
            (i == 0 || line[i - 1] != '<') && (i + 2 >= line.size() || line[i + 2] != '<');
        size_t j = i + 2;
        i++; // the pair is consumed whatever follows
        if (!exactly_two) continue;
        // The '-' and one opening quote are stepped over, so <<EOF, <<-EOF and <<"EOF" all give
        // EOF. The closing quote ends the word because it is no word character.
        if (j < line.size() && line[j] == '-') j++;
        if (j < line.size() && (line[j] == '"' || line[j] == '\'')) j++;
        size_t start = j;
        if (j >= line.size() || !is_word_start(line[j])) continue;
        while (j < line.size() && is_word_char(line[j]))
            j++;
        if (j - start > kTerminatorLimit) continue;
        out.emplace_back(line.substr(start, j - start));
        found++;
    }
}

// What is known of one stage at the point reached so far. An empty `user` means that no USER
// instruction was seen, here or in the named stage that this one starts from.
struct StageState {
    std::string name;
    std::string user;
    bool has_support_copy = false;
    bool has_entry_point = false;
    bool entry_point_is_init = false;
};

// `named` holds finished stages only; the current one joins it when the next FROM arrives, and an
// unnamed stage never does because no FROM could refer to it by name.
struct Analysis {
    StageState current;
    std::vector<StageState> named;
};

// Closes the current stage and opens the next. The finished stage is stored before the lookup, so
// a FROM can build on the stage directly above it.
void on_from(Analysis& analysis, const std::vector<std::string_view>& words) {
    if (!analysis.current.name.empty() && analysis.named.size() < kStageLimit)
        analysis.named.push_back(analysis.current);
    size_t i = 1;
    while (i < words.size() && words[i].substr(0, 2) == "--")
        i++;
    StageState next;
    if (i < words.size()) {
        // The search runs backwards so that the latest stage wins when a name is used twice. The
        // whole state is inherited: after "FROM debian AS base" and "USER app", a "FROM base"
        // starts with the user app.
        for (auto it = analysis.named.rbegin(); it != analysis.named.rend(); ++it) {
            if (equal_nocase(it->name, words[i])) {
                next = *it;
                break;
            }
        }
        i++;
    }
    // The copied state carries the parent's name, which must go; otherwise an unnamed stage would
    // be recorded under it at the next FROM.
    next.name.clear();
    if (i + 1 < words.size() && equal_nocase(words[i], "AS"))
        next.name.assign(words[i + 1].substr(0, kNameLimit));
    analysis.current = next;
}

void on_instruction(Analysis& analysis, std::string_view instruction) {
    std::vector<std::string_view> words = words_of(instruction);
    if (words.empty()) return;
    std::string_view keyword = words[0];
    StageState& stage = analysis.current;
    if (equal_nocase(keyword, "FROM")) {
        on_from(analysis, words);
    } else if (equal_nocase(keyword, "COPY")) {
        for (std::string_view word : words)
            if (word == "--from=quernhaven/support" ||
                word.substr(0, 26) == "--from=quernhaven/support:")
                stage.has_support_copy = true;
    } else if (equal_nocase(keyword, "ENTRYPOINT")) {
        stage.has_entry_point = true;
        // Assigned rather than only set, because the last ENTRYPOINT of a stage is the one that
        // counts: one that names another program cancels an earlier init entry.
        stage.entry_point_is_init =
            instruction.find(dockerfile_init_path) != std::string_view::npos;
    } else if (equal_nocase(keyword, "USER") && words.size() > 1) {
        // Drops the group, so "app:staff" is kept as "app" and "root:root" compares equal to root
        // later.
        std::string_view user = words[1].substr(0, words[1].find(':'));
        stage.user.assign(user.substr(0, kNameLimit));
    }
}

bool opens_heredocs(std::string_view line) {
    std::vector<std::string_view> words = words_of(line);
    return !words.empty() && (equal_nocase(words[0], "RUN") || equal_nocase(words[0], "COPY") ||
                              equal_nocase(words[0], "ADD"));
}

// Returns the state of the last stage, the one that lines appended to the end of the text would
// belong to.
StageState analyse(std::string_view text) {
    Analysis analysis;
    std::vector<std::string> pending; // here-document terminators still to come
    size_t next_terminator = 0;
    std::string instruction;
    bool continued = false;
    bool heredoc_instruction = false;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trimmed(raw);
        // A here-document body starts only after the last line of its instruction, hence the test
        // for `continued`. Its lines are skipped until each terminator has been met in order, so a
        // "USER app" inside a script is not taken for an instruction.
        if (!continued && next_terminator < pending.size()) {
            if (line == pending[next_terminator]) next_terminator++;
            continue;
        }
        // Blank and comment lines are skipped without touching `continued`, so they may stand in
        // the middle of a continued instruction without ending it.
        if (line.empty() || line.front() == '#') continue;
        if (!continued) {
            pending.clear();
            next_terminator = 0;
            // Decided once, on the first line, and kept for the continuation lines, which do not
            // begin with the keyword themselves.
            heredoc_instruction = opens_heredocs(line);
        }
        if (heredoc_instruction) heredoc_openers(line, pending);
        bool continues = line.back() == '\\';
        if (continues) line = trimmed(line.substr(0, line.size() - 1));
        if (!instruction.empty()) instruction += ' ';
        instruction.append(line);
        continued = continues;
        if (continued) continue;
        on_instruction(analysis, instruction);
        instruction.clear();
    }
    // Text that ends in a backslash leaves its last instruction unfinished in the buffer; it still
    // counts.
    if (!instruction.empty()) on_instruction(analysis, instruction);
    return analysis.current;
}

// Uses malloc() because callers release the result with free(). Null means that memory ran out,
// while an empty text gives an allocated "".
char* dup_string(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Leading spaces and tabs, and trailing spaces, tabs and carriage returns, do not count.
std::string_view compared(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The position and length of a FROM line's image, or false when the line is none.
bool from_image(std::string_view line, size_t& at, size_t& length) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // Five characters are needed: the keyword and the space or tab after it. This keeps "FROMAGE
    // x" out and makes the read of line[i + 4] valid.
    if (line.size() < i + 5 || !equal_nocase(line.substr(i, 4), "FROM") ||
        (line[i + 4] != ' ' && line[i + 4] != '\t'))
        return false;
    i += 4;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            i++;
        std::string_view word = line.substr(start, i - start);
        if (word.empty()) break;
        // Words that begin with "--" are flags and are passed over, so "FROM
        // --platform=linux/amd64 debian:12" gives debian:12.
        if (word.size() == 1 || word.substr(0, 2) != "--") {
            at = start;
            length = word.size();
            return true;
        }
    }
    return false;
}

// Rewrites line by line and leaves other lines as they are, including their indentation and
// carriage returns. An unchanged text must come out identical, since the caller compares the
// result to decide whether to write the file.
std::string migrated_lines(std::string_view text) {
    static constexpr std::string_view kOldCopy =
        "COPY --chmod=0755 .quernhaven/bootstrap/ /tmp/quernhaven-bootstrap/";
    static constexpr std::string_view kOldRun =
        "RUN /tmp/quernhaven-bootstrap/install.sh && rm -rf /tmp/quernhaven-bootstrap";
    static constexpr std::string_view kOldBase = "quernhaven/container-base:";
    std::string out;
    // A flag is needed because an empty `out` does not mean that nothing was emitted: for text
    // that starts with a blank line, testing `out` would lose the first newline.
    bool first = true;
    auto emit = [&](std::string_view line) {
        if (!first) out += '\n';
        out.append(line);
        first = false;
    };
    for (std::string_view line : split_lines(text)) {
        std::string_view key = compared(line);
        if (key == kOldCopy) {
            emit(dockerfile_support_copy_line);
            continue;
        }
        if (key == kOldRun) continue;
        size_t at = 0;
        size_t length = 0;
        // The strict length test requires a tag after the colon.
        if (from_image(key, at, length) && length > kOldBase.size() &&
            key.substr(at, kOldBase.size()) == kOldBase) {
            // `at` counts from the trimmed key, so the width of the indentation is added to find
            // the image in the untrimmed line. "  FROM quernhaven/container-base:1 AS app" becomes
            // "  FROM debian:bookworm AS app", followed by the support COPY.
            size_t offset = static_cast<size_t>(key.data() - line.data()) + at;
            std::string replaced(line);
            replaced.replace(offset, length, "debian:bookworm");
            emit(replaced);
            emit(dockerfile_support_copy_line);
            continue;
        }
        emit(line);
    }
    return out;
}

} // namespace

// Without the support COPY in the last stage there is nothing to start, and an entry point other
// than the init program is left alone; both cases give "".
char* dockerfile_support_lines(const char* text, bool* needs_entry_point) {
    if (needs_entry_point) *needs_entry_point = false;
    try {
        StageState stage = analyse(text ? text : "");
        std::string lines;
        if (stage.has_support_copy && (!stage.has_entry_point || stage.entry_point_is_init)) {
            // The init entry point has to run as root, so a stage that ends as another user is
            // switched back. A user holding '$' depends on a build variable whose value is not
            // known here, and gets no line.
            if (!stage.user.empty() && stage.user != "root" && stage.user != "0" &&
                stage.user.find('$') == std::string::npos)
                lines += "USER root\n";
            if (!stage.has_entry_point) {
                lines += "ENTRYPOINT [\"";
                lines += dockerfile_init_path;
                lines += "\"]\n";
                if (needs_entry_point) *needs_entry_point = true;
            }
        }
        return dup_string(lines);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

char* dockerfile_ensure_support(const char* text, bool force_instructions, ByteBuffer* error) {
    bool needs_entry_point = false;
    char* lines = dockerfile_support_lines(text, &needs_entry_point);
    if (!lines) {
        bytebuf_set_error(error, "%s", dockerfile_out_of_memory);
        return nullptr;
    }
    size_t lines_length = std::strlen(lines);
    // Lines are appended only when the ENTRYPOINT is among them and the caller allows it. If the
    // text already starts the init program but ends as "USER app", only "USER root" is missing,
    // and that is reported as an instruction instead.
    if (lines_length > 0 && (!needs_entry_point || force_instructions)) {
        bytebuf_set_error(error, "%s%s", dockerfile_instructions_heading, lines);
        std::free(lines);
        return nullptr;
    }
    size_t text_length = text ? std::strlen(text) : 0;
    // Keeps the first added line from running into an unterminated last one: "FROM x" gets a
    // newline at index 6. As a bool it also counts as 0 or 1 in the size and the offsets below.
    bool separator = text_length > 0 && text[text_length - 1] != '\n' && lines_length > 0;
    char* out = static_cast<char*>(std::malloc(text_length + separator + lines_length + 1));
    if (!out) {
        std::free(lines);
        bytebuf_set_error(error, "%s", dockerfile_out_of_memory);
        return nullptr;
    }
    if (text_length) std::memcpy(out, text, text_length);
    if (separator) out[text_length] = '\n';
    // Copies one byte more than the length to bring the terminating NUL along, even when no lines
    // are missing.
    std::memcpy(out + text_length + separator, lines, lines_length + 1);
    std::free(lines);
    return out;
}

char* dockerfile_migrate_for_build(const RuntimeProvider& provider, const BuildDescription& build,
                                   const char* text, ByteBuffer* message) {
    std::string migrated;
    try {
        migrated = migrated_lines(text ? text : "");
    } catch (const std::bad_alloc&) {
        bytebuf_set_error(message, "%s", dockerfile_out_of_memory);
        return nullptr;
    }
    // For a registered context this also serves as force_instructions: missing support lines make
    // the build fail with instructions, while migrated lines still go through.
    bool custom = build.custom_build_context != 0;
    char* result = dockerfile_ensure_support(migrated.c_str(), custom, message);
    if (!result) return nullptr;
    // A registered build context belongs to the user: the changed text reaches the runtime
    // in the build's own copy only.
    if (custom || std::strcmp(result, text ? text : "") == 0) return result;
    char* path = provider_path_join_checked(provider, build.build_context_folder, "Dockerfile");
    bool written =
        path && provider.provider_write_file &&
        provider.provider_write_file(provider.context, path,
                                     reinterpret_cast<const uint8_t*>(result), std::strlen(result));
    std::free(path);
    // A failed write fails the build too, so the runtime never builds a text that the container's
    // own Dockerfile does not hold.
    if (!written) {
        bytebuf_set_error(message,
                          "Could not update the Dockerfile to use the Quern Haven support image.");
        std::free(result);
        return nullptr;
    }
    return result;
}

char* dockerfile_base_image(const char* text) {
    std::string_view all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        // Splits at either line-end character, so "\r\n" merely adds an empty line between two
        // real ones.
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        std::vector<std::string_view> words = words_of(line);
        size_t skip = 0;
        while (skip < line.size() && is_blank(line[skip]))
            skip++;
        if (!words.empty() && equal_nocase(words[0], "FROM") && line.size() > skip + 4 &&
            (line[skip + 4] == ' ' || line[skip + 4] == '\t')) {
            size_t at = 0;
            size_t length = 0;
            std::string image;
            // from_image counts from the text after the indentation, so `skip` is added back. A
            // FROM with flags but no image leaves `image` empty, and the search still ends at this
            // line.
            if (from_image(line.substr(skip), at, length))
                image.assign(line.substr(skip + at, length));
            return dup_string(image);
        }
        if (end == all.size()) break;
        start = end + 1;
    }
    return dup_string("");
}

char* dockerfile_read(const ContainerHost& host, const ContainerRecord& record,
                      const RuntimeProvider& provider) {
    if (!host.ctrhost_build_context_folder) return nullptr;
    char* folder = host.ctrhost_build_context_folder(host.context, &record, 0);
    char* path = provider_path_join_checked(provider, folder, "Dockerfile");
    char* text = provider_read_text(provider, path);
    std::free(path);
    std::free(folder);
    return text;
}

bool dockerfile_write(const ContainerHost& host, const ContainerRecord& record, const char* text,
                      ByteBuffer* error) {
    bool written = false;
    // Filled by ctrhost_provider_create and released only when that succeeded.
    RuntimeProvider provider;
    if (ctrhost_provider_create(host, record.provider ? record.provider : "", &record, 0,
                                provider)) {
        char* folder = host.ctrhost_build_context_folder
                           ? host.ctrhost_build_context_folder(host.context, &record, 1)
                           : nullptr;
        char* path = provider_path_join_checked(provider, folder, "Dockerfile");
        written =
            path && text && provider.provider_write_file &&
            provider.provider_write_file(provider.context, path,
                                         reinterpret_cast<const uint8_t*>(text), std::strlen(text));
        std::free(path);
        std::free(folder);
        ctrhost_provider_free(host, provider);
    }
    // One message covers every failure above, but bytebuf_set_error keeps an earlier message if
    // `error` already holds one.
    if (!written) bytebuf_set_error(error, "The Dockerfile could not be saved.");
    return written;
}

bool container_tree_copy(const ContainerHost& host, const char* source, const char* destination,
                         int depth, ByteBuffer* error) {
    (void)depth; // the host's copy bounds the depth itself
    if (!host.ctrhost_tree_copy || !source || !destination) {
        bytebuf_set_error(error, "Could not copy %s.", source ? source : "the folder");
        return false;
    }
    return host.ctrhost_tree_copy(host.context, source, destination, error);
}
