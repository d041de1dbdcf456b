/*
 * Runs the "quernctl image" commands, which record things while an image is built and replay them
 * later. ctl_image_run picks the handler and passes words it does not handle itself to
 * ctl_image_record. Add-endpoint writes nothing itself: it builds a backend and an endpoint
 * command and sends both through ctl_image_run again. Apply reads the recorded files back and runs
 * their commands in three passes, while add-command and list-commands write and read separate
 * definition files. The two add commands first collect options, then test them in a table whose
 * first failed row supplies the message.
 */
#include "ctl/image_commands.h"

#include "ctl/command_runner.h"
#include "ctl/image_files.h"
#include "ctl/image_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

static const char add_endpoint_usage[] =
    "Usage: quernctl image add-endpoint --id ID --name NAME (--port PORT | --socket-argument "
    "OPTION) [options]\n"
    "                                   -- EXECUTABLE [ARGUMENTS...]\n"
    "Older shorthand for quernctl image backend upsert + quernctl image endpoint upsert:\n"
    "the backend org.quernhaven.image.ID with its server, and its endpoint\n"
    "org.quernhaven.image.ID:main.\n"
    "Options:\n"
    "  --port PORT                The server listens on 127.0.0.1:PORT; Quern Haven serves it\n"
    "                             at the endpoint's Unix socket (alias: --tcp-port)\n"
    "  --socket-argument OPTION   Append OPTION=<unix socket path> to the command; the server\n"
    "                             listens on that socket itself\n"
    "  --ready http|connect       When the server is ready: it answers an HTTP request with any\n"
    "                             status (default), or it accepts a connection\n"
    "  --url PATH                 Initial endpoint URL (default: /)\n"
    "  --working-directory PATH   Server working directory (default: /root)\n"
    "  --start manual|eager       Start when opened or at container boot (default: manual)\n"
    "  --needs-address            Don't start until QUERNHAVEN_APP_ORIGINS is known\n"
    "  --icon-path PATH           Icon path inside the image\n"
    "quernctl image add-app is another name for it.\n";

static const char add_command_usage[] =
    "Usage: quernctl image add-command --id ID --name NAME [options] -- EXECUTABLE "
    "[ARGUMENTS...]\n"
    "Options:\n"
    "  --working-directory PATH   Initial command directory (default: /root)\n"
    "  --user USER                 Container user (default: root)\n"
    "  --icon-path PATH            Absolute path to an icon inside the image\n";

// The most words of one recorded command that apply passes on; with the program name in front,
// argv has at most 257 entries.
static constexpr size_t image_word_limit = 256;

// ---- add-endpoint ----

struct AddEndpoint {
    // The initial values are the documented defaults. An empty `root` means that --root was not
    // given and is replaced by image_root_default later.
    std::string id, name, url = "/", working_directory = "/root", socket_argument, icon_path, root,
                          start = "manual", port, ready = "http";
    // Separate flags record that an option was present. For the icon this keeps an explicitly
    // empty path apart from no --icon-path at all.
    bool needs_address = false, port_given = false, icon_given = false;
    std::vector<std::string> command;
};

// At most five digits are let through, so the largest number std::stol sees is 99999 and it cannot
// overflow. The range test then refuses 0 and anything above 65535. The text is written anew from
// the number, so "00080" is stored as "80".
static bool parse_port(const std::string& text, std::string& out) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = std::stol(text);
    if (value < 1 || value > 65535) return false;
    out = std::to_string(value);
    return true;
}

// Fills `e` from the words before "--" and takes everything after it as the server's command,
// untouched, so the server's own options are never read as ours. Without "--" it still returns
// true; the command is then empty and add_endpoint_checks refuses it.
static bool add_endpoint_options(int argc, const char* const* argv, AddEndpoint& e,
                                 std::string& error) {
    for (int i = 3; i < argc; i++) {
        bool missing = false;
        std::string port;
        if (std::strcmp(argv[i], "--") == 0) {
            e.command.assign(argv + i + 1, argv + argc);
            return true;
        }
        if (std::strcmp(argv[i], "--needs-address") == 0) {
            e.needs_address = true;
            continue;
        }
        // The chain stops at the first option that matches, so one word is consumed by one option
        // only. `missing` is tested together with `taken` below, so an option without its value
        // ends in the same error as an unknown word.
        bool taken =
            image_take_option(argc, argv, i, "--id", e.id, missing) ||
            image_take_option(argc, argv, i, "--name", e.name, missing) ||
            image_take_option(argc, argv, i, "--url", e.url, missing) ||
            image_take_option(argc, argv, i, "--working-directory", e.working_directory, missing) ||
            image_take_option(argc, argv, i, "--socket-argument", e.socket_argument, missing) ||
            image_take_option(argc, argv, i, "--root", e.root, missing) ||
            image_take_option(argc, argv, i, "--start", e.start, missing) ||
            image_take_option(argc, argv, i, "--ready", e.ready, missing);
        if (!taken && image_take_option(argc, argv, i, "--icon-path", e.icon_path, missing))
            taken = e.icon_given = true;
        if (!taken && (image_take_option(argc, argv, i, "--port", port, missing) ||
                       image_take_option(argc, argv, i, "--tcp-port", port, missing))) {
            // --port and --tcp-port share one flag, so giving both, or either one twice, is an
            // error even when the numbers agree. Other options may be repeated.
            if (missing || e.port_given || !parse_port(port, e.port)) {
                error = "Invalid --port value.";
                return false;
            }
            e.port_given = taken = true;
        }
        if (!taken || missing) {
            error = std::string("Unknown image add-endpoint argument: ") + argv[i];
            return false;
        }
    }
    return true;
}

static bool add_endpoint_checks(const AddEndpoint& e, std::string& error) {
    // Starts at 1 because the executable, word 0, has its own row in the table, with its own
    // message.
    bool command_lines = true;
    for (size_t i = 1; i < e.command.size(); i++)
        command_lines = command_lines && image_single_line(e.command[i]);
    // All conditions are computed when the table is built, so each must hold up on bad input by
    // itself; the row for the executable tests for an empty command before it looks at word 0. The
    // order of the rows decides which message appears when several fail.
    const struct {
        bool ok;
        const char* message;
    } checks[] = {
        {image_id_valid(e.id, 48),
         "--id must contain 1-48 letters, digits, periods, underscores, or hyphens."},
        {!e.name.empty() && image_single_line(e.name), "--name must be a non-empty single line."},
        {image_is_absolute(e.url), "--url must be an absolute path."},
        {image_is_absolute(e.working_directory), "--working-directory must be an absolute path."},
        {e.root.empty() || image_is_absolute(e.root), "--root must be an absolute path."},
        {!e.command.empty() && image_is_absolute(e.command[0]) && image_single_line(e.command[0]),
         "Specify an absolute executable path after --."},
        {command_lines, "Command arguments must not contain newlines."},
        {e.port_given != !e.socket_argument.empty(),
         "Specify exactly one of --port or --socket-argument."},
        {image_single_line(e.url) && image_single_line(e.working_directory) &&
             image_single_line(e.socket_argument) && image_single_line(e.icon_path) &&
             image_single_line(e.root) && image_single_line(e.start) && image_single_line(e.ready),
         "Endpoint options must not contain newlines."},
    };
    // Only the first failed row is reported, so a user with two mistakes sees them one after the
    // other.
    for (const auto& check : checks) {
        if (!check.ok) {
            error = check.message;
            return false;
        }
    }
    return true;
}

// The pointers in `argv` lead into `words`, which must stay unchanged until the call returns. The
// call re-enters ctl_image_run, and since the word is "backend" or "endpoint" it ends in
// ctl_image_record and does not come back to add-endpoint.
static int run_words(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    return ctl_image_run(static_cast<int>(argv.size()), argv.data());
}

static int run_add_endpoint(int argc, const char* const* argv) {
    AddEndpoint e;
    std::string error;
    if (!add_endpoint_options(argc, argv, e, error) || !add_endpoint_checks(e, error))
        return image_usage_failure(error, "Invalid endpoint definition.", add_endpoint_usage);
    std::string root = e.root.empty() ? image_root_default() : e.root;
    std::string backend = "org.quernhaven.image." + e.id;
    // For the id "web" the backend is org.quernhaven.image.web and the socket
    // /run/user/0/org.quernhaven.image.web. The longest id, 48 characters, gives a path of 12 + 21
    // + 48 = 81 bytes, which fits the 108 bytes that Linux allows for a socket address.
    std::string socket_path = "/run/user/0/" + backend;
    std::vector<std::string> server = {"quernctl",
                                       "image",
                                       "backend",
                                       "upsert",
                                       "--backend",
                                       backend,
                                       "--name",
                                       e.name,
                                       "--root",
                                       root,
                                       "--start",
                                       e.start,
                                       "--working-directory",
                                       e.working_directory,
                                       "--ready",
                                       e.ready};
    // Options must stand before "--", because whatever follows it belongs to the server's command.
    if (e.needs_address) server.push_back("--needs-address");
    server.push_back("--");
    server.insert(server.end(), e.command.begin(), e.command.end());
    // Added last, as one word of the command: with --socket-argument --listen and the id "web" the
    // server gets "--listen=/run/user/0/org.quernhaven.image.web". The endpoint below is given the
    // same path, so both sides meet at one socket.
    if (!e.socket_argument.empty()) server.push_back(e.socket_argument + "=" + socket_path);
    std::vector<std::string> endpoint = {
        "quernctl",        "image",  "endpoint", "upsert", "--backend", backend,  "--endpoint-id",
        backend + ":main", "--name", e.name,     "--url",  e.url,       "--root", root};
    if (e.icon_given) endpoint.insert(endpoint.end(), {"--icon-path", e.icon_path});
    // The checks have made sure that exactly one of port and socket argument was given, so the
    // else branch means the server listens on the socket itself.
    if (e.port_given) {
        endpoint.insert(endpoint.end(), {"--port", e.port});
    } else {
        endpoint.insert(endpoint.end(), {"--socket-path", socket_path});
    }
    // The backend is recorded before the endpoint that names it, and the endpoint is not attempted
    // when the backend fails.
    if (run_words(server) != 0 || run_words(endpoint) != 0) return 1;
    std::printf("Added %s to the image.\n", e.name.c_str());
    return 0;
}

// ---- apply ----

enum class ApplyPass { PlainBackends, Others, ServiceBackends };

// The three passes divide the commands without overlap: each command belongs to exactly one.
// `command` must have at least one word. The rfind from position 0 is a test for the prefix, so
// only a key that begins with "backend service " marks a service.
static bool in_pass(const ImageCommand& command, ApplyPass pass) {
    bool backend = command[0] == "backend";
    bool service = image_registration_key(command).rfind("backend service ", 0) == 0;
    switch (pass) {
    case ApplyPass::PlainBackends:
        return backend && !service;
    case ApplyPass::Others:
        return !backend;
    case ApplyPass::ServiceBackends:
        return backend && service;
    }
    return false;
}

static bool apply_command(const std::string& file, const ImageCommand& command) {
    std::vector<const char*> argv = {"quernctl"};
    for (size_t i = 0; i < command.size() && i < image_word_limit; i++)
        argv.push_back(command[i].c_str());
    // Text already printed leaves the buffer before the command runs, so the output keeps its
    // order even if the command writes to the same stream by another way.
    std::fflush(stdout);
    if (ctl_run_command(static_cast<int>(argv.size()), argv.data()) == 0) return true;
    std::fprintf(stderr, "Registration failed: %s, %s %s\n", file.c_str(), command[0].c_str(),
                 command.size() > 1 ? command[1].c_str() : "");
    return false;
}

static int run_apply(int argc, const char* const* argv) {
    std::string root = image_root_default();
    bool missing = false;
    int i = 3;
    // Accepts either no further words or a single --root with its value. After the option is
    // taken, `i` must stand on the last word; anything left over leads to the usage text.
    if (argc > 3 &&
        !(image_take_option(argc, argv, i, "--root", root, missing) && !missing && i == argc - 1)) {
        std::fputs("Usage: quernctl image apply [--root PATH]\n", stderr);
        return 1;
    }
    std::string folder;
    std::vector<std::string> names;
    if (!image_root_join(root, image_registrations_folder, folder)) {
        std::fputs("Usage: quernctl image apply [--root PATH]\n", stderr);
        return 1;
    }
    if (!image_list_folder(folder, image_registration_suffix, names, missing)) {
        // When the registrations folder is missing there is nothing to replay, which counts as
        // success. Other listing failures give status 1.
        if (missing) return 0;
        std::fprintf(stderr, "Could not read %s.\n", folder.c_str());
        return 1;
    }
    bool failed = false;
    // Plain backends come first in all files, then the other commands, then service backends. An
    // endpoint in one file can therefore refer to a plain backend recorded in a file that is
    // listed later. A failure is remembered but does not stop the remaining commands.
    for (ApplyPass pass :
         {ApplyPass::PlainBackends, ApplyPass::Others, ApplyPass::ServiceBackends}) {
        for (const std::string& name : names) {
            std::vector<ImageCommand> commands;
            std::string path = folder + "/" + name;
            if (!image_registration_read(path, commands)) {
                // The files are read again in each pass, so an unreadable one is reported in the
                // first pass only and not three times.
                if (pass == ApplyPass::PlainBackends) {
                    std::fprintf(stderr, "Could not read %s.\n", path.c_str());
                    failed = true;
                }
                continue;
            }
            for (const ImageCommand& command : commands) {
                if (in_pass(command, pass) && !apply_command(name, command)) failed = true;
            }
        }
    }
    return failed ? 1 : 0;
}

// ---- add-command and list-commands ----

static bool add_command_options(int argc, const char* const* argv, ImageCommandDefinition& d,
                                std::string& root, bool& icon_given, std::string& error) {
    // Defaults are set before the loop so that an option can replace them. `root` already holds
    // its default from the caller.
    d.working_directory = "/root";
    d.user = "root";
    for (int i = 3; i < argc; i++) {
        bool missing = false;
        if (std::strcmp(argv[i], "--") == 0) {
            // The executable and its arguments are stored separately: "-- /bin/ls -l" gives the
            // executable "/bin/ls" and the one argument "-l". Words after "--" are not read as
            // options.
            if (i + 1 < argc) d.executable = argv[i + 1];
            for (int j = i + 2; j < argc; j++)
                d.arguments.push_back(argv[j]);
            return true; // a missing executable fails its check
        }
        bool taken =
            image_take_option(argc, argv, i, "--id", d.id, missing) ||
            image_take_option(argc, argv, i, "--name", d.name, missing) ||
            image_take_option(argc, argv, i, "--working-directory", d.working_directory, missing) ||
            image_take_option(argc, argv, i, "--user", d.user, missing) ||
            image_take_option(argc, argv, i, "--root", root, missing);
        if (!taken && image_take_option(argc, argv, i, "--icon-path", d.icon_path, missing))
            taken = icon_given = true;
        if (!taken || missing) {
            error = std::string("Unknown image add-command argument: ") + argv[i];
            return false;
        }
    }
    return true;
}

// Unlike add-endpoint, this also checks the default root, since `root` is never empty for "not
// given". The icon path is tested only when the option was present, and then an empty one is
// refused.
static bool add_command_checks(const ImageCommandDefinition& d, const std::string& root,
                               bool icon_given, std::string& error) {
    bool arguments = true;
    for (const std::string& argument : d.arguments)
        arguments = arguments && image_single_line(argument);
    const struct {
        bool ok;
        const char* message;
    } checks[] = {
        {image_id_valid(d.id, 48),
         "--id must contain 1-48 letters, digits, periods, underscores, or hyphens."},
        {!d.name.empty() && image_single_line(d.name), "--name must be a non-empty single line."},
        {image_is_absolute(d.working_directory) && image_single_line(d.working_directory),
         "--working-directory must be an absolute path."},
        {!d.user.empty() && image_single_line(d.user), "--user must be a non-empty single line."},
        {!icon_given || (image_is_absolute(d.icon_path) && image_single_line(d.icon_path)),
         "--icon-path must be an absolute single-line path."},
        {image_is_absolute(root) && image_single_line(root), "--root must be an absolute path."},
        {image_is_absolute(d.executable) && image_single_line(d.executable),
         "Specify an absolute executable path after --."},
        {arguments, "Command arguments must not contain newlines."},
    };
    for (const auto& check : checks) {
        if (!check.ok) {
            error = check.message;
            return false;
        }
    }
    return true;
}

// The icon is looked for below `root`, while the definition keeps the path as it was given, which
// is its place inside the image. It must be a regular file of 1 to 524288 bytes (512 * 1024):
// exactly 524288 passes, an empty file does not. A link to such a file is accepted because stat
// follows links.
static bool icon_fits(const std::string& root, const std::string& icon_path) {
    std::string path;
    struct stat st {};
    return image_root_join(root, icon_path, path) && stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= 524288;
}

static int run_add_command(int argc, const char* const* argv) {
    ImageCommandDefinition d;
    std::string root = image_root_default(), error;
    bool icon_given = false;
    if (!add_command_options(argc, argv, d, root, icon_given, error) ||
        !add_command_checks(d, root, icon_given, error))
        return image_usage_failure(error, "Invalid image command definition.", add_command_usage);
    if (icon_given && !icon_fits(root, d.icon_path)) {
        std::fputs("--icon-path must identify an image file no larger than 512 KB.\n", stderr);
        return 1;
    }
    std::string folder, work, file;
    // The three paths are formed before anything is created, so a path that cannot be formed
    // leaves no folders behind.
    bool ok =
        image_root_join(root, image_commands_folder, folder) &&
        image_root_join(root, d.working_directory, work) &&
        image_root_join(
            root, std::string(image_commands_folder) + "/" + d.id + image_command_suffix, file);
    // Joining the paths need not set errno, so the reason is put there for the message below. The
    // chain after it stops at once when `ok` is false, which keeps this value.
    if (!ok) errno = ENAMETOOLONG;
    // The definition's folder must exist before its file is written. The working directory is
    // created too, so the command has a place to start in.
    ok = ok && image_make_folders(folder) && image_make_folders(work) &&
         image_write_file(file, image_command_definition_text(d));
    if (!ok) {
        std::fprintf(stderr, "Could not write the image command definition: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("Added %s command to the image.\n", d.name.c_str());
    return 0;
}

static int run_list_commands(int argc, const char* const* argv) {
    std::string root = image_root_default();
    for (int i = 3; i < argc; i++) {
        bool missing = false;
        // Repeating --root is allowed and the last one counts. Any other word ends the command
        // before anything is listed.
        if (!image_take_option(argc, argv, i, "--root", root, missing) || missing) {
            std::fprintf(stderr, "Unknown image list-commands argument: %s\n", argv[i]);
            return 1;
        }
    }
    std::string folder;
    if (!image_root_join(root, image_commands_folder, folder)) {
        std::fputs("Command definition path is too long.\n", stderr);
        return 1;
    }
    std::vector<std::string> names;
    bool missing = false;
    if (!image_list_folder(folder, image_command_suffix, names, missing)) {
        // No definitions folder means that there are no commands: nothing is printed and the
        // status is 0.
        if (missing) return 0;
        std::fputs("Could not list image command definitions.\n", stderr);
        return 1;
    }
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        if (path.size() >= 4096) {
            std::fputs("Command definition path is too long.\n", stderr);
            return 1;
        }
        ImageCommandDefinition definition;
        // A definition that cannot be read is left out without a message, and the listing goes on
        // with status 0. Scripts that read standard output thus see only complete lines.
        if (image_command_definition_read(path, definition))
            std::fputs(image_command_listing_line(definition).c_str(), stdout);
    }
    return 0;
}

bool ctl_image_is_command(const char* word) {
    // Words such as "backend" and "log" have no branch of their own in ctl_image_run and reach
    // ctl_image_record. A new word must be added here to be recognised, and given a branch there
    // unless the recorder handles it.
    static const char* const words[] = {"add-endpoint", "add-app",     "backend",
                                        "endpoint",     "app",         "log",
                                        "apply",        "add-command", "list-commands"};
    for (const char* known : words) {
        if (std::strcmp(known, word) == 0) return true;
    }
    return false;
}

// Needs argv[2] to exist. It is also the way in for the commands that add-endpoint builds, so
// argv[0] and argv[1] must be filled there too: the options are read from index 3.
int ctl_image_run(int argc, const char* const* argv) {
    std::string word = argv[2];
    if (word == "add-endpoint" || word == "add-app") return run_add_endpoint(argc, argv);
    if (word == "apply") return run_apply(argc, argv);
    if (word == "add-command") return run_add_command(argc, argv);
    if (word == "list-commands") return run_list_commands(argc, argv);
    return ctl_image_record(argc, argv);
}
