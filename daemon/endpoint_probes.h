// Endpoint availability for the web overview. TCP ports asked about recently live in a small
// table that a background thread probes with a real HTTP request, so the dispatcher answers
// from the table at once and never waits for a slow endpoint; Unix sockets are checked
// directly. Also the hash over every endpoint and its availability for the backends stamp.
#pragma once

#include "common/registry_model.h"

#include <cstdint>

enum : uint32_t {
    PROBE_TABLE_SIZE = 128,
    PROBE_EXPIRY_MS = 30000,
    PROBE_CONNECT_MS = 250,
    PROBE_ANSWER_MS = 2000,
    PROBE_ROUND_MS = 500,
};

struct ProbeEntry {
    int32_t port;
    uint8_t probed;
    uint8_t available;
    uint64_t last_query_ms;
};

// Port 0 or less: the socket path names an existing socket (lstat, no connection). An
// "https://" URL: a direct connect probe on the calling thread. Otherwise the table's answer
// (false until the first probe round of a new port); a full table gives a direct probe.
bool probe_endpoint_available(int32_t port, const char* socket_path, const char* url);
// A non-blocking connect to 127.0.0.1:port that may wait up to 250 ms.
bool probe_direct(int32_t port);
// One HEAD request to 127.0.0.1:port: available exactly when the answer begins "HTTP/"
// within 2000 ms of sending it.
bool probe_http_head(int32_t port);
// The table's row of a port, for inspection; false when the port has none.
bool probe_table_lookup(int32_t port, ProbeEntry& out);
// The availability hash over the model's addressed frontends in table order; the fixed seed
// without a model.
uint64_t probe_frontends_hash(const RegistryModel* model);
// probe_frontends_hash of a registry file's frontends (kept while the file's stamp stays the
// same, so that waiting long-polls do not read the registry on every turn); the fixed seed when
// the file cannot be read. Dispatcher thread only.
uint64_t probe_registry_hash(const char* registry_path);
