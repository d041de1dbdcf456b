// Service unit files, "<id>.quernservice": the record of one supervised program and the text
// parser that fills it. Pure text work, shared by the daemon and the fuzzer; reading files,
// creating sockets and loading folders live in daemon/service_unit_load.h.
#pragma once

#include "common/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum : size_t {
    SERVICE_UNIT_LINE_MAX = 8190,       // bytes of one line before its line end
    SERVICE_UNIT_REPEAT_MAX = 128,      // Argument, Environment and PassEnvironment lines each
    SERVICE_UNIT_SOCKET_MAX = 128,      // socket sections of one unit
    SERVICE_UNIT_ID_MAX = 255,          // characters of an identifier
    SERVICE_UNIT_SOCKET_PATH_MAX = 107, // bytes of a Unix socket path (sun_path less its NUL)
};
enum : uint32_t { SERVICE_UNIT_MS_MAX = 3600000 };

enum class ServiceEnvPolicy : uint8_t { Clean = 0, Inherit = 1 };
enum class ServiceStartMode : uint8_t { Manual = 0, Eager = 1, Socket = 2 };
enum class ServiceRestart : uint8_t { Never = 0, OnFailure = 1, Always = 2 };
enum class ServiceReadyKind : uint8_t { Http = 0, Connect = 1 };
enum class ServiceSocketType : uint8_t { Unix = 0, Tcp = 1 };

// The file of a bound Unix socket: removed when its owner goes away, so that a freed unit
// leaves no socket file behind. Moves hand the duty on.
class SocketFileOwner {
  public:
    SocketFileOwner() = default;
    explicit SocketFileOwner(std::string path) : path_(std::move(path)) {}
    SocketFileOwner(const SocketFileOwner&) = delete;
    SocketFileOwner& operator=(const SocketFileOwner&) = delete;
    SocketFileOwner(SocketFileOwner&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    SocketFileOwner& operator=(SocketFileOwner&& other) noexcept {
        if (this != &other) {
            reset();
            path_ = std::move(other.path_);
            other.path_.clear();
        }
        return *this;
    }
    ~SocketFileOwner() { reset(); }
    void reset();
    bool owns() const { return !path_.empty(); }

  private:
    std::string path_;
};

struct ServiceSocket {
    std::string name;
    ServiceSocketType type = ServiceSocketType::Unix;
    std::string path;
    std::string address;
    uint32_t port = 0;
    uint32_t mode = 0600;
    uint32_t backlog = 64;
    // The listening descriptor exists from load on; the file goes before the descriptor closes
    // (members are destroyed in reverse order).
    UniqueFd listen_fd;
    SocketFileOwner file;
    bool seen_type = false;
    bool seen_path = false;
    bool seen_address = false;
    bool seen_port = false;
    bool seen_mode = false;
    bool seen_backlog = false;
};

struct ServiceUnit {
    std::string identifier;
    std::string unit_path;
    std::string name;
    std::string executable;
    std::optional<std::string> working_directory;
    std::optional<std::string> log_path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // whole "NAME=VALUE" texts, file order
    std::vector<std::string> pass_environment;
    ServiceEnvPolicy environment_policy = ServiceEnvPolicy::Clean;
    bool essential = false;
    bool needs_address = false;
    std::optional<std::string> address; // last address given to the service
    ServiceStartMode start = ServiceStartMode::Manual;
    ServiceRestart restart = ServiceRestart::OnFailure;
    uint32_t restart_delay_ms = 1000;
    uint32_t stop_timeout_ms = 10000;
    std::vector<ServiceSocket> sockets;
    uint32_t tcp_port = 0; // 0 = none
    std::optional<std::string> forward_socket;
    std::optional<std::string> ready_socket;
    ServiceReadyKind ready = ServiceReadyKind::Http;

    // Run-time state set at load: whether the service should run, and its state text.
    bool wanted = false;
    const char* state = "stopped";
};

// At least one ASCII letter, digit, ".", "-" or "_" (a leading "." too), at most 255.
bool svcmgr_is_valid_identifier(std::string_view text);
// Longer than 13 characters and ending in ".quernservice".
bool svcmgr_is_service_file_name(std::string_view name);

// One parse in progress, fed line by line so that a file is never held whole. Every step
// that fails leaves one message in the error text and resets the unit to an empty record.
struct ServiceUnitParse {
    ServiceUnit* unit = nullptr;
    std::string* error = nullptr;
    std::string path;  // starts every message
    unsigned line = 0; // number of the line last fed
    int section = 0;
    bool seen[19] = {}; // which [Service] keys were given
};

// Starts a fresh unit with this identifier and unit file path.
bool svcmgr_parse_begin(ServiceUnitParse& parse, const char* path, const char* identifier,
                        ServiceUnit& unit, std::string& error);
// One line without its line feed; a line longer than SERVICE_UNIT_LINE_MAX is refused.
bool svcmgr_parse_line(ServiceUnitParse& parse, std::string_view line);
// The whole-file checks after the last line; defaults are filled in.
bool svcmgr_parse_finish(ServiceUnitParse& parse);

// The three steps over a whole text held in memory.
bool svcmgr_parse_unit_text(const char* path, const char* identifier, std::string_view text,
                            ServiceUnit& unit, std::string& error);
