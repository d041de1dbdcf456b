// Web routes that look at host files: the tail of a backend's log file (route 2) and a folder
// listing for choosing a folder or a file (route 6). Both run on the reactor thread, so nothing
// they open may block it: files and folders are opened non-blocking and anything that is not
// a regular file (log) or a folder (listing) is refused before it is read.
#pragma once

#include "common/ui_response.h"

#include <cstdint>
#include <string>

enum : uint32_t {
    LOG_ANSWER_SIZE = 52,
    LOG_TAIL_DEFAULT = 131072,
    LOG_TAIL_MIN = 1024,
    LOG_TAIL_MAX = 1048576,
    FOLDER_LISTING_HEAD = 20,
    FOLDER_ENTRY_SIZE = 40,
    FOLDER_ENTRY_IS_FOLDER = 1u << 0,
    FOLDER_ENTRY_MISSING = 1u << 1,
};

// Route 2: query "serviceID", "path", "bytes", "logIndex". Always status 200 with the reason
// of any failure in the message; 500 "out of memory\n" when the answer cannot be built.
void log_request(UiResponse& response, const char* query);
void log_answer_send(UiResponse& response, const char* backend_id, const char* path,
                     const char* text, uint64_t text_length, bool truncated, uint64_t size,
                     double modified, const char* message);

// Route 6: query "path", "extension", "directoriesOnly". 200 with the listing, 404
// "failed to open %s: %s\n" when nothing could be opened, 500 "out of memory\n".
void folder_listing_request(UiResponse& response, const char* query);

struct FolderEntry {
    std::string name;
    std::string path;
    uint32_t flags = 0;
    uint64_t size = 0;
    double modified = 0;
};
// qsort()-style order: folders first, then names without regard to case.
int folder_entry_compare(const FolderEntry& a, const FolderEntry& b);
// Trailing slashes ignored (one character kept); the text before the last "/" when that "/"
// is not the first character, else "/"; an empty path gives "/".
void path_parent_folder(const char* path, std::string& out);
