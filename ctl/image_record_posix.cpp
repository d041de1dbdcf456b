/*
 * Turns a quernctl image command line into registration commands and, for a backend with a server
 * command, a service file. One RecordInput carries the state: collect_words sorts the arguments
 * into it, check_request parses and checks them, and check_server does so for the server of a
 * backend. Files are written only after these checks, by the path for the resource. An endpoint
 * with a port edits the service file that an earlier backend command made, so the server must be
 * declared first. Files are written under the image root, but the service file and log paths
 * recorded in them leave the root out.
 */
#include "ctl/image_record.h"

#include "ctl/command_parser.h"
#include "ctl/image_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

static const char record_usage[] =
    "Usage: quernctl image backend upsert --backend ID [--name NAME] [server options] [-- "
    "EXECUTABLE [ARGUMENTS...]]\n"
    "       quernctl image endpoint upsert --backend ID [endpoint options]\n"
    "       quernctl image log add --backend ID --path PATH\n"
    "These take the options of quernctl backend upsert, endpoint upsert, and log add,\n"
    "and record the registration in the image. Quern Haven applies it when the\n"
    "container starts.\n"
    "Server options, with -- EXECUTABLE:\n"
    "  --working-directory PATH   Server working directory (default: /root)\n"
    "  --start manual|eager       Start when an endpoint is opened, or with the container "
    "(default: manual)\n"
    "  --ready http|connect       When the server is ready (default: http)\n"
    "  --needs-address            Don't start until QUERNHAVEN_APP_ORIGINS is known\n"
    "endpoint upsert --port PORT serves the server's loopback port at the endpoint's\n"
    "Unix socket once the server is ready. --endpoint-id defaults to BACKEND:main, and\n"
    "the endpoint's --name to its backend's.\n";

// Counts the resource and action too, and is exclusive: at most 255 words are recorded.
static constexpr size_t image_word_limit = 256;
static constexpr size_t server_argument_limit = 128; // what a service file's reader accepts
static constexpr const char* services_folder = "/var/lib/quernhaven/services";
static constexpr const char* apps_folder = "/var/lib/quernhaven/apps";

// `words` is the command to be replayed and `request` is what the parser made of it. `command`
// holds the server's executable and arguments after "--", which go into the service file and not
// into the registration.
struct RecordInput {
    std::string resource, action, root;
    ImageCommand words;
    bool server_options = false, has_command = false, needs_address = false;
    std::string start = "manual", working_directory = "/root", ready = "http";
    std::vector<std::string> command;
    CommandRequest request;
};

// Options that stand without a value. keep_word takes the word after any other option as its
// value, so an option of this kind missing here would have the next option read as its value.
static bool is_flag_option(const std::string& word) {
    static const char* const flags[] = {"--icons",
                                        "--sudo-password-stdin",
                                        "--quernhaven-build-context",
                                        "--self-modifying",
                                        "--sealed",
                                        "--clear-mounts",
                                        "--clear-ports",
                                        "--clear-env"};
    for (const char* flag : flags) {
        if (word == flag) return true;
    }
    return false;
}

// Keeps a recorded word; "--option=value" becomes two words, the form the parser reads.
static void keep_word(RecordInput& input, const std::string& word, bool& value_next) {
    // A word that is due as a value is kept whole even if it begins with "--". Otherwise
    // "--name=a=b" is split at the first "=" into "--name" and "a=b", and "--name" alone marks the
    // next word as its value.
    bool option = !value_next && word.rfind("--", 0) == 0;
    size_t equals = word.find('=');
    if (option && equals != std::string::npos) {
        input.words.push_back(word.substr(0, equals));
        input.words.push_back(word.substr(equals + 1));
        value_next = false;
        return;
    }
    input.words.push_back(word);
    value_next = option && !is_flag_option(word);
}

static bool take_server_option(int argc, const char* const* argv, int& i, RecordInput& input,
                               bool& missing) {
    if (std::strcmp(argv[i], "--needs-address") == 0) {
        input.needs_address = true;
    } else if (!image_take_option(argc, argv, i, "--start", input.start, missing) &&
               !image_take_option(argc, argv, i, "--working-directory", input.working_directory,
                                  missing) &&
               !image_take_option(argc, argv, i, "--ready", input.ready, missing)) {
        return false;
    }
    // Set even when the value equals the default, so check_server can tell that a server was
    // described without a command.
    input.server_options = true;
    return true;
}

static bool collect_words(int argc, const char* const* argv, RecordInput& input,
                          std::string& error) {
    bool backend = input.resource == "backend", value_next = false;
    input.words = {input.resource, input.action};
    input.root = image_root_default();
    // The resource and the action are words 2 and 3 and already stand in `words`, so the rest
    // begins at 4.
    for (int i = 4; i < argc; i++) {
        bool missing = false;
        // A "--" that is due as the value of the option before it does not end the options. After
        // a real one, everything belongs to the server, even words that look like options of this
        // command.
        if (!value_next && backend && std::strcmp(argv[i], "--") == 0) {
            input.has_command = true;
            input.command.assign(argv + i + 1, argv + argc);
            break;
        }
        // These options steer the recording itself, so they stay out of `words` and are not
        // replayed. Testing value_next first means that "--name --root" keeps "--root" as the
        // name.
        if (!value_next && (image_take_option(argc, argv, i, "--root", input.root, missing) ||
                            (backend && take_server_option(argc, argv, i, input, missing)))) {
            if (missing) {
                error = std::string("Missing value for ") + argv[i];
                return false;
            }
            continue;
        }
        keep_word(input, argv[i], value_next);
    }
    // The registration file has one word per line, so a word with a line break could not be read
    // back as one.
    for (const std::string& word : input.words) {
        if (!image_single_line(word)) {
            error = "Arguments must not contain line breaks.";
            return false;
        }
    }
    if (input.words.size() >= image_word_limit) {
        error = "Too many arguments.";
        return false;
    }
    return true;
}

static bool check_request(RecordInput& input, std::string& error) {
    // The words go through the parser in the form they are recorded in, so a command that it
    // refuses is never written. The pointers lead into input.words, which must not change until
    // the parse is done.
    std::vector<const char*> argv = {"quernctl"};
    for (const std::string& word : input.words)
        argv.push_back(word.c_str());
    if (!ctl_parse_command(static_cast<int>(argv.size()), argv.data(), input.request, error))
        return false;
    // The id names the registration file, the service file and the app folder, so it is checked
    // before a path is built from it.
    if (!image_id_valid(input.request.backend, 90)) {
        error = "--backend must contain 1-90 letters, digits, periods, underscores, or hyphens.";
        return false;
    }
    if (input.resource == "log" && input.request.log_path.empty()) {
        error = "log add needs --path.";
        return false;
    }
    // Endpoint and log commands pass through here too; their untouched defaults satisfy the checks
    // on start, readiness and working directory.
    if (input.start != "manual" && input.start != "eager") {
        error = "--start must be manual or eager.";
        return false;
    }
    if (input.ready != "http" && input.ready != "connect") {
        error = "--ready must be http or connect.";
        return false;
    }
    // The working directory becomes a line of the service file, and both paths must begin with "/"
    // for image_root_join to take them.
    if (!image_single_line(input.working_directory) ||
        !image_is_absolute(input.working_directory) || !image_is_absolute(input.root)) {
        error = "--working-directory and --root must be absolute paths.";
        return false;
    }
    return true;
}

static bool check_server(const RecordInput& input, std::string& error) {
    if (!input.has_command) {
        if (input.server_options)
            error = "--start, --working-directory, --ready, and --needs-address describe a "
                    "server: add -- COMMAND.";
        // Without a server command the result rests on `error`, which must be empty on entry.
        return error.empty();
    }
    // The command is empty when "--" is the last word.
    if (input.command.empty() || !image_is_absolute(input.command[0])) {
        error = "Specify the server's absolute executable path after --.";
        return false;
    }
    for (const std::string& word : input.command) {
        if (!image_single_line(word)) {
            error = "Server arguments must not contain line breaks.";
            return false;
        }
    }
    // A server command gets its own service file at a path made from the backend id, so a given
    // service file would be a second one for the same backend.
    if (input.request.service_path_given) {
        error = "Use either --service-file or -- COMMAND, not both.";
        return false;
    }
    // The executable is not counted as an argument: 129 words after "--" are accepted, 130 are
    // not.
    if (input.command.size() - 1 > server_argument_limit) {
        error = "Too many arguments.";
        return false;
    }
    return true;
}

// Records one command; prints the reader's message itself. 0, 1 unreadable, 2 not written.
static int record(const RecordInput& input, const ImageCommand& command) {
    std::string error;
    if (image_registration_record(input.root, input.request.backend, command, error)) return 0;
    // Matches the start of the message set in image_registration_record. Status 1 has been
    // reported here; for status 2 the caller prints a message that names what it was recording.
    if (error.rfind("Could not read ", 0) == 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 2;
}

static std::string service_file_text(const RecordInput& input, const std::string& log_path,
                                     const std::vector<std::string>& kept) {
    const std::string& backend = input.request.backend;
    // Without --name the backend id serves as the service's name.
    std::string text =
        "[Service]\nFormat=1\nName=" + (input.request.name.empty() ? backend : input.request.name) +
        "\nExecutable=" + input.command[0] + "\n";
    for (size_t i = 1; i < input.command.size(); i++)
        text += "Argument=" + input.command[i] + "\n";
    // The log path and working directory are written without the image root, since the server sees
    // them from inside the container.
    text += "WorkingDirectory=" + input.working_directory +
            "\nEnvironment=HOME=/root\nEnvironment=USER=root\nEnvironment=LOGNAME=root\n"
            "Environment=XDG_RUNTIME_DIR=/run/user/0\nEnvironmentPolicy=inherit\nStart=" +
            input.start +
            "\nRestart=on-failure\nRestartDelayMilliseconds=1000\nStopTimeoutMilliseconds=10000\n"
            "LogPath=" +
            log_path + "\nReady=" + input.ready + "\n";
    if (input.needs_address) text += "NeedsAddress=true\n";
    for (const std::string& line : kept)
        text += line + "\n";
    return text;
}

// The server's folders, log and service file under the root. False with errno set.
static bool write_server_files(const RecordInput& input, const std::string& service_path,
                               const std::string& app_folder, const std::string& log_path) {
    std::string app, work, log, services, service;
    // All paths are joined before the first folder is made, so a path that is too long leaves
    // nothing behind.
    if (!image_root_join(input.root, app_folder, app) ||
        !image_root_join(input.root, input.working_directory, work) ||
        !image_root_join(input.root, log_path, log) ||
        !image_root_join(input.root, services_folder, services) ||
        !image_root_join(input.root, service_path, service)) {
        // image_root_join does not set errno, so it is set here to keep the promise to the caller.
        errno = ENAMETOOLONG;
        return false;
    }
    // The app folder has to exist before the log, which lies inside it, can be created.
    if (!image_make_folders(app) || !image_make_folders(work) || !image_make_folders(services))
        return false;
    struct stat st {};
    // Creates the log only when stat does not find it, because image_write_file would empty an
    // existing one.
    if (stat(log.c_str(), &st) != 0 && !image_write_file(log, "")) return false;
    std::vector<std::string> old, kept;
    image_read_lines(service, old); // a missing file keeps nothing
    // These lines come from endpoint commands, not from the backend's options. Without them,
    // repeating the upsert of a backend whose endpoint had set TcpPort=8080 would lose the port
    // and its socket.
    for (const std::string& line : old) {
        if (line.rfind("TcpPort=", 0) == 0 || line.rfind("ForwardSocket=", 0) == 0 ||
            line.rfind("ReadySocket=", 0) == 0)
            kept.push_back(line);
    }
    return image_write_file(service, service_file_text(input, log_path, kept));
}

// The backend again, now with its service file. The name rides along: an upsert without one
// would clear the name that the plain backend command set when the image is applied.
static ImageCommand service_backend_words(const RecordInput& input,
                                          const std::string& service_path) {
    // The service file gives this command a key of its own, "backend service upsert" plus the id,
    // so it is recorded beside the plain backend command and does not replace it.
    ImageCommand words = {"backend", "upsert", "--backend", input.request.backend};
    if (!input.request.name.empty()) words.insert(words.end(), {"--name", input.request.name});
    words.insert(words.end(), {"--service-file", service_path, "--quernhaven-owns", "true"});
    return words;
}

static int record_backend(const RecordInput& input) {
    const std::string& backend = input.request.backend;
    std::string service_path = std::string(services_folder) + "/" + backend + ".quernservice";
    std::string app_folder = std::string(apps_folder) + "/" + backend;
    std::string log_path = app_folder + "/backend.log";
    std::string joined;
    // Tested before anything is recorded, so a refusal here leaves the image as it was.
    if (!image_root_join(input.root, log_path, joined)) {
        std::fputs("The backend's log path is too long.\n", stderr);
        return 1;
    }
    // The plain backend goes in first, then the server's files, the log and the backend with its
    // service file. On a first recording the commands are appended in that order, and the service
    // file exists before a command refers to it. Any failure stops the rest.
    int status = record(input, input.words);
    if (status == 0 && input.has_command) {
        bool ok = write_server_files(input, service_path, app_folder, log_path);
        // The log's key includes its path, so running the same upsert again replaces this entry
        // instead of adding another.
        status = ok ? record(input, {"log", "add", "--backend", backend, "--path", log_path}) : 2;
        if (status == 0) status = record(input, service_backend_words(input, service_path));
    }
    // Status 1 was already reported by record(), so only a failed write is named here.
    if (status == 2)
        std::fprintf(stderr, "Could not record the backend in the image: %s\n", backend.c_str());
    return status == 0 ? 0 : 1;
}

// The last plain backend command (no service file) of the file, or null.
static const ImageCommand* last_plain_backend(const std::vector<ImageCommand>& commands) {
    const ImageCommand* found = nullptr;
    for (const ImageCommand& command : commands) {
        // Commands with a service file are passed over because their key begins with "backend
        // service ". The pointer leads into `commands`, which must outlive it.
        if (command[0] == "backend" &&
            image_registration_key(command).rfind("backend service ", 0) != 0)
            found = &command;
    }
    return found;
}

static bool endpoint_name_known(const RecordInput& input) {
    // A name on the endpoint itself settles it. The search in the words also accepts a --name
    // whose value is empty.
    if (!input.request.name.empty() || image_word_value(input.words, {"--name"})) return true;
    std::string path;
    std::vector<ImageCommand> commands;
    if (!image_registration_path(input.root, input.request.backend, path) ||
        !image_registration_read(path, commands))
        return true; // recording reports the unreadable file
    const ImageCommand* backend = last_plain_backend(commands);
    // With no plain backend command on file, which includes a missing file, there is nothing to
    // judge by and the endpoint is let through. Only a recorded backend without --name counts as
    // nameless.
    return !backend || image_word_value(*backend, {"--name"});
}

// --port and its value become --socket-path and the socket path.
static void port_to_socket(ImageCommand& words, const std::string& socket_path) {
    for (size_t i = 0; i < words.size(); i++) {
        // For backend "web", "--port 8080" becomes "--socket-path /run/user/0/web". Only the first
        // match is changed.
        if (words[i] == "--port" && i + 1 < words.size()) {
            words[i] = "--socket-path";
            words[i + 1] = socket_path;
            return;
        }
        if (words[i].rfind("--port=", 0) == 0) {
            words[i] = "--socket-path";
            words.insert(words.begin() + static_cast<long>(i) + 1, socket_path);
            return;
        }
    }
}

// 0 when the service file is updated (or needs nothing), else the exit status after printing.
static int update_service_for_endpoint(RecordInput& input, const std::string& service,
                                       bool& failed) {
    // `failed` reports a service file that could not be written while the result is still 0; the
    // caller then prints its own message. A result other than 0 has already been explained to the
    // user.
    const std::string& backend = input.request.backend;
    std::vector<std::string> lines;
    bool exists = image_read_lines(service, lines);
    // With a host given, the port is not taken as the server's own, and the words are recorded
    // with --port unchanged.
    if (input.request.port != 0 && input.request.host.empty()) {
        if (!exists) {
            std::fprintf(stderr,
                         "Declare the server of %s first: quernctl image backend upsert "
                         "--backend %s -- COMMAND\n",
                         backend.c_str(), backend.c_str());
            return 1;
        }
        std::string port = std::to_string(input.request.port);
        std::string current = image_service_value(lines, "TcpPort");
        // The same port may be declared again, by a repeated command or another endpoint. If the
        // file says 8080, asking for 9090 is refused, because the keys written below would replace
        // the port for the endpoints already using it.
        if (!current.empty() && current != port) {
            std::fprintf(stderr,
                         "The server of %s already provides port %s. A backend's server "
                         "provides one port.\n",
                         backend.c_str(), current.c_str());
            return 1;
        }
        // Made from the backend and not the endpoint, so all endpoints on the server's port share
        // one socket.
        std::string socket_path = "/run/user/0/" + backend;
        failed =
            !image_service_set_keys(service, {{"TcpPort", port}, {"ForwardSocket", socket_path}});
        port_to_socket(input.words, socket_path);
    } else if (exists && !input.request.socket_path.empty() &&
               image_service_value(lines, "TcpPort").empty()) {
        failed = !image_service_set_keys(service, {{"ReadySocket", input.request.socket_path}});
    }
    return 0;
}

static int record_endpoint(RecordInput& input) {
    const std::string& backend = input.request.backend;
    // The id is written out because it is part of the key. For backend "web" the key then ends in
    // "web:main", so a later command that names web:main itself replaces this one.
    if (!image_word_value(input.words, {"--endpoint-id", "--frontend-id", "--id"})) {
        input.words.push_back("--endpoint-id");
        input.words.push_back(backend + ":main");
    }
    // A copy, since port_to_socket may change the words while the id is still needed for the
    // message.
    std::string endpoint_id =
        *image_word_value(input.words, {"--endpoint-id", "--frontend-id", "--id"});
    // Comes before the service file is touched, so an endpoint refused for its name changes
    // nothing.
    if (!endpoint_name_known(input)) {
        std::fprintf(stderr, "Give the endpoint a --name, or the backend %s a --name.\n",
                     backend.c_str());
        return 1;
    }
    std::string service;
    bool failed = !image_root_join(
        input.root, std::string(services_folder) + "/" + backend + ".quernservice", service);
    if (!failed) {
        int status = update_service_for_endpoint(input, service, failed);
        if (status != 0) return status;
    }
    // The service file is updated first, and a failure there skips the registration. By now the
    // words may hold the socket path in place of the port.
    int status = failed ? 2 : record(input, input.words);
    if (status == 2)
        std::fprintf(stderr, "Could not record the endpoint in the image: %s\n",
                     endpoint_id.c_str());
    return status == 0 ? 0 : 1;
}

int ctl_image_record(int argc, const char* const* argv) {
    RecordInput input;
    input.resource = argc > 2 ? argv[2] : "";
    input.action = argc > 3 ? argv[3] : "";
    bool known =
        (input.resource == "backend" && input.action == "upsert") ||
        ((input.resource == "endpoint" || input.resource == "app") && input.action == "upsert") ||
        (input.resource == "log" && input.action == "add");
    if (!known) return image_usage_failure("", "Unknown quernctl image command.", record_usage);
    std::string error;
    // The order matters: check_request parses what collect_words gathered, and check_server reads
    // the parsed request. Each runs only if the one before it passed.
    if (!collect_words(argc, argv, input, error) || !check_request(input, error) ||
        (input.resource == "backend" && !check_server(input, error)))
        return image_usage_failure(error, "Unknown quernctl image command.", record_usage);
    if (input.resource == "backend") return record_backend(input);
    if (input.resource == "log") {
        // A log needs no service file, so its words are recorded as they were given.
        int status = record(input, input.words);
        if (status == 2)
            std::fprintf(stderr, "Could not record the log in the image: %s\n",
                         input.request.backend.c_str());
        return status == 0 ? 0 : 1;
    }
    return record_endpoint(input);
}
