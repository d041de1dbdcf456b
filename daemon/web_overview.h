// The web interface's home view (route 1): one binary document with every backend of the user
// and system registries (state, versions, endpoints, logs, icon) and the bundled apps that
// are not installed yet. References count from the start of the record that holds them.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"
#include "common/ui_response.h"

#include <cstdint>
#include <set>
#include <string>

enum : uint32_t {
    OVERVIEW_HEAD_SIZE = 12,
    OVERVIEW_APP_SIZE = 124,
    OVERVIEW_ENDPOINT_SIZE = 64,
    OVERVIEW_LOG_SIZE = 44,
    APP_FLAG_SERVICE = 0x1,
    APP_FLAG_MANAGED = 0x2,
    APP_FLAG_BUNDLED = 0x4,
    APP_FLAG_ALWAYS = 0x8,
    APP_FLAG_OWNS_UNIT = 0x20,
    APP_FLAG_ROOT_OFFERED = 0x40,
    APP_FLAG_NEEDS_ROOT = 0x80,
    APP_FLAG_SYSTEM_WIDE = 0x100,
    APP_FLAG_RECORD = 0x800,
    APP_FLAG_EXTERNAL = 0x1000,
    ENDPOINT_FLAG_REACHABLE = 0x1,
    ENDPOINT_FLAG_ICON_URL = 0x2,
};
constexpr uint64_t OVERVIEW_ICON_LIMIT = 1048576;

// A hash over the systemd unit states (refreshed by polling where no watch covers a scope);
// 0 with the internal service manager.
uint64_t overview_unit_states_stamp();
// Route 1; `web` asks for icon URLs instead of icon bytes.
void overview_request(UiResponse& response, bool web);
// Appends one app record per backend of the model, in table order; the ids of bundled apps
// seen installed (a row with a service of its own) go into `seen`; `system_ids` are the
// backends of the system registry (a bundled app listed there is installed system-wide).
// False when out of memory.
bool overview_collect_backends(const RegistryModel& model, ByteBufferList& list,
                               std::set<std::string>& seen, const char* scope,
                               bool from_user_registry, bool web,
                               const std::set<std::string>& system_ids);
