/*
 * Works out which container images nothing depends on any more, reports them with the build cache
 * size, and removes what the user selects. Each runtime command goes through run(), whose captured
 * output is split into lines or parsed as JSON. inventory() is the core: it inspects the images,
 * gathers into a Protection what containers, records and Dockerfiles refer to, and offers the
 * remainder. container_storage_request() does an optional cleanup first and builds the storage
 * report afterwards, so the figures describe the state after the cleanup. Removal trusts no
 * earlier listing; the inventory is taken again before an image is deleted.
 */
#include "containers/container_storage.h"

#include "common/json_reader.h"
#include "common/str_util.h"
#include "common/value_tree.h"
#include "containers/container_dockerfile.h"
#include "containers/container_error.h"
#include "containers/container_view.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kInvalidImage = "Docker returned invalid image metadata.";
const char* const kInvalidContainer = "Docker returned invalid container metadata.";

// A size suffix and the number of bytes it stands for; names match case-sensitively and as
// prefixes, so "GB (40%)" matches "GB".
struct Unit {
    const char* name;
    double factor;
};

// Tried in this order, so "KiB" wins over "B" and "kB".
const Unit kUnits[] = {
    {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0},
    {"kB", 1e3},     {"KB", 1e3},        {"MB", 1e6},           {"GB", 1e9},
    {"TB", 1e12},    {"B", 1.0}};

// A null text gives length 0, because strlen must not be called on it.
ValueNode* text_value(const char* text) {
    return value_new_data(ValueKind::String, text, text ? std::strlen(text) : 0);
}

// Runs the runtime; on failure the message is its trimmed output.
bool run(const RuntimeProvider& provider, const std::vector<std::string>& arguments,
         ByteBuffer& output, ByteBuffer* error) {
    // The pointers in list borrow from arguments, which outlives the call; the closing nullptr
    // marks the end of the list.
    std::vector<const char*> list;
    for (const std::string& argument : arguments)
        list.push_back(argument.c_str());
    list.push_back(nullptr);
    // Callers may pass a buffer that was used before, so old output is dropped before the new
    // capture.
    bytebuf_free(output);
    if (provider_run_capture(provider, list.data(), &output)) return true;
    // On failure output keeps the captured text as well; inspect_listed() depends on that when it
    // hands output to vanished().
    std::string message = str_trimmed(output.c_str(), output.length);
    bytebuf_set_error(error, "%s",
                      message.empty() ? "The container runtime command failed." : message.c_str());
    return false;
}

// An object that went away between the listing and its inspection (another client removed it):
// it is simply not there any more, which is no failure of the inventory.
bool vanished(const ByteBuffer& output) {
    // The text is lowercased first, so "No such image" and "no such image" are both recognized.
    std::string text(output.c_str(), output.length);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("no such image") != std::string::npos ||
           text.find("no such container") != std::string::npos ||
           text.find("no such object") != std::string::npos;
}

// The inspection of one listed object; false with the error unless it vanished (then `gone`).
bool inspect_listed(const RuntimeProvider& provider, const std::vector<std::string>& arguments,
                    ByteBuffer& output, bool& gone, ByteBuffer* error) {
    // The message is held back here, so a vanished object leaves the caller's error untouched.
    ByteBuffer scratch;
    gone = false;
    if (run(provider, arguments, output, &scratch)) return true;
    gone = vanished(output);
    if (!gone) bytebuf_set_error(error, "%s", scratch.c_str());
    // Returning gone covers both outcomes: true with gone set means skip this object, false means
    // a real failure whose message is already in error. Callers must look at gone before they
    // parse output, which then holds the error text and no JSON.
    return gone;
}

// Splits at newlines, trims both ends and drops blank lines: "a\r\n\n b" gives "a" and "b". A last
// line without a newline counts too.
std::vector<std::string> output_lines(const ByteBuffer& output) {
    std::vector<std::string> lines;
    std::string text(output.c_str(), output.length);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && str_is_space(static_cast<unsigned char>(line.back())))
            line.pop_back();
        while (!line.empty() && str_is_space(static_cast<unsigned char>(line.front())))
            line.erase(0, 1);
        if (!line.empty()) lines.push_back(line);
        // Steps over the newline; after an unterminated last line this lands past the size and
        // ends the loop.
        start = end + 1;
    }
    return lines;
}

// Copies the strings of an array and skips an item that yields no text, so the result can be
// shorter than the array.
std::vector<std::string> string_items(const ValueNode* array) {
    std::vector<std::string> items;
    for (uint64_t i = 0; i < value_count(array); i++) {
        ValueText text(value_string_dup(value_array_at(array, i)));
        if (text) items.push_back(text.get());
    }
    return items;
}

// What must not be offered. References are compared whole with an image's ID, tags and digests,
// while the Dockerfile texts are searched for those same names anywhere inside them.
struct Protection {
    std::set<std::string> references;
    std::vector<std::string> dockerfiles;
};

// A Dockerfile whose images the program cannot tell: an escape directive, or a FROM or COPY
// line (continuations joined) or a "from=" that holds a variable.
bool dockerfile_untellable(const std::string& text) {
    // Spaces are removed and case is folded, so "# Escape = `" becomes "#escape=`" and is found.
    // With a different escape character the joining of backslash continuations below would no
    // longer be right.
    std::string squeezed;
    for (char c : text)
        if (c != ' ') squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (squeezed.find("escape=`") != std::string::npos) return true;
    // Joins a backslash directly followed by a newline, so that a FROM on one line with its
    // variable on the next is judged as a single line.
    std::string joined;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            i++;
            continue;
        }
        joined += text[i];
    }
    size_t start = 0;
    // Uses <= so that an empty last line is still handled; the break at the end of the text is
    // what stops the loop.
    while (start <= joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        std::string line = joined.substr(start, end - start);
        size_t i = 0;
        while (i < line.size() && str_is_space(static_cast<unsigned char>(line[i])))
            i++;
        // Instructions are matched without regard to case: "  from $BASE" gives the head "FROM".
        std::string head = line.substr(i, 4);
        for (char& c : head)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The test is deliberately broad: a variable anywhere on such a line counts, so "COPY $src
        // /app" makes the Dockerfile untellable although it may name no image. The "from=" search
        // also reaches other instructions, such as a RUN with a mount.
        bool images = head == "FROM" || head == "COPY" || line.find("from=") != std::string::npos;
        if (images && line.find('$') != std::string::npos) return true;
        if (end == joined.size()) break;
        start = end + 1;
    }
    return false;
}

// Adds what the managed records need. The record named by leave_out contributes nothing, so a
// container that is being removed does not protect its own image.
void protect_records(const ContainerHost& host, const char* provider_id,
                     const RuntimeProvider& provider, const char* leave_out,
                     Protection& protection) {
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    if (!host.ctrhost_records_list ||
        !host.ctrhost_records_list(host.context, &records, &count, nullptr))
        return;
    for (uint64_t i = 0; i < count; i++) {
        const ContainerRecord& record = records[i];
        if (!(record.flags & container_record_managed)) continue;
        if (leave_out && std::strcmp(record.id, leave_out) == 0) continue;
        // The image name is protected just for records of the provider in question, whereas the
        // base image and Dockerfiles below are protected for managed records of every provider.
        if (record.provider && std::strcmp(record.provider, provider_id) == 0) {
            char image[container_image_name_size] = "";
            if (host.ctrhost_image_name) host.ctrhost_image_name(host.context, record.id, image);
            protection.references.insert(image);
        }
        ValueText dockerfile(dockerfile_read(host, record, provider));
        ValueText base(dockerfile_base_image(dockerfile.get()));
        // Without a base image in the Dockerfile, the default base is what gets protected.
        protection.references.insert(base && base.get()[0] ? base.get()
                                                           : container_default_base_image);
        if (dockerfile) protection.dockerfiles.push_back(dockerfile.get());
        ValuePtr configuration(
            provider.provider_configuration_load
                ? provider.provider_configuration_load(provider.context, record.id)
                : nullptr);
        // The Dockerfile stored under "realized" in the provider's configuration may differ from
        // the current one, so both texts protect the images they mention.
        ValueText realized(value_object_get_string(
            value_object_get(configuration.get(), "realized"), "dockerfile"));
        if (realized) protection.dockerfiles.push_back(realized.get());
    }
    container_records_free(records, count);
}

// Adds the image of every container the engine knows, stopped ones included through --all, whether
// or not this program made it. A container that disappears between listing and inspection is
// skipped; one without an "Image" fails the whole inventory rather than leave its image
// unprotected.
bool protect_containers(const RuntimeProvider& provider, Protection& protection,
                        ByteBuffer* error) {
    ByteBuffer output;
    if (!run(provider, {"ps", "--all", "--quiet", "--no-trunc"}, output, error)) return false;
    for (const std::string& id : output_lines(output)) {
        ByteBuffer inspected;
        bool gone = false;
        if (!inspect_listed(provider, {"inspect", id}, inspected, gone, error)) return false;
        if (gone) continue;
        ValuePtr object(runtime_output_json_object(inspected));
        ValueText image(value_object_get_string(object.get(), "Image"));
        if (!image) {
            bytebuf_set_error(error, "%s", kInvalidContainer);
            return false;
        }
        // For Docker this is the image ID, not a tag, and is_protected() compares it with the ID
        // of each image.
        protection.references.insert(image.get());
    }
    return true;
}

// True when text from the given position on is one or more ASCII digits; an empty remainder is
// false, so a tag that ends in its colon does not pass.
bool is_digits(const std::string& text, size_t from) {
    if (from >= text.size()) return false;
    for (size_t i = from; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Recognizes the tags this program gives to its images; any other tag is never offered. Three
// forms pass: the base with a numeric version, a container image named by a UUID, and the numbered
// workspace image of the configured user.
bool offered_tag(const ContainerHost& host, const std::string& tag) {
    static const std::string kBase = "quernhaven/container-base:";
    static const std::string kManaged = "quernhaven/container-";
    if (tag.compare(0, kBase.size(), kBase) == 0) return is_digits(tag, kBase.size());
    // The length is 21 for the prefix, 36 for the UUID and 7 for ":latest", together 64, so the
    // UUID occupies positions 21 to 56 and ":latest" starts at 57. Checking the size first keeps
    // compare() at 57 within the string, where it would otherwise throw.
    if (tag.size() == 64 && tag.compare(0, kManaged.size(), kManaged) == 0 &&
        tag.compare(57, 7, ":latest") == 0)
        return str_is_uuid(tag.substr(kManaged.size(), 36).c_str());
    (void)host;
    // With user 1000 the prefix is "quernmill/workspace-1000:", so "quernmill/workspace-1000:7"
    // passes and the image of user 1001 does not. The 20 characters of fixed text, a long of at
    // most 20, the colon and the terminator fit in 64.
    char workspace[64];
    std::snprintf(workspace, sizeof workspace,
                  "quernmill/workspace-%ld:", static_cast<long>(container_storage_uid()));
    std::string prefix = workspace;
    return tag.compare(0, prefix.size(), prefix) == 0 && is_digits(tag, prefix.size());
}

// An image is protected as a whole: one match on its ID, a tag or a digest keeps all of its tags
// from being offered.
bool is_protected(const ValueNode* image, const std::string& id, const Protection& protection) {
    std::vector<std::string> names = {id};
    for (const std::string& tag : string_items(value_object_get(image, "RepoTags")))
        names.push_back(tag);
    for (const std::string& digest : string_items(value_object_get(image, "RepoDigests"))) {
        names.push_back(digest);
        size_t at = digest.find('@');
        // For "repo@sha256:ab" the part "sha256:ab" is added too, so a reference by bare digest
        // also matches.
        if (at != std::string::npos) names.push_back(digest.substr(at + 1));
    }
    for (const std::string& name : names) {
        if (protection.references.count(name)) return true;
        // A plain substring search, which leans towards keeping images: a Dockerfile that mentions
        // "app:12" also protects "app:1".
        for (const std::string& text : protection.dockerfiles)
            if (!name.empty() && text.find(name) != std::string::npos) return true;
    }
    return false;
}

// The size may have been parsed as an integer or a double. A missing, infinite or NaN size counts
// as 0, since converting the latter two to an integer is undefined.
int64_t image_bytes(const ValueNode* image) {
    const ValueNode* size = value_object_get(image, "Size");
    if (size && size->kind == ValueKind::Int) return size->integer;
    if (size && size->kind == ValueKind::Double && std::isfinite(size->number))
        return static_cast<int64_t>(size->number);
    return 0;
}

// Offers each recognized tag as an entry of its own, so an image with two such tags appears twice,
// each time with its full size.
void offer_image(const ContainerHost& host, const ValueNode* image, const std::string& id,
                 std::vector<std::pair<std::string, int64_t>>& offered) {
    bool untagged = true;
    for (const std::string& tag : string_items(value_object_get(image, "RepoTags"))) {
        if (tag == "<none>:<none>") continue;
        untagged = false;
        if (offered_tag(host, tag)) offered.emplace_back(tag, image_bytes(image));
    }
    // An image with a real tag is never offered by ID, even when none of its tags was recognized.
    // An untagged one is offered by ID only if its label marks it as managed.
    if (!untagged) return;
    const ValueNode* labels = value_object_get(value_object_get(image, "Config"), "Labels");
    ValueText managed(value_object_get_string(labels, "org.quernhaven.managed"));
    if (managed && std::strcmp(managed.get(), "true") == 0)
        offered.emplace_back(id, image_bytes(image));
}

// Fills offered with pairs of reference and bytes, sorted by reference. False means the runtime
// failed or returned unusable metadata; true with an empty list means there is nothing to offer.
bool inventory(const ContainerHost& host, const char* provider_id, const RuntimeProvider& provider,
               const char* leave_out, std::vector<std::pair<std::string, int64_t>>& offered,
               ByteBuffer* error) {
    ByteBuffer output;
    if (!run(provider, {"image", "ls", "--all", "--quiet", "--no-trunc"}, output, error))
        return false;
    std::vector<std::string> ids;
    // The listing can repeat an ID when an image has several tags; inspecting it twice would offer
    // its tags twice.
    for (const std::string& id : output_lines(output))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    std::vector<ValuePtr> images;
    std::vector<std::string> image_ids;
    for (const std::string& id : ids) {
        ByteBuffer inspected;
        bool gone = false;
        if (!inspect_listed(provider, {"image", "inspect", id}, inspected, gone, error))
            return false;
        if (gone) continue;
        // The images are read before the containers, so a container started in between from a
        // listed image is still seen by protect_containers() and protects it.
        ValuePtr object(runtime_output_json_object(inspected));
        ValueText image_id(value_object_get_string(object.get(), "Id"));
        if (!image_id) {
            bytebuf_set_error(error, "%s", kInvalidImage);
            return false;
        }
        // The two vectors grow together: image_ids[i] is the ID of images[i].
        image_ids.push_back(image_id.get());
        images.push_back(std::move(object));
    }
    Protection protection;
    // The support image is kept even when no container or record refers to it.
    protection.references = {"quernhaven/support", "quernhaven/support:latest"};
    protect_records(host, provider_id, provider, leave_out, protection);
    if (!protect_containers(provider, protection, error)) return false;
    for (const std::string& text : protection.dockerfiles)
        if (dockerfile_untellable(text)) return true; // nothing can safely be offered
    for (size_t i = 0; i < images.size(); i++)
        if (!is_protected(images[i].get(), image_ids[i], protection))
            offer_image(host, images[i].get(), image_ids[i], offered);
    std::sort(offered.begin(), offered.end());
    return true;
}

// Turns the offers into an array of objects with "reference" and "imageBytes"; the caller owns the
// array.
ValueNode* entries_value(const std::vector<std::pair<std::string, int64_t>>& offered) {
    ValueNode* array = value_new_array();
    for (const auto& [reference, bytes] : offered) {
        ValueNode* entry = value_new_object();
        value_object_set_text(entry, "reference", reference.c_str());
        value_object_set_int(entry, "imageBytes", bytes);
        value_array_push(array, entry);
    }
    return array;
}

} // namespace

namespace {
// Atomic, so the user can be set on one thread while another builds a tag prefix from it. It reads
// -1 until container_storage_set_uid() is called.
std::atomic<long> storage_uid{-1};
} // namespace

void container_storage_set_uid(long uid) {
    storage_uid = uid;
}

long container_storage_uid() {
    return storage_uid;
}

// Reads a size as Docker prints it: "1.5GB (50%)" gives 1500000000. Surrounding whitespace is
// allowed and a unit is required. bytes is written only on success, so a caller's initial value
// survives a failed parse.
bool container_size_parse(const char* text, uint64_t& bytes) {
    if (!text) return false;
    const char* at = text;
    while (str_is_space(static_cast<unsigned char>(*at)))
        at++;
    const char* number_start = at;
    while ((*at >= '0' && *at <= '9') || *at == '.')
        at++;
    if (at == number_start) return false;
    std::string number(number_start, at);
    // The scan above accepts any mix of digits and dots, so "1.2.3" and a lone "." have to be
    // refused here; ".5" is fine.
    if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return false;
    double value = std::strtod(number.c_str(), nullptr);
    while (*at == ' ')
        at++;
    for (const Unit& unit : kUnits) {
        size_t n = std::strlen(unit.name);
        if (std::strncmp(at, unit.name, n) != 0) continue;
        const char* rest = at + n;
        while (str_is_space(static_cast<unsigned char>(*rest)))
            rest++;
        // After the unit only whitespace or a parenthesized note may follow. "2GB (40%)" passes,
        // "2GBx" does not.
        if (*rest == '(') {
            if (!std::strchr(rest, ')')) return false;
        } else if (*rest) {
            return false;
        }
        // Rounding keeps a product that lands just below a whole number from losing a byte in the
        // conversion.
        double product = std::round(value * unit.factor);
        // The limit lies just under 2^64, about 1.845e19, beyond which the conversion to uint64_t
        // is undefined. The negated comparison refuses NaN as well.
        if (!(product >= 0) || product > 1.8e19) return false;
        bytes = static_cast<uint64_t>(product);
        return true;
    }
    return false;
}

// The caller owns *out and must free it after a failure too, when it is an empty array. A null
// leave_out lets every managed record protect its images.
bool container_image_inventory(const ContainerHost& host, const char* provider_id,
                               const RuntimeProvider& provider, const char* leave_out,
                               ValueNode** out, ByteBuffer* error) {
    *out = nullptr;
    std::vector<std::pair<std::string, int64_t>> offered;
    bool ok = false;
    try {
        ok = inventory(host, provider_id ? provider_id : "", provider, leave_out, offered, error);
    } catch (const std::bad_alloc&) {
        bytebuf_set_error(error, "Out of memory.");
    }
    // Running out of memory can interrupt the inventory with offers already added, and a partial
    // list must not be reported.
    if (!ok) offered.clear();
    *out = entries_value(offered);
    return ok && *out;
}

namespace {

bool offers(const std::vector<std::pair<std::string, int64_t>>& offered,
            const std::string& reference) {
    for (const auto& entry : offered)
        if (entry.first == reference) return true;
    return false;
}

// Tells whether some container is in the middle of a change, shown by a non-empty "transientState"
// in its state. Cleanup is refused then, because a build may need images or cache that nothing
// refers to yet.
bool any_transient(const ContainerHost& host) {
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    if (!host.ctrhost_records_list ||
        !host.ctrhost_records_list(host.context, &records, &count, nullptr))
        return false;
    bool found = false;
    for (uint64_t i = 0; i < count && !found; i++) {
        ValuePtr state(host.ctrhost_state_load
                           ? host.ctrhost_state_load(host.context, records[i].id)
                           : nullptr);
        const ValueNode* marker = value_object_get(state.get(), "transientState");
        found = marker && marker->kind == ValueKind::String && marker->data.length > 0;
    }
    container_records_free(records, count);
    return found;
}

// The state of one request. The three values belong to this struct until storage_value() moves
// them into the result and nulls the pointers; container_storage_request() frees whatever is left.
// The references require host and provider to outlive it.
struct StorageRun {
    const ContainerHost& host;
    const char* provider_id;
    const RuntimeProvider& provider;
    ValueNode* deleted;
    ValueNode* failures;
    ValueNode* cleanup; // buildCacheCleanup, or null
};

// Removes the selected images in two phases: the whole selection is checked before the first
// deletion, then each image is removed on its own. A failed removal goes into failures and does
// not make the call fail, so the true result means the selection was accepted.
bool clean_images(StorageRun& run_state, const ValueNode* arguments, ByteBuffer* error) {
    const ValueNode* images = value_object_get(arguments, "images");
    if (!images || images->kind != ValueKind::Array) {
        bytebuf_set_error(error, "Select images to remove.");
        return false;
    }
    std::vector<std::string> wanted;
    for (uint64_t i = 0; i < value_count(images); i++) {
        ValueText text(value_string_dup(value_array_at(images, i)));
        if (!text) {
            bytebuf_set_error(error, "Select images to remove.");
            return false;
        }
        // Duplicates are dropped, since a second removal of the same reference would be reported
        // as a failure.
        if (std::find(wanted.begin(), wanted.end(), text.get()) == wanted.end())
            wanted.push_back(text.get());
    }
    std::vector<std::pair<std::string, int64_t>> offered;
    if (!inventory(run_state.host, run_state.provider_id, run_state.provider, nullptr, offered,
                   error))
        return false;
    // One reference that is no longer offered rejects the entire request while nothing has been
    // removed yet.
    for (const std::string& reference : wanted) {
        if (!offers(offered, reference)) {
            bytebuf_set_error(error,
                              "Image references changed. Refresh storage before cleaning up.");
            return false;
        }
    }
    for (const std::string& reference : wanted) {
        // The inventory is taken afresh for each image, because a container may have started, or
        // an earlier removal may have changed the tags, since the check above.
        std::vector<std::pair<std::string, int64_t>> now;
        ByteBuffer message;
        ByteBuffer output;
        bool removed = false;
        bool listed = inventory(run_state.host, run_state.provider_id, run_state.provider, nullptr,
                                now, &message);
        if (!listed) {
            // the inventory's message stands
        } else if (!offers(now, reference)) {
            bytebuf_set_error(&message, "Image is now in use.");
        } else {
            removed = run(run_state.provider, {"image", "rm", reference}, output, &message);
        }
        if (removed) {
            value_array_push(run_state.deleted, text_value(reference.c_str()));
        } else {
            // The text pairs reference and reason, as in "quernhaven/container-base:3: Image is
            // now in use."
            std::string failure = reference + ": " + message.c_str();
            value_array_push(run_state.failures, text_value(failure.c_str()));
        }
    }
    return true;
}

// Prunes the build cache in one of two modes; without "buildCacheMode" it is the milder "old",
// which filters on 168 hours, that is seven days, and keeps up to 10GB. An unknown mode is refused
// before any command runs.
bool clean_build_cache(StorageRun& run_state, const ValueNode* arguments, ByteBuffer* error) {
    ValueText mode_text(value_object_get_string(arguments, "buildCacheMode"));
    std::string mode = mode_text ? mode_text.get() : "old";
    std::vector<std::string> arguments_list;
    if (mode == "old")
        arguments_list = {"builder",    "prune",          "--force", "--filter",
                          "until=168h", "--keep-storage", "10GB"};
    else if (mode == "all-unused")
        arguments_list = {"builder", "prune", "--force", "--all"};
    else {
        bytebuf_set_error(error, "Choose old cache or all unused build cache.");
        return false;
    }
    ByteBuffer output;
    if (!run(run_state.provider, arguments_list, output, error)) return false;
    // Stays 0 when the output has no total line or its size cannot be parsed; the cleanup itself
    // still counts as done.
    uint64_t reclaimed = 0;
    static const std::string kTotal = "Total reclaimed space:";
    for (const std::string& line : output_lines(output))
        if (line.compare(0, kTotal.size(), kTotal) == 0)
            container_size_parse(line.c_str() + kTotal.size(), reclaimed);
    run_state.cleanup = value_new_object();
    value_object_set_text(run_state.cleanup, "mode", mode.c_str());
    value_object_set_int(run_state.cleanup, "reclaimedBytes", static_cast<int64_t>(reclaimed));
    return true;
}

// Always returns an object: either the two byte counts or an "error" text. Trouble with the cache
// figures therefore shows up inside the report and does not fail the request.
ValueNode* build_cache_value(const RuntimeProvider& provider) {
    ValueNode* cache = value_new_object();
    ByteBuffer output;
    ByteBuffer message;
    if (!run(provider, {"system", "df", "--format", "{{json .}}"}, output, &message)) {
        value_object_set_text(cache, "error", message.c_str());
        return cache;
    }
    // Each line is a JSON object for one kind of storage; all but the "Build Cache" row are
    // skipped.
    for (const std::string& line : output_lines(output)) {
        ValuePtr row(json_parse_object(line.data(), line.size()));
        ValueText type(value_object_get_string(row.get(), "Type"));
        if (!type || std::strcmp(type.get(), "Build Cache") != 0) continue;
        ValueText size(value_object_get_string(row.get(), "Size"));
        ValueText reclaimable(value_object_get_string(row.get(), "Reclaimable"));
        uint64_t total = 0;
        uint64_t free_bytes = 0;
        // "Reclaimable" may carry a percentage in parentheses, which container_size_parse()
        // accepts. Both sizes must parse before either is stored, so no half-filled result is
        // returned.
        if (!container_size_parse(size.get(), total) ||
            !container_size_parse(reclaimable.get(), free_bytes)) {
            value_object_set_text(cache, "error", "Docker returned an unrecognized storage size.");
            return cache;
        }
        value_object_set_int(cache, "totalBytes", static_cast<int64_t>(total));
        value_object_set_int(cache, "reclaimableBytes", static_cast<int64_t>(free_bytes));
        return cache;
    }
    value_object_set_text(cache, "error", "Docker did not report build-cache usage.");
    return cache;
}

// Builds the "storage" object of the result. It runs after any cleanup and takes the image
// inventory again, so removed images no longer appear.
bool storage_value(StorageRun& run_state, const char* endpoint, ValueNode* result,
                   ByteBuffer* error) {
    ValueNode* images = nullptr;
    if (!container_image_inventory(run_state.host, run_state.provider_id, run_state.provider,
                                   nullptr, &images, error)) {
        // The inventory hands out an array even when it fails, so it has to be freed here.
        value_free(images);
        return false;
    }
    ValueNode* storage = value_new_object();
    value_object_set(storage, "images", images);
    value_object_set(storage, "deleted", run_state.deleted);
    value_object_set(storage, "failures", run_state.failures);
    // The storage object now owns both arrays; without clearing the pointers
    // container_storage_request() would free them a second time.
    run_state.deleted = run_state.failures = nullptr;
    value_object_set_bool(storage, "supportsBuildCacheCleanup", true);
    value_object_set_bool(storage, "supportsAllUnusedBuildCacheCleanup", true);
    ValueNode* engine = value_new_object();
    value_object_set_text(engine, "name", "Docker for this server user");
    value_object_set_text(engine, "endpoint", endpoint ? endpoint : "");
    value_object_set_text(engine, "scope",
                          "Only this engine is included. Other users’ Docker engines and the "
                          "host-root Docker daemon are outside this view.");
    value_object_set(storage, "engine", engine);
    value_object_set(storage, "buildCache", build_cache_value(run_state.provider));
    if (run_state.cleanup) value_object_set(storage, "buildCacheCleanup", run_state.cleanup);
    run_state.cleanup = nullptr;
    return value_object_set(result, "storage", storage);
}

// A container's own tag on an image that other tags name too (a duplicate built from the same
// definition gets the same image): removing the tag only untags, so it is safe even though the
// image itself is in use and never offered.
bool shared_tag(const RuntimeProvider& provider, const char* tag) {
    ByteBuffer inspected;
    if (!run(provider, {"image", "inspect", tag}, inspected, nullptr)) return false;
    ValuePtr object(runtime_output_json_object(inspected));
    // Counts real tags only. An image with a single tag gives false, as removing that tag would
    // remove the image and not just a name.
    size_t tags = 0;
    for (const std::string& name : string_items(value_object_get(object.get(), "RepoTags")))
        if (name != "<none>:<none>") tags++;
    return tags > 1;
}

} // namespace

// Removes the image of a container whose record is going away. A missing record, an unknown
// provider, or an image that is still needed and has no other tag all return true without removing
// anything; false means the runtime or memory failed.
bool ctrhost_image_remove_offered(const ContainerHost& host, const ContainerRecord* record,
                                  const char* provider_id, ByteBuffer* error) {
    if (!record || !ctrhost_provider_known(host, provider_id)) return true;
    RuntimeProvider provider;
    if (!ctrhost_provider_create(host, provider_id, nullptr, 0, provider)) {
        bytebuf_set_error(error, "%s", container_runtime_unavailable);
        return false;
    }
    char image[container_image_name_size] = "";
    if (host.ctrhost_image_name) host.ctrhost_image_name(host.context, record->id, image);
    std::vector<std::pair<std::string, int64_t>> offered;
    bool ok = false;
    try {
        // Passing the record's ID as leave_out keeps its own image name and Dockerfile from
        // protecting the image. An engine container still using that image does protect it.
        ok = inventory(host, provider_id, provider, record->id, offered, error);
        ByteBuffer output;
        // shared_tag() is asked only when the image is not offered, which saves an inspection in
        // the common case.
        if (ok && (offers(offered, image) || shared_tag(provider, image)))
            ok = run(provider, {"image", "rm", image}, output, error);
    } catch (const std::bad_alloc&) {
        bytebuf_set_error(error, "Out of memory.");
        ok = false;
    }
    ctrhost_provider_free(host, provider);
    return ok;
}

// Handles the two cleanup operations; any other operation name skips the cleanup and just reports
// the storage. operation must not be null, as it goes straight to strcmp.
bool container_storage_request(const ContainerHost& host, const ValueNode* arguments,
                               ValueNode* result, const char* operation, const char* endpoint,
                               ByteBuffer* error) {
    ValueText requested(value_object_get_string(arguments, "runtimeProviderID"));
    const char* provider_id = ctrhost_provider_required(host, requested.get(), error);
    if (!provider_id) return false;
    bool images = std::strcmp(operation, "cleanContainerStorage") == 0;
    bool cache = std::strcmp(operation, "cleanContainerBuildCache") == 0;
    if ((images || cache) && any_transient(host)) {
        bytebuf_set_error(error, "Wait for container builds to finish, then try cleanup again.");
        return false;
    }
    RuntimeProvider provider;
    if (!ctrhost_provider_create(host, provider_id, nullptr, 0, provider)) {
        bytebuf_set_error(error, "%s", container_runtime_unavailable);
        return false;
    }
    // Held from before the cleanup until the report is built, so the checks, the removals and the
    // figures fall under one lock. No return may be added between here and the unlock.
    if (host.ctrhost_operation_lock) host.ctrhost_operation_lock(host.context);
    StorageRun run_state{host,   provider_id, provider, value_new_array(), value_new_array(),
                         nullptr};
    bool ok = false;
    // Exceptions are caught here so that the frees, the unlock and the release of the provider
    // below still run when memory runs out.
    try {
        ok = images  ? clean_images(run_state, arguments, error)
             : cache ? clean_build_cache(run_state, arguments, error)
                     : true;
        if (ok) ok = storage_value(run_state, endpoint, result, error);
    } catch (const std::bad_alloc&) {
        bytebuf_set_error(error, "Out of memory.");
        ok = false;
    }
    // Frees what storage_value() did not take over, for example after a refused selection; after a
    // completed report these pointers are null.
    value_free(run_state.deleted);
    value_free(run_state.failures);
    value_free(run_state.cleanup);
    if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
    ctrhost_provider_free(host, provider);
    return ok;
}
