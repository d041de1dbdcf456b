/*
 * Turns a container verb from the command line into requests to the container engine and prints
 * the outcome. ctl_container_verb_run sends support-image down its own path; the other verbs go
 * through the option parser, then, except for describe, a registration check, and only then the
 * request. The reply's documents are searched for the container, and with --wait a list request is
 * repeated until the container leaves its transitional states. Errors go to standard error with
 * exit status 1, results to standard output.
 */
#include "ctl/container_verbs.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_request.h"
#include "ctl/container_registration.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>


// The position in the engine's name table is the code that is sent, so the name must match
// exactly, case included. Callers pass operation names here, not verbs: describe is sent as "list"
// and support-image as "supportImage".
uint16_t ctl_container_operation_index(const char* name) {
    // An unknown name goes out as the first code past the table, which the engine refuses.
    for (uint16_t i = 0; i < container_operation_count; i++) {
        if (std::strcmp(container_operation_name(i), name) == 0) return i;
    }
    return container_operation_count;
}

// The words accepted after "container". Start, stop, rebuild and delete are also sent as operation
// names unchanged, so a verb added here needs either the same name in the engine's table or a
// mapping like the one for describe.
static const char* const verbs[] = {"start",  "stop",     "rebuild",
                                    "delete", "describe", "support-image"};

bool ctl_container_is_verb(const char* word) {
    for (const char* verb : verbs) {
        if (std::strcmp(verb, word) == 0) return true;
    }
    return false;
}

// Returns 1 so that a caller can print and leave in one statement. An empty text gives the general
// message, which print_container relies on for a failed build.
static int fail_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.empty() ? "The container operation failed." : text.c_str());
    return 1;
}

// The parser lets `wait` become true only for verbs other than delete, and `delete_data` only for
// delete, so later code can test either flag without looking at the verb again.
struct VerbOptions {
    std::string verb;
    std::string container_id;
    bool wait = false;
    bool delete_data = false;
};

// Needs argv[2] to exist. An option that does not belong to the verb is reported as unknown, as is
// --container when it is the last word. The word after --container is taken as it stands:
// "--container --wait" gives the identifier "--wait" and no waiting. When the option is repeated,
// the last identifier counts.
static bool parse_verb_options(int argc, const char* const* argv, VerbOptions& options) {
    options.verb = argv[2];
    for (int i = 3; i < argc; i++) {
        const char* word = argv[i];
        if (std::strcmp(word, "--container") == 0 && i + 1 < argc) {
            options.container_id = argv[++i];
        } else if (std::strcmp(word, "--wait") == 0 && options.verb != "delete") {
            options.wait = true;
        } else if (std::strcmp(word, "--delete-data") == 0 && options.verb == "delete") {
            options.delete_data = true;
        } else {
            std::fprintf(stderr, "Unknown argument: %s\n", word);
            return false;
        }
    }
    return true;
}

// Folds only A to Z, so the result does not depend on the locale: "AB-1" equals "ab-1", while
// bytes outside ASCII must be identical. Equal lengths are established first, which keeps the
// index within both texts.
static bool same_ignoring_ascii_case(const char* a, const std::string& b) {
    size_t n = std::strlen(a);
    if (n != b.size()) return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

static const ValueNode* workspaces_of(const ValueNode* document) {
    const ValueNode* array = document ? value_object_get(document, "workspaces") : nullptr;
    return array && array->kind == ValueKind::Array ? array : nullptr;
}

// The container's summary: in the result when it carries workspaces (a list of one), else in
// the snapshot that every operation's reply brings as its second document.
static const ValueNode* find_container(const ValueNode* result, const ValueNode* snapshot,
                                       const std::string& id) {
    // The node returned from here points into one of the two documents and is valid only as long
    // as that document lives. Entries without a string "id" are passed over.
    const ValueNode* workspaces = workspaces_of(result);
    if (!workspaces) workspaces = workspaces_of(snapshot);
    for (uint64_t i = 0; i < value_count(workspaces); i++) {
        const ValueNode* item = value_array_at(workspaces, i);
        const ValueNode* item_id = item ? value_object_get(item, "id") : nullptr;
        if (!item_id || item_id->kind != ValueKind::String) continue;
        ValueText text(value_string_dup(item_id));
        if (text && same_ignoring_ascii_case(text.get(), id)) return item;
    }
    return nullptr;
}

// The member as text when it is a non-empty string, else "".
static std::string text_of(const ValueNode* object, const char* key) {
    const ValueNode* node = object ? value_object_get(object, key) : nullptr;
    if (!node || node->kind != ValueKind::String) return "";
    return std::string(node->data.bytes ? node->data.bytes : "", node->data.length);
}

// Strict on type: an absent member, a null object or a value of another kind, such as the number
// 1, counts as false.
static bool is_true(const ValueNode* object, const char* key) {
    const ValueNode* node = object ? value_object_get(object, key) : nullptr;
    return node && node->kind == ValueKind::Bool && node->flag;
}

static void print_field(const char* label, const std::string& value) {
    if (!value.empty()) std::printf("%s: %s\n", label, value.c_str());
}

// The states that --wait sits out. Any other text ends the waiting, including an unknown state or
// the "" that text_of gives for a missing one.
static bool is_waited_state(const std::string& state) {
    return state == "creating" || state == "rebuilding" || state == "starting";
}

static void print_describe_details(const ValueNode* container) {
    const ValueNode* mounts = value_object_get(container, "mounts");
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        const ValueNode* mount = value_array_at(mounts, i);
        const ValueNode* host = mount ? value_object_get(mount, "hostPath") : nullptr;
        const ValueNode* guest = mount ? value_object_get(mount, "guestPath") : nullptr;
        // Checked here although text_of accepts other kinds, because it would turn them into ""
        // and print a half-empty line. A complete read-only entry reads "mount: /src:/work:ro".
        if (!host || !guest || host->kind != ValueKind::String || guest->kind != ValueKind::String)
            continue;
        std::printf("mount: %s:%s%s\n", text_of(mount, "hostPath").c_str(),
                    text_of(mount, "guestPath").c_str(), is_true(mount, "isReadOnly") ? ":ro" : "");
    }
    const ValueNode* definition = value_object_get(container, "definition");
    const ValueNode* ports = definition ? value_object_get(definition, "publishedPorts") : nullptr;
    for (uint64_t i = 0; i < value_count(ports); i++) {
        const ValueNode* port = value_array_at(ports, i);
        const ValueNode* host = port ? value_object_get(port, "hostPort") : nullptr;
        const ValueNode* inside = port ? value_object_get(port, "containerPort") : nullptr;
        // The integer member is read only after the kind is known to be Int. Host port 8080 and
        // container port 80 print as "port: 8080:80".
        if (!host || !inside || host->kind != ValueKind::Int || inside->kind != ValueKind::Int)
            continue;
        std::printf("port: %lld:%lld\n", static_cast<long long>(host->integer),
                    static_cast<long long>(inside->integer));
    }
    const ValueNode* environment =
        definition ? value_object_get(definition, "environment") : nullptr;
    // Values may hold credentials: only the names are shown.
    for (uint64_t i = 0; i < value_count(environment); i++)
        print_field("env", text_of(value_array_at(environment, i), "name"));
    if (is_true(definition, "needsRebuild")) std::printf("needs rebuild: yes\n");
}

// Prints the container's lines; the exit status (1 when its build failed).
static int print_container(const ValueNode* container, bool describe) {
    print_field("name", text_of(container, "name"));
    print_field("state", text_of(container, "state"));
    // Without build progress the phase is "", so no build lines are printed and the status stays
    // 0. Only the phase "failed" adds the log and makes the status 1.
    const ValueNode* progress = value_object_get(container, "buildProgress");
    std::string phase = text_of(progress, "phase");
    bool failed = false;
    if (!phase.empty()) {
        print_field("build", phase);
        print_field("detail", text_of(progress, "detail"));
        if (phase == "failed") {
            print_field("log", text_of(progress, "log"));
            failed = true;
        }
    }
    if (describe) print_describe_details(container);
    // Standard output is flushed before fail_line writes to standard error, so the details come
    // before the failure message when both go to the same terminal.
    std::fflush(stdout);
    return failed ? fail_line("") : 0;
}

// 0, or the failure's status after printing it.
static int check_before_sending(const VerbOptions& options) {
    std::string error;
    // The registration is settled before the --delete-data rule, so deleting an unknown container
    // reports that it is unknown and does not ask for the flag.
    int registered = ctl_container_check_registered(options.container_id, error);
    if (registered == 0) return fail_line(error);
    if (registered == 1) return fail_line("No container is registered with that identifier.");
    if (registered == 2)
        return fail_line("This container is run outside Quern Haven. Use its container runtime "
                         "instead.");
    if (options.verb == "delete" && !options.delete_data)
        return fail_line("Deleting a container also deletes its volumes and saved settings, and "
                         "its Dockerfile if that is in Quern Haven's own folder. Pass "
                         "--delete-data to delete it.");
    return 0;
}

static int run_lifecycle_verb(const VerbOptions& options) {
    if (options.container_id.empty()) return fail_line("Missing container identifier.");
    // Describe only reads, so it skips the registration check and uses the list request; an
    // unknown identifier then shows up as a container that is not found.
    bool describe = options.verb == "describe";
    if (!describe) {
        int status = check_before_sending(options);
        if (status != 0) return status;
    }
    const char* operation = describe ? "list" : options.verb.c_str();
    std::string error;
    ValuePtr result, snapshot;
    if (ctl_container_request(ctl_container_operation_index(operation), options.container_id,
                              nullptr, error, &result, &snapshot) != 0)
        return fail_line(error);
    const ValueNode* container = find_container(result.get(), snapshot.get(), options.container_id);
    // Asks again every two seconds, with no time limit. The loop ends when the state is no longer
    // a waited one, the container is gone from the reply, or a request fails.
    while (options.wait && container && is_waited_state(text_of(container, "state"))) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (ctl_container_request(ctl_container_operation_index("list"), options.container_id,
                                  nullptr, error, &result, &snapshot) != 0)
            return fail_line(error);
        // The new request has replaced the documents that the old pointer led into, so the
        // container must be looked up again before its state is read.
        container = find_container(result.get(), snapshot.get(), options.container_id);
    }
    // Without --wait, an accepted request is the whole result and nothing is printed. Describe and
    // waiting verbs need the container itself, so its absence is a failure for them.
    if (!options.wait && !describe) return 0;
    if (!container) return fail_line("No container is registered with that identifier.");
    return print_container(container, describe);
}

static int run_support_image(int argc, const char* const* argv) {
    std::string provider;
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--provider") == 0 && i + 1 < argc) {
            provider = argv[++i];
        } else {
            std::fprintf(stderr, "Unknown argument: %s\n", argv[i]);
            return 1;
        }
    }
    if (provider.empty()) {
        std::fputs("Usage: quernctl container support-image --provider "
                   "docker|apple.container|wsl.container\n",
                   stderr);
        return 1;
    }
    ValuePtr arguments(value_new_object());
    ByteBuffer document(BufferGrowth::Ctl);
    std::string error;
    // The order matters: the object must exist before the provider is set in it, and it is encoded
    // only once it is complete. The provider's name is not checked against the usage text here.
    if (!arguments ||
        !value_object_set(arguments.get(), "runtimeProviderID",
                          value_new_data(ValueKind::String, provider.data(), provider.size())) ||
        !qrwv_encode(arguments.get(), document))
        return fail_line("Could not encode the container request.");
    ValuePtr result;
    if (ctl_container_request(ctl_container_operation_index("supportImage"), "", &document, error,
                              &result) != 0)
        return fail_line(error);
    // A reply without a true "built" member is reported as up to date.
    std::printf("%s\n", is_true(result.get(), "built") ? "Built quernhaven/support."
                                                       : "quernhaven/support is up to date.");
    return 0;
}

// Needs argc of at least 3. Support-image is split off first because it takes --provider, which
// the common parser would refuse, and has no container identifier.
int ctl_container_verb_run(int argc, const char* const* argv) {
    if (std::strcmp(argv[2], "support-image") == 0) return run_support_image(argc, argv);
    VerbOptions options;
    if (!parse_verb_options(argc, argv, options)) return 1;
    return run_lifecycle_verb(options);
}
