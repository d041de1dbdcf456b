// HTTP replies on a pipe stream: one head per stream, text and byte bodies, and the content
// types and file names of the files the host serves.
#pragma once

#include "windows/host/http_request.h"

#include <cstdint>

inline constexpr uint64_t HTTP_HEAD_LIMIT = 1024;

const char* http_status_text(int status);
// By the text behind the last "." (any case); "application/octet-stream" otherwise.
const char* http_content_type_for_path(const char* path);

// Writes the head once per stream: a second call writes nothing and returns false, so a
// handler cannot send two replies.
bool http_send_head(PipeStream& stream, int status, const char* content_type,
                    uint64_t content_length, const char* disposition);
// Bodies are left out for HEAD (the Content-Length stays). In capture mode only the body is
// kept, in the capture buffer, and nothing is written.
bool http_send_bytes(PipeStream& stream, const HttpRequest* request, int status,
                     const char* content_type, const void* bytes, uint64_t length);
bool http_send_text(PipeStream& stream, const HttpRequest* request, int status, const char* text);

// The file under the web root that a request path names, or null when the name is refused
// (empty, absolute, "..", "\", ":" or a name the system keeps for a device).
char* http_web_file_name(const char* path);
// "attachment; filename*=UTF-8''" and every byte of the file name as "%XX".
char* http_download_disposition(const char* path);

// Sending files needs the system's file calls (Windows only).
bool http_send_file(PipeStream& stream, const HttpRequest* request, const char* path, bool preview,
                    bool download);
bool http_serve_web_file(PipeStream& stream, const HttpRequest* request, const char* web_root);
