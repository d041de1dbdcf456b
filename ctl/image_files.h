// The files that quernctl image writes into a container image: registration files (commands
// replayed when the container starts), command definitions and the server keys of service
// files, all under an image root folder.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using ImageCommand = std::vector<std::string>; // quernctl's words after the program name

constexpr const char* image_registrations_folder = "/etc/quernhaven/registrations.d";
constexpr const char* image_commands_folder = "/etc/quernhaven/commands.d";
constexpr const char* image_registration_suffix = ".quernregistration";
constexpr const char* image_command_suffix = ".querncommand";

// QUERNCTL_IMAGE_ROOT when set and not empty, else "/".
std::string image_root_default();
// `path` under `root`; false when either does not begin with "/" or the result reaches 4096
// bytes.
bool image_root_join(const std::string& root, const std::string& path, std::string& out);
// 1 to `max` of A-Z a-z 0-9 . _ -, not "." or "..".
bool image_id_valid(const std::string& id, size_t max);
bool image_single_line(const std::string& text);

// The word after the first of the options that is present, or null.
const std::string* image_word_value(const ImageCommand& command,
                                    std::initializer_list<const char*> options);
// Which recorded command a new one replaces.
std::string image_registration_key(const ImageCommand& command);
// Reads a registration file; a missing file is no commands. False when it cannot be read or
// is invalid.
bool image_registration_read(const std::string& path, std::vector<ImageCommand>& out);
// Records the command in the backend's registration file under the root, replacing the one
// with its key. False with the system's text in `error`.
bool image_registration_record(const std::string& root, const std::string& backend,
                               const ImageCommand& command, std::string& error);
// The registration file's path under the root.
bool image_registration_path(const std::string& root, const std::string& backend, std::string& out);

// Folders made as needed, new ones with mode 0755.
bool image_make_folders(const std::string& path);
// Writes the file in place with mode 0644.
bool image_write_file(const std::string& path, const std::string& text);
// The file's lines without their line ends; false when it cannot be read.
bool image_read_lines(const std::string& path, std::vector<std::string>& lines);
// Replaces every "KEY=" line of the service file with the new values, appended at the end.
bool image_service_set_keys(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& keys);
// The value of the first "KEY=" line, or "" when none.
std::string image_service_value(const std::vector<std::string>& lines, const char* key);

// Names in the folder that end in the suffix and are longer than it, sorted by bytes. False
// when the folder cannot be read; `missing` tells a folder that is not there.
bool image_list_folder(const std::string& folder, const char* suffix,
                       std::vector<std::string>& names, bool& missing);

struct ImageCommandDefinition {
    std::string id, name, working_directory, user, icon_path, executable;
    std::vector<std::string> arguments;
};
std::string image_command_definition_text(const ImageCommandDefinition& definition);
// Reads a definition; false when the file is not a valid one.
bool image_command_definition_read(const std::string& path, ImageCommandDefinition& out);
// The listing line of a definition, fields percent-encoded.
std::string image_command_listing_line(const ImageCommandDefinition& definition);
std::string image_percent_encode(const std::string& text);

// Prints the message (or the fallback), a newline and the usage on standard error; gives 1.
int image_usage_failure(const std::string& message, const char* fallback, const char* usage);
// "--name VALUE" or "--name=VALUE" at argv[i]; advances i past a separate value. `missing` is
// set for the option standing last.
bool image_take_option(int argc, const char* const* argv, int& i, const char* name,
                       std::string& value, bool& missing);
bool image_is_absolute(const std::string& path);
