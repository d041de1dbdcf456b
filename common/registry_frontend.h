// Storing a frontend (endpoint) row with the URL derived from its kind, scheme, host, port
// and path, either from the fields themselves or from an address text to parse.
#pragma once

#include "common/registry_model.h"

#include <cstdint>

// Finds the row by key or appends one, then sets every field but external_socket_path (kept,
// empty on a new row) and derives url. With keep_icon, an empty icon_path keeps the stored one.
// False when memory ran out.
bool registry_frontend_upsert(RegistryModel& model, const char* key, const char* service_id,
                              const char* display_name, uint32_t kind, uint32_t scheme,
                              uint16_t reserved, const char* host, int32_t port, const char* path,
                              const char* socket_path, const char* icon_path, bool keep_icon);

// Parses the address text (URL, host:port or path) with the port (negative counts as 0) and
// the socket path, then stores it with reserved 0, replacing the icon.
bool registry_frontend_upsert_url(RegistryModel& model, const char* key, const char* address,
                                  const char* service_id, const char* display_name, int32_t port,
                                  const char* socket_path, const char* icon_path);
