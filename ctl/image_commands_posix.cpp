#include "ctl/image_commands.h"

#include "ctl/command_parser.h"
#include "ctl/command_runner.h"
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

static constexpr size_t image_word_limit = 256;
static constexpr size_t server_argument_limit = 128; // what a service file's reader accepts
static constexpr const char* services_folder = "/var/lib/quernhaven/services";
static constexpr const char* apps_folder = "/var/lib/quernhaven/apps";

static int usage_failure(const std::string& message, const char* fallback, const char* usage) {
    std::fprintf(stderr, "%s\n%s", message.empty() ? fallback : message.c_str(), usage);
    return 1;
}

// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past a separate value. `missing` is
// set for the option standing last.
static bool take_option(int argc, const char* const* argv, int& i, const char* name,
                        std::string& value, bool& missing) {
    size_t n = std::strlen(name);
    if (std::strcmp(argv[i], name) == 0) {
        if (i + 1 >= argc) {
            missing = true;
            return true;
        }
        value = argv[++i];
        return true;
    }
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
        value = argv[i] + n + 1;
        return true;
    }
    return false;
}

static bool is_absolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// ---- backend, endpoint and log recording ----

struct RecordInput {
    std::string resource, action, root;
    ImageCommand words;
    bool server_options = false, has_command = false, needs_address = false;
    std::string start = "manual", working_directory = "/root", ready = "http";
    std::vector<std::string> command;
    CommandRequest request;
};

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
    } else if (!take_option(argc, argv, i, "--start", input.start, missing) &&
               !take_option(argc, argv, i, "--working-directory", input.working_directory,
                            missing) &&
               !take_option(argc, argv, i, "--ready", input.ready, missing)) {
        return false;
    }
    input.server_options = true;
    return true;
}

static bool collect_words(int argc, const char* const* argv, RecordInput& input,
                          std::string& error) {
    bool backend = input.resource == "backend", value_next = false;
    input.words = {input.resource, input.action};
    input.root = image_root_default();
    for (int i = 4; i < argc; i++) {
        bool missing = false;
        if (!value_next && backend && std::strcmp(argv[i], "--") == 0) {
            input.has_command = true;
            input.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (!value_next && (take_option(argc, argv, i, "--root", input.root, missing) ||
                            (backend && take_server_option(argc, argv, i, input, missing)))) {
            if (missing) {
                error = std::string("Missing value for ") + argv[i];
                return false;
            }
            continue;
        }
        keep_word(input, argv[i], value_next);
    }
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
    std::vector<const char*> argv = {"quernctl"};
    for (const std::string& word : input.words)
        argv.push_back(word.c_str());
    if (!ctl_parse_command(static_cast<int>(argv.size()), argv.data(), input.request, error))
        return false;
    if (!image_id_valid(input.request.backend, 90)) {
        error = "--backend must contain 1-90 letters, digits, periods, underscores, or hyphens.";
        return false;
    }
    if (input.resource == "log" && input.request.log_path.empty()) {
        error = "log add needs --path.";
        return false;
    }
    if (input.start != "manual" && input.start != "eager") {
        error = "--start must be manual or eager.";
        return false;
    }
    if (input.ready != "http" && input.ready != "connect") {
        error = "--ready must be http or connect.";
        return false;
    }
    if (!image_single_line(input.working_directory) || !is_absolute(input.working_directory) ||
        !is_absolute(input.root)) {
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
        return error.empty();
    }
    if (input.command.empty() || !is_absolute(input.command[0])) {
        error = "Specify the server's absolute executable path after --.";
        return false;
    }
    for (const std::string& word : input.command) {
        if (!image_single_line(word)) {
            error = "Server arguments must not contain line breaks.";
            return false;
        }
    }
    if (input.request.service_path_given) {
        error = "Use either --service-file or -- COMMAND, not both.";
        return false;
    }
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
    if (error.rfind("Could not read ", 0) == 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 2;
}

static std::string service_file_text(const RecordInput& input, const std::string& log_path,
                                     const std::vector<std::string>& kept) {
    const std::string& backend = input.request.backend;
    std::string text =
        "[Service]\nFormat=1\nName=" + (input.request.name.empty() ? backend : input.request.name) +
        "\nExecutable=" + input.command[0] + "\n";
    for (size_t i = 1; i < input.command.size(); i++)
        text += "Argument=" + input.command[i] + "\n";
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
    if (!image_root_join(input.root, app_folder, app) ||
        !image_root_join(input.root, input.working_directory, work) ||
        !image_root_join(input.root, log_path, log) ||
        !image_root_join(input.root, services_folder, services) ||
        !image_root_join(input.root, service_path, service)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!image_make_folders(app) || !image_make_folders(work) || !image_make_folders(services))
        return false;
    struct stat st {};
    if (stat(log.c_str(), &st) != 0 && !image_write_file(log, "")) return false;
    std::vector<std::string> old, kept;
    image_read_lines(service, old); // a missing file keeps nothing
    for (const std::string& line : old) {
        if (line.rfind("TcpPort=", 0) == 0 || line.rfind("ForwardSocket=", 0) == 0 ||
            line.rfind("ReadySocket=", 0) == 0)
            kept.push_back(line);
    }
    return image_write_file(service, service_file_text(input, log_path, kept));
}

static int record_backend(const RecordInput& input) {
    const std::string& backend = input.request.backend;
    std::string service_path = std::string(services_folder) + "/" + backend + ".quernservice";
    std::string app_folder = std::string(apps_folder) + "/" + backend;
    std::string log_path = app_folder + "/backend.log";
    std::string joined;
    if (!image_root_join(input.root, log_path, joined)) {
        std::fputs("The backend's log path is too long.\n", stderr);
        return 1;
    }
    int status = record(input, input.words);
    if (status == 0 && input.has_command) {
        bool ok = write_server_files(input, service_path, app_folder, log_path);
        status = ok ? record(input, {"log", "add", "--backend", backend, "--path", log_path}) : 2;
        if (status == 0)
            status = record(input, {"backend", "upsert", "--backend", backend, "--service-file",
                                    service_path, "--quernhaven-owns", "true"});
    }
    if (status == 2)
        std::fprintf(stderr, "Could not record the backend in the image: %s\n", backend.c_str());
    return status == 0 ? 0 : 1;
}

// The last plain backend command (no service file) of the file, or null.
static const ImageCommand* last_plain_backend(const std::vector<ImageCommand>& commands) {
    const ImageCommand* found = nullptr;
    for (const ImageCommand& command : commands) {
        if (command[0] == "backend" &&
            image_registration_key(command).rfind("backend service ", 0) != 0)
            found = &command;
    }
    return found;
}

static bool endpoint_name_known(const RecordInput& input) {
    if (!input.request.name.empty() || image_word_value(input.words, {"--name"})) return true;
    std::string path;
    std::vector<ImageCommand> commands;
    if (!image_registration_path(input.root, input.request.backend, path) ||
        !image_registration_read(path, commands))
        return true; // recording reports the unreadable file
    const ImageCommand* backend = last_plain_backend(commands);
    return !backend || image_word_value(*backend, {"--name"});
}

// --port and its value become --socket-path and the socket path.
static void port_to_socket(ImageCommand& words, const std::string& socket_path) {
    for (size_t i = 0; i < words.size(); i++) {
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
    const std::string& backend = input.request.backend;
    std::vector<std::string> lines;
    bool exists = image_read_lines(service, lines);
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
        if (!current.empty() && current != port) {
            std::fprintf(stderr,
                         "The server of %s already provides port %s. A backend's server "
                         "provides one port.\n",
                         backend.c_str(), current.c_str());
            return 1;
        }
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
    if (!image_word_value(input.words, {"--endpoint-id", "--frontend-id", "--id"})) {
        input.words.push_back("--endpoint-id");
        input.words.push_back(backend + ":main");
    }
    std::string endpoint_id =
        *image_word_value(input.words, {"--endpoint-id", "--frontend-id", "--id"});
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
    int status = failed ? 2 : record(input, input.words);
    if (status == 2)
        std::fprintf(stderr, "Could not record the endpoint in the image: %s\n",
                     endpoint_id.c_str());
    return status == 0 ? 0 : 1;
}

static int run_record(int argc, const char* const* argv) {
    RecordInput input;
    input.resource = argc > 2 ? argv[2] : "";
    input.action = argc > 3 ? argv[3] : "";
    bool known =
        (input.resource == "backend" && input.action == "upsert") ||
        ((input.resource == "endpoint" || input.resource == "app") && input.action == "upsert") ||
        (input.resource == "log" && input.action == "add");
    if (!known) return usage_failure("", "Unknown quernctl image command.", record_usage);
    std::string error;
    if (!collect_words(argc, argv, input, error) || !check_request(input, error) ||
        (input.resource == "backend" && !check_server(input, error)))
        return usage_failure(error, "Unknown quernctl image command.", record_usage);
    if (input.resource == "backend") return record_backend(input);
    if (input.resource == "log") {
        int status = record(input, input.words);
        if (status == 2)
            std::fprintf(stderr, "Could not record the log in the image: %s\n",
                         input.request.backend.c_str());
        return status == 0 ? 0 : 1;
    }
    return record_endpoint(input);
}

// ---- add-endpoint ----

struct AddEndpoint {
    std::string id, name, url = "/", working_directory = "/root", socket_argument, icon_path, root,
                          start = "manual", port, ready = "http";
    bool needs_address = false, port_given = false, icon_given = false;
    std::vector<std::string> command;
};

static bool parse_port(const std::string& text, std::string& out) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = std::stol(text);
    if (value < 1 || value > 65535) return false;
    out = std::to_string(value);
    return true;
}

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
        bool taken =
            take_option(argc, argv, i, "--id", e.id, missing) ||
            take_option(argc, argv, i, "--name", e.name, missing) ||
            take_option(argc, argv, i, "--url", e.url, missing) ||
            take_option(argc, argv, i, "--working-directory", e.working_directory, missing) ||
            take_option(argc, argv, i, "--socket-argument", e.socket_argument, missing) ||
            take_option(argc, argv, i, "--root", e.root, missing) ||
            take_option(argc, argv, i, "--start", e.start, missing) ||
            take_option(argc, argv, i, "--ready", e.ready, missing);
        if (!taken && take_option(argc, argv, i, "--icon-path", e.icon_path, missing))
            taken = e.icon_given = true;
        if (!taken && (take_option(argc, argv, i, "--port", port, missing) ||
                       take_option(argc, argv, i, "--tcp-port", port, missing))) {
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
    bool command_lines = true;
    for (size_t i = 1; i < e.command.size(); i++)
        command_lines = command_lines && image_single_line(e.command[i]);
    const struct {
        bool ok;
        const char* message;
    } checks[] = {
        {image_id_valid(e.id, 48),
         "--id must contain 1-48 letters, digits, periods, underscores, or hyphens."},
        {!e.name.empty() && image_single_line(e.name), "--name must be a non-empty single line."},
        {is_absolute(e.url), "--url must be an absolute path."},
        {is_absolute(e.working_directory), "--working-directory must be an absolute path."},
        {e.root.empty() || is_absolute(e.root), "--root must be an absolute path."},
        {!e.command.empty() && is_absolute(e.command[0]) && image_single_line(e.command[0]),
         "Specify an absolute executable path after --."},
        {command_lines, "Command arguments must not contain newlines."},
        {e.port_given != !e.socket_argument.empty(),
         "Specify exactly one of --port or --socket-argument."},
        {image_single_line(e.url) && image_single_line(e.working_directory) &&
             image_single_line(e.socket_argument) && image_single_line(e.icon_path) &&
             image_single_line(e.root) && image_single_line(e.start) && image_single_line(e.ready),
         "Endpoint options must not contain newlines."},
    };
    for (const auto& check : checks) {
        if (!check.ok) {
            error = check.message;
            return false;
        }
    }
    return true;
}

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
        return usage_failure(error, "Invalid endpoint definition.", add_endpoint_usage);
    std::string root = e.root.empty() ? image_root_default() : e.root;
    std::string backend = "org.quernhaven.image." + e.id;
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
    if (e.needs_address) server.push_back("--needs-address");
    server.push_back("--");
    server.insert(server.end(), e.command.begin(), e.command.end());
    if (!e.socket_argument.empty()) server.push_back(e.socket_argument + "=" + socket_path);
    std::vector<std::string> endpoint = {
        "quernctl",        "image",  "endpoint", "upsert", "--backend", backend,  "--endpoint-id",
        backend + ":main", "--name", e.name,     "--url",  e.url,       "--root", root};
    if (e.icon_given) endpoint.insert(endpoint.end(), {"--icon-path", e.icon_path});
    if (e.port_given) {
        endpoint.insert(endpoint.end(), {"--port", e.port});
    } else {
        endpoint.insert(endpoint.end(), {"--socket-path", socket_path});
    }
    if (run_words(server) != 0 || run_words(endpoint) != 0) return 1;
    std::printf("Added %s to the image.\n", e.name.c_str());
    return 0;
}

// ---- apply ----

enum class ApplyPass { PlainBackends, Others, ServiceBackends };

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
    if (argc > 3 &&
        !(take_option(argc, argv, i, "--root", root, missing) && !missing && i == argc - 1)) {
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
        if (missing) return 0;
        std::fprintf(stderr, "Could not read %s.\n", folder.c_str());
        return 1;
    }
    bool failed = false;
    for (ApplyPass pass :
         {ApplyPass::PlainBackends, ApplyPass::Others, ApplyPass::ServiceBackends}) {
        for (const std::string& name : names) {
            std::vector<ImageCommand> commands;
            std::string path = folder + "/" + name;
            if (!image_registration_read(path, commands)) {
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
    d.working_directory = "/root";
    d.user = "root";
    for (int i = 3; i < argc; i++) {
        bool missing = false;
        if (std::strcmp(argv[i], "--") == 0) {
            if (i + 1 < argc) d.executable = argv[i + 1];
            for (int j = i + 2; j < argc; j++)
                d.arguments.push_back(argv[j]);
            return true; // a missing executable fails its check
        }
        bool taken =
            take_option(argc, argv, i, "--id", d.id, missing) ||
            take_option(argc, argv, i, "--name", d.name, missing) ||
            take_option(argc, argv, i, "--working-directory", d.working_directory, missing) ||
            take_option(argc, argv, i, "--user", d.user, missing) ||
            take_option(argc, argv, i, "--root", root, missing);
        if (!taken && take_option(argc, argv, i, "--icon-path", d.icon_path, missing))
            taken = icon_given = true;
        if (!taken || missing) {
            error = std::string("Unknown image add-command argument: ") + argv[i];
            return false;
        }
    }
    return true;
}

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
        {is_absolute(d.working_directory) && image_single_line(d.working_directory),
         "--working-directory must be an absolute path."},
        {!d.user.empty() && image_single_line(d.user), "--user must be a non-empty single line."},
        {!icon_given || (is_absolute(d.icon_path) && image_single_line(d.icon_path)),
         "--icon-path must be an absolute single-line path."},
        {is_absolute(root) && image_single_line(root), "--root must be an absolute path."},
        {is_absolute(d.executable) && image_single_line(d.executable),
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
        return usage_failure(error, "Invalid image command definition.", add_command_usage);
    if (icon_given && !icon_fits(root, d.icon_path)) {
        std::fputs("--icon-path must identify an image file no larger than 512 KB.\n", stderr);
        return 1;
    }
    std::string folder, work, file;
    bool ok =
        image_root_join(root, image_commands_folder, folder) &&
        image_root_join(root, d.working_directory, work) &&
        image_root_join(
            root, std::string(image_commands_folder) + "/" + d.id + image_command_suffix, file);
    if (!ok) errno = ENAMETOOLONG;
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
        if (!take_option(argc, argv, i, "--root", root, missing) || missing) {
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
        if (image_command_definition_read(path, definition))
            std::fputs(image_command_listing_line(definition).c_str(), stdout);
    }
    return 0;
}

bool ctl_image_is_command(const char* word) {
    static const char* const words[] = {"add-endpoint", "add-app",     "backend",
                                        "endpoint",     "app",         "log",
                                        "apply",        "add-command", "list-commands"};
    for (const char* known : words) {
        if (std::strcmp(known, word) == 0) return true;
    }
    return false;
}

int ctl_image_run(int argc, const char* const* argv) {
    std::string word = argv[2];
    if (word == "add-endpoint" || word == "add-app") return run_add_endpoint(argc, argv);
    if (word == "apply") return run_apply(argc, argv);
    if (word == "add-command") return run_add_command(argc, argv);
    if (word == "list-commands") return run_list_commands(argc, argv);
    return run_record(argc, argv);
}
