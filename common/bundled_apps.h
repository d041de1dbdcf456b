// The six bundled apps the host knows, in their fixed table order: what names them, where
// their payload and sockets are, and the file openers they register. The one table of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BundledAppOpener {
    const char* content_type;
    const char* url_template;
    int32_t rank;
    uint32_t capabilities; // bit 0 view, bit 1 edit; 0 means both
};

struct BundledAppEntry {
    const char* service_id;
    const char* name;        // in messages, unit descriptions and the registry
    const char* unit;        // systemd unit
    const char* bundle_name; // payload folder and download names
    const char* app_id;      // the app folders
    const char* executable;
    const char* content_bundle; // absent when the app has none
    const char* symbol;         // SF Symbols icon name
    const char* icon_file;
    const char* socket_name;
    bool socket_activated;
    bool system_install; // a system-wide installation is supported
    bool root_only;      // runs only as root
    const BundledAppOpener* openers;
    size_t opener_count;
};

enum : size_t { APP_BUNDLED_COUNT = 6 };

// The table, APP_BUNDLED_COUNT rows in order.
const BundledAppEntry* app_bundled_table();
// The row of a service identifier; absent for an unknown or absent one.
const BundledAppEntry* app_bundled_find(const char* service_id);
