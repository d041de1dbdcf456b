// Asking the update server for the latest product and bundled-app versions: the heartbeat
// query sent with every request, the download command (curl, else wget, certificate checks
// kept), the app-versions cache and the background schedule that the overview starts.
#pragma once

#include "common/byte_buffer.h"
#include "daemon/version_files.h"

#include <cstddef>

enum : size_t { UPDATE_URL_SIZE = 4096 };

// Appends the value with letters, digits and "-._~" kept and every other byte as "%XX".
bool http_query_encode(ByteBuffer& buffer, const char* text);
// "heartbeat=<check>&os=linux&osVersion=...&arch=...&serviceManager=...&libc=musl", then
// "&appVersion=" when a version is known and "&systemd=" when systemctl reports one.
bool update_heartbeat_query(ByteBuffer& buffer, const char* check_name,
                            const char* installed_version, const char* service_manager);
// The base URL without trailing "/", "/", the path without leading "/", "?" and the heartbeat
// query; false when there is no base URL or the result does not fit.
bool update_url_with_query(const char* path, const char* check_name, char out[UPDATE_URL_SIZE]);
// The first line of a version file, fetched with the download command (at most 20 s).
bool update_fetch_version_file(const char* url, char out[VERSION_TEXT_SIZE], char* message,
                               size_t message_size);
// "latest/version.txt" with the heartbeat named by the check ("extra" when none is given).
bool update_fetch_latest_version(const char* check_name, char out[VERSION_TEXT_SIZE], char* message,
                                 size_t message_size);
// Fetches every bundled app's latest version and replaces the app-versions cache through a
// uniquely named temporary file. True when the cache file was rewritten.
bool update_refresh_app_versions();
// update_refresh_app_versions, then the change notification (endpoint names and change
// generation, handed to the reactor) when the cache's lines changed.
void* update_refresh_app_versions_thread(void* unused);

// The overview's scheduled check: when a schedule is due and no check runs yet, a thread of its
// own fetches the latest product version, stamps the schedule (also after a failure) and
// refreshes the app versions; the reactor never waits for the network. True when one started.
bool update_background_check_start();
// A background check (with its app-versions refresh) is still running.
bool update_background_running();
// The latest product version that the last background check fetched; false when none.
bool update_background_latest(char out[VERSION_TEXT_SIZE]);
