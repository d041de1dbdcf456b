/*
 * Picks who handles a command line and carries the ordinary commands through to an exit status.
 * ctl_main hands image, relay and container verbs to their own runners and the rest to
 * ctl_run_command, which parses, reads stdin where the command needs it, and then sends. A
 * container upsert takes a longer path: an ownership check, the registration, and then the
 * configuration of its lists. Errors go to stderr as they are found and give status 1.
 */
#include "ctl/command_runner.h"

#include "common/api_messages.h"
#include "ctl/answer_printer.h"
#include "ctl/api_client.h"
#include "ctl/command_parser.h"
#include "ctl/container_registration.h"
#include "ctl/container_verbs.h"
#include "ctl/ctl_platform.h"
#include "ctl/image_commands.h"
#include "ctl/loopback_relay.h"
#include "ctl/request_encoder.h"

#include <cstdio>
#include <cstring>

static int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// One line of at most 1023 bytes, cut at the first CR or LF. False when there is none.
static bool read_password_line(std::string& line) {
    char buffer[1024];
    if (!std::fgets(buffer, sizeof buffer, stdin)) return false;
    // strcspn gives the index of the first line end, or the length when there is none: "abc\r\n"
    // is cut at index 3.
    buffer[std::strcspn(buffer, "\r\n")] = 0;
    line = buffer;
    return true;
}

// Reads to the end of input in 64 KiB pieces. A count of zero means end or error, which ferror
// tells apart, so empty input succeeds with empty data.
static bool read_all_stdin(std::string& data) {
    std::vector<char> piece(65536);
    size_t got;
    while ((got = std::fread(piece.data(), 1, piece.size(), stdin)) > 0)
        data.append(piece.data(), got);
    return !std::ferror(stdin);
}

#ifdef _WIN32
// Of the types in the command table only 27, the bundled-app commands, falls in the gap between
// the two ranges.
static bool refused_on_windows(uint16_t type) {
    return !((type >= 10 && type <= 25) || (type >= 28 && type <= 33));
}
#endif

// Reads the password line and the resource data the request carries.
static bool read_inputs(const CommandRequest& request, std::string& password, std::string& data) {
    if (request.icons && ctl_platform_stderr_is_terminal()) {
        std::fputs("warning: --icons is deprecated and has no effect; app list already includes "
                   "icon_path.\n",
                   stderr);
    }
    // The password must be read before the resource data, which takes everything up to the end of
    // stdin. When both are wanted, the first line is the password and the rest is data.
    if (request.sudo_password_stdin && !read_password_line(password)) {
        std::fputs("Failed to read sudo password from stdin.\n", stderr);
        return false;
    }
    if (request.type == API_RESOURCE_SET && !read_all_stdin(data)) {
        std::fputs("Failed to read resource data.\n", stderr);
        return false;
    }
    return true;
}

// Encodes, exchanges and prints; the status of a completed exchange is whatever ctl_print_answer
// gives.
static int send_and_print(const CommandRequest& request, const std::string& password,
                          const std::string& data) {
    ByteBuffer message(BufferGrowth::Ctl), answer(BufferGrowth::Ctl);
    std::string error;
    if (!ctl_request_encode(request, password, data, message, error)) return fail(error);
    if (!ctl_api_call(message, answer, error))
        return fail(error.empty() ? "Failed to call quernhavend API." : error);
    return ctl_print_answer(request.type, answer.data, answer.length, stdout, stderr);
}

// The container-runtime fields need a runtime that Quern Haven owns, given now or registered.
static bool runtime_is_ours(const CommandRequest& request) {
    uint32_t runtime_fields = ctl_field_build_context | ctl_field_cpus | ctl_field_memory;
    if (!(request.field_mask & runtime_fields) && !ctl_request_has_configuration(request))
        return true;
    // An explicit option decides without asking the daemon; false goes on to the refusal below.
    if (request.owns_runtime_given) {
        if (request.owns_runtime) return true;
    } else {
        std::string error;
        int registered = ctl_container_check_registered(request.container_id, error);
        // 3 is registered with an owned runtime, and 0 is a failed lookup with its own message.
        // Not registered (1) and not owned (2) both end in the refusal below.
        if (registered == 3) return true;
        if (registered == 0) {
            fail(error.empty() ? "The container registration failed." : error);
            return false;
        }
    }
    fail("Build context, CPU, memory, mount, port, and environment options are only for a "
         "container that Quern Haven runs. Use --quernhaven-owns-runtime true to have Quern "
         "Haven build and run it.");
    return false;
}

static int run_container_upsert(const CommandRequest& request) {
    if (!runtime_is_ours(request)) return 1;
    if ((request.container_flags & ctl_container_self_modifying) &&
        !request.build_context.empty()) {
        std::fprintf(stderr,
                     "Warning: processes in this container will be able to modify %s and "
                     "everything in it.\n",
                     request.build_context_resolved.c_str());
    }
    // Without field bits there is nothing to register, so only the lists are sent.
    if (request.field_mask == 0) return ctl_container_configure(request);
    int status = send_and_print(request, "", "");
    // The lists go in a second request, and only after the registration succeeded. If this one
    // fails the registration stays, which ctl_container_configure tells the user.
    if (status == 0 && ctl_request_has_configuration(request))
        status = ctl_container_configure(request);
    return status;
}

int ctl_run_command(int argc, const char* const* argv) {
    CommandRequest request;
    std::string error;
    // The parser can fail without a message, for instance on an option id that no helper handles.
    if (!ctl_parse_command(argc, argv, request, error))
        return fail(error.empty() ? "Invalid quernctl command." : error);
#ifdef _WIN32
    if (refused_on_windows(request.type)) {
        std::fprintf(stderr, "quernctl %s %s is not supported by Quern Haven on Windows.\n",
                     argv[1], argv[2]);
        return 1;
    }
#endif
    std::string password, data;
    if (!read_inputs(request, password, data)) return 1;
    if (request.type == API_CONTAINER_REGISTRATION) return run_container_upsert(request);
    return send_and_print(request, password, data);
}

int ctl_main(int argc, char** argv) {
    std::vector<std::string> arguments;
    if (!ctl_platform_arguments(argc, argv, arguments)) {
        std::fputs("Failed to read the command line.\n", stderr);
        return 1;
    }
    ctl_platform_binary_stdio();
    // Holds pointers into the strings of `arguments`, which must stay unchanged as long as `words`
    // is in use.
    std::vector<const char*> words;
    for (const std::string& argument : arguments)
        words.push_back(argument.c_str());
    int count = static_cast<int>(words.size());
#ifdef _WIN32
    if (count > 1 && arguments[1] == "image") {
        std::fputs("quernctl image commands prepare Linux container images and are not available "
                   "on Windows.\n",
                   stderr);
        return 1;
    }
#else
    // An image word that isn't a command falls through to ctl_run_command, which has no "image"
    // row and reports an error.
    if (count > 2 && arguments[1] == "image" && ctl_image_is_command(words[2]))
        return ctl_image_run(count, words.data());
#endif
    if (count > 1 && arguments[1] == "relay") return ctl_relay_run(count, words.data());
    // Tried before the command table; container words that aren't verbs, such as those for upsert
    // and list, are left to ctl_run_command.
    if (count > 2 && arguments[1] == "container" && ctl_container_is_verb(words[2]))
        return ctl_container_verb_run(count, words.data());
    return ctl_run_command(count, words.data());
}
