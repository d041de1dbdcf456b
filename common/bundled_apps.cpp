/*
 * Holds the fixed table of bundled apps and looks entries up by service id. Both functions hand
 * out pointers into the same constant static array, so results stay valid for the whole run and
 * are not to be freed.
 */
#include "common/bundled_apps.h"

#include <cstring>

namespace {

// The table's Quill row gives this array's length as a separate 1; adding an opener here means
// raising that number too.
const BundledAppOpener kQuillOpeners[] = {{"public.text", "?file={file}", 0, 3}};

// Fields: service id, name, unit, bundle name, app id, executable, content bundle, symbol,
// icon file, socket name, socket-activated, system install, root only, openers.
const BundledAppEntry kBundledApps[APP_BUNDLED_COUNT] = {
    {"org.quernhaven.Gauge", "Gauge", "org.quernhaven.Gauge.service", "Gauge",
     "org.quernhaven.Gauge", "GaugeBackend", "GaugeContent", "chart.bar.xaxis", "app-icon.png",
     "org.quernhaven.Gauge", true, true, false, nullptr, 0},
    {"org.quernhaven.Drawer", "Drawer", "org.quernhaven.Drawer.service", "Drawer",
     "org.quernhaven.Drawer", "DrawerBackend", "DrawerContent", "folder", "app-icon.png",
     "org.quernhaven.Drawer", true, true, false, nullptr, 0},
    {"org.quernhaven.Quill", "Quill", "org.quernhaven.Quill.service", "Quill",
     "org.quernhaven.Quill", "QuillBackend", "QuillContent", "doc.plaintext", "app-icon.png",
     "org.quernhaven.Quill", true, true, false, kQuillOpeners, 1},
    {"org.quernhaven.Cinder", "Cinder", "org.quernhaven.Cinder.service", "Cinder",
     "org.quernhaven.Cinder", "CinderBackend", "CinderContent",
     "text.line.last.and.arrowtriangle.forward", "app-icon.png", "org.quernhaven.Cinder", true,
     true, true, nullptr, 0},
    {"org.quernhaven.Lens", "Lens", "org.quernhaven.Lens.service", "Lens", "org.quernhaven.Lens",
     "LensBackend", "LensContent", "flame", "app-icon.png", "org.quernhaven.Lens", true, true,
     false, nullptr, 0},
    {"org.quernhaven.Prompter", "Prompter", "org.quernhaven.Prompter.service", "Prompter",
     "org.quernhaven.Prompter", "PrompterBackend", nullptr, "apple.terminal", "app-icon.png",
     "org.quernhaven.Prompter", true, false, false, nullptr, 0},
};

} // namespace

// Points at the first of APP_BUNDLED_COUNT entries; the pointer carries no length, so callers
// bound their loop with that constant.
const BundledAppEntry* app_bundled_table() {
    return kBundledApps;
}

// Scans in table order for an exact, case-sensitive match: "org.quernhaven.Quill" finds its row,
// while the unit name ending in ".service" gives null, as does a null id. Each row must have a
// service id, since strcmp reads it unchecked.
const BundledAppEntry* app_bundled_find(const char* service_id) {
    if (!service_id) return nullptr;
    for (const BundledAppEntry& app : kBundledApps) {
        if (std::strcmp(app.service_id, service_id) == 0) return &app;
    }
    return nullptr;
}
