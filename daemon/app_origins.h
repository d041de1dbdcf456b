// App origins: the web origins under which the remote client reaches a backend's Unix socket
// or loopback frontends, handed to managed services as QUERNHAVEN_APP_ORIGINS and
// QUERNHAVEN_APP_ORIGIN. A NeedsAddress service starts only once its list is complete.
#pragma once

#include "common/registry_model.h"

#include <cstddef>
#include <string>

// Encoded characters plus inserted dots of a socket or pipe origin's host label part.
enum : size_t { APP_ORIGIN_HOST_MAX = 230, APP_ORIGIN_ENDPOINT_MAX = 144 };

struct AppOriginList {
    std::string text; // origins separated by single spaces, each once, in registry order
    size_t count = 0;
    bool complete = true; // every matching frontend gave an origin
};

// The origin of one endpoint text ("tcp://127.0.0.1:PORT", a Unix socket path or a Windows
// pipe name); false when it gives none.
bool app_origin_of_endpoint(const std::string& endpoint, bool https, std::string& origin);
// The origins of the backend's Unix-socket frontends in the model. In container guest mode a
// frontend without an external socket path gives none.
void app_origins_of_model(const RegistryModel& model, const char* service_id, bool guest,
                          AppOriginList& out);
// The same from the user registry (read without the writer lock); false when it cannot be read.
bool app_origins(const char* service_id, AppOriginList& out);

// The internal service manager's callbacks. Environment: "QUERNHAVEN_APP_ORIGINS=..." with at
// least one origin, and "QUERNHAVEN_APP_ORIGIN=..." with exactly one; null with none.
char** app_origins_environment(void* user, const char* service_id);
// Address: the origin list when it was read, is complete and holds an origin; else null.
char* app_origins_address(void* user, const char* service_id);
