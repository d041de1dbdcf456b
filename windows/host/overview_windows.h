// The backends overview of the Windows host: the web interface's home-view document (head, app
// records, endpoint and log lists; references count from the record that holds them) for one
// registry, the user's or the administrator's, with states from Task Scheduler. The builder
// makes no system call itself: what it needs from the system comes through the view's hooks,
// so it is tested natively over a fixture registry.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"

#include <cstdint>
#include <string>

enum : uint32_t {
    WOV_HEAD_SIZE = 12,
    WOV_APP_SIZE = 116,
    WOV_ENDPOINT_SIZE = 64,
    WOV_LOG_SIZE = 44,
    WOV_FLAG_TASK = 0x1,
    WOV_FLAG_MANAGED = 0x2,
    WOV_FLAG_BUNDLED = 0x4,
    WOV_FLAG_ALWAYS = 0x8,
    WOV_FLAG_EXTERNAL = 0x1000,
};
inline constexpr uint64_t WOV_ICON_LIMIT = 1048576;
inline constexpr uint64_t WOV_QUERNSSH_ICON_LIMIT = 65536;
inline constexpr uint64_t WOV_STATUS_FILE_LIMIT = 512;
inline constexpr const char* WOV_PRODUCT_ID = "org.quernhaven.QuernHaven";
inline constexpr const char* WOV_NOT_INSTALLED = "not installed";

// Size and last write time (seconds since 1970 with fractions) of a disk file.
struct FileFacts {
    bool known = false;
    uint64_t size = 0;
    uint64_t write_time = 0; // the file time
    double modified = 0;
};

struct OverviewView {
    bool administrator = false;
    bool same_session = false; // the client runs in the host's session (administrator view)
    bool as_system = false;    // the host runs as the local system account
    std::string state_folder;  // of the view's scope: "commands/<id>/output.log" below it
    std::string web_folder;    // "icons/<id>.png" below it
    // The product's own record (user view): its state ("running" or the failed update's
    // text), versions and the download page address.
    std::string product_state = "running";
    std::string product_version, product_latest, download_url;

    void* context = nullptr;
    // State text of a backend and whether it has a task (`known`) that runs.
    std::string (*status)(void* context, const BackendRow& backend, bool& known, bool& running);
    // The backend is a command app of the scope's list (the host tracks its task).
    bool (*tracked)(void* context, const char* service_id);
    // Installed and cached latest version of a built-in app (either may stay empty).
    void (*bundled_versions)(void* context, const char* service_id, std::string& installed,
                             std::string& latest);
    // Reads a whole disk file of at most `limit` bytes; false when missing or larger.
    bool (*file_read)(void* context, const std::string& path, uint64_t limit, ByteBuffer& out);
    FileFacts (*file_facts)(void* context, const std::string& path);
    // The QuernSSH endpoint icon stored under the SHA-256 name of the key text.
    bool (*quernssh_icon)(void* context, const std::string& key, ByteBuffer& png);
};

// The QuernSSH key of an endpoint on Windows: "pipe " and the lowered pipe path (it takes
// precedence), else "tcp <host> <port>" with the loopback spellings as "localhost" and other
// hosts lowered. False when neither is valid.
bool overview_endpoint_icon_key(const std::string& pipe_path, const std::string& host, int port,
                                std::string& out);
// The backend ids sorted by display name without regard to case (ties keep table order).
bool backend_compare_by_name(const BackendRow& a, const BackendRow& b);

struct OverviewLog {
    std::string id, name, path;
    bool always_exists = false; // a command app's output log, listed before it is written
};
// A command app's "output.log" first (when tracked), then each registered drive path.
void backend_log_paths(const OverviewView& view, const RegistryModel& model,
                       const std::string& service_id, std::vector<OverviewLog>& out);
// The first log path of the list whose path equals `path` (when given), else the one at
// `index`; empty when none.
std::string backend_log_pick(const std::vector<OverviewLog>& logs, const char* path,
                             uint64_t index);

// A not-installed built-in app: id, name, scope, "not installed", its symbol, flags 4 and two
// empty lists.
void overview_put_not_installed(ByteBuffer& record, const char* service_id, const char* name,
                                const char* symbol, const char* scope);
// The document of one registry model (already open): the records of its backends sorted by
// name, then (user view) the built-in apps it lacks.
void overview_build_model(ByteBuffer& answer, const OverviewView& view, RegistryModel& model);

// The records of a document as a list of copies; false when the head does not hold.
bool overview_records(const ByteBuffer& document, std::vector<std::string>& records);
// The merge: a head with the total count, then every record in the order given.
void overview_merge(ByteBuffer& answer, const std::vector<std::string>& records);
