// One GET from the update server over HTTPS with WinHTTP: port 443 with TLS, no redirects,
// status 200 only, the whole body within 120 s. File mode writes the body to `file` (at most
// 256 MiB); text mode collects it in `text` (under 128 bytes, no byte 0). Exactly one of the
// two is given. The failure text goes to `message`.
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/update_download.h"

#include <cstddef>
#include <string>
#include <windows.h>

// The build's update host and "/quern-haven"; false when the host setting is not usable.
bool update_source(std::string& host, std::string& base_path);

// `path` is the path (and query) on the server.
bool update_download(const char* path, HANDLE file, ByteBuffer* text, char* message, size_t size);
// The same against an explicit host. With `stop` (a manual-reset event, or null) the call returns
// as soon as the event is set, whatever the server does; the abandoned transfer ends by itself
// and writes to nothing of the caller's afterwards except the file (through its own handle).
bool update_download_from(const char* host, const char* path, HANDLE file, ByteBuffer* text,
                          HANDLE stop, char* message, size_t size);
