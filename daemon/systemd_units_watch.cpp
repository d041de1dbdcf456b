// The unit watcher: one thread listening to systemd's D-Bus signals through sd-bus. libsystemd
// is loaded at run time and its twelve entry points are declared here, so the daemon neither
// needs its headers to build nor the library to run: without it, statuses come from polling.
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/systemd_units.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

// Opaque handles: the code holds pointers to these and passes them back to the library, so no
// definition is needed.
struct SdBus;
struct SdBusMessage;
struct SdBusSlot;
// Matches the field order and types of libsystemd's sd_bus_error, because the library writes
// through a pointer to it. It must start zeroed, as both call sites here do.
struct SdBusError {
    const char* name;
    const char* message;
    int need_free;
};
using SdBusHandler = int (*)(SdBusMessage*, void*, SdBusError*);

// Filled by load() through casts, so the compiler can't check these signatures against the
// library: each must keep the parameters of the C prototype, the variadic ones included. Once
// load() succeeds, none is null.
struct SdBusFunctions {
    int (*open_user)(SdBus**);
    int (*open_system)(SdBus**);
    int (*call_method)(SdBus*, const char*, const char*, const char*, const char*, SdBusError*,
                       SdBusMessage**, const char*, ...);
    int (*add_match)(SdBus*, SdBusSlot**, const char*, SdBusHandler, void*);
    int (*enter_container)(SdBusMessage*, char, const char*);
    int (*exit_container)(SdBusMessage*);
    int (*message_read)(SdBusMessage*, const char*, ...);
    SdBusMessage* (*message_unref)(SdBusMessage*);
    void (*error_free)(SdBusError*);
    int (*process)(SdBus*, SdBusMessage**);
    int (*wait)(SdBus*, uint64_t);
    SdBus* (*bus_unref)(SdBus*);
};

const char* const kDestination = "org.freedesktop.systemd1";
const char* const kPath = "/org/freedesktop/systemd1";
const char* const kManager = "org.freedesktop.systemd1.Manager";
const char* const kManagerMatch =
    "type='signal',sender='org.freedesktop.systemd1',path='/org/freedesktop/systemd1',"
    "interface='org.freedesktop.systemd1.Manager'";
// path_namespace covers every object below the unit path, so one match serves all units.
const char* const kUnitMatch =
    "type='signal',sender='org.freedesktop.systemd1',interface='org.freedesktop.DBus."
    "Properties',member='PropertiesChanged',path_namespace='/org/freedesktop/systemd1/unit'";
// In microseconds, as sd_bus_wait expects: 500000 is half a second, the longest a wait lasts
// before the stop flags are looked at again.
constexpr uint64_t kWaitUsec = 500000;

// Shared between the watcher thread and its callers, hence the mutex around each access. A scope
// counts as live when started is set, unavailable is clear and its own flag is set.
struct WatchFlags {
    std::mutex mutex;
    bool started = false, unavailable = false, user_live = false, system_live = false;
};

WatchFlags& flags() {
    static WatchFlags f;
    return f;
}

std::atomic<bool> watch_stop{false};
pthread_t watch_thread_id;
bool watch_thread_joinable = false;

// Either the watcher's own flag or the daemon-wide one ends the loops.
bool stopping() {
    return watch_stop.load() || daemon_settings().stop.load();
}

// Resolves the entry points; false (and the library unloaded) when any is missing.
bool load(void*& library, SdBusFunctions& f) {
    // RTLD_NOW resolves the library's own symbols here, so a broken library fails at this point
    // and not in a later call.
    library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    struct Entry {
        const char* name;
        void** slot;
    } entries[] = {
        {"sd_bus_open_user", reinterpret_cast<void**>(&f.open_user)},
        {"sd_bus_open_system", reinterpret_cast<void**>(&f.open_system)},
        {"sd_bus_call_method", reinterpret_cast<void**>(&f.call_method)},
        {"sd_bus_add_match", reinterpret_cast<void**>(&f.add_match)},
        {"sd_bus_message_enter_container", reinterpret_cast<void**>(&f.enter_container)},
        {"sd_bus_message_exit_container", reinterpret_cast<void**>(&f.exit_container)},
        {"sd_bus_message_read", reinterpret_cast<void**>(&f.message_read)},
        {"sd_bus_message_unref", reinterpret_cast<void**>(&f.message_unref)},
        {"sd_bus_error_free", reinterpret_cast<void**>(&f.error_free)},
        {"sd_bus_process", reinterpret_cast<void**>(&f.process)},
        {"sd_bus_wait", reinterpret_cast<void**>(&f.wait)},
        {"sd_bus_unref", reinterpret_cast<void**>(&f.bus_unref)},
    };
    // Each address goes straight into its field of f through slot, so a new entry point needs both
    // a field and a row in the table above.
    for (const Entry& e : entries) {
        *e.slot = dlsym(library, e.name);
        if (!*e.slot) {
            dlclose(library);
            library = nullptr;
            // Clears the pointers already resolved, which would otherwise lead into the unloaded
            // library.
            f = SdBusFunctions{};
            return false;
        }
    }
    return true;
}

// One bus connection and its dirty flag. Its address is given to the library as the signal
// handler's argument, so a Scope must stay in place while its bus is open.
struct Scope {
    const char* name;
    SdBus* bus = nullptr;
    bool changed = false;
};

// Runs inside f.process and just raises the flag, so a burst of signals, say 20 from one restart,
// can lead to a single ListUnits call once the queue is drained. Returning 0 lets sd-bus go on
// with other handlers.
int on_signal(SdBusMessage*, void* scope, SdBusError*) {
    static_cast<Scope*>(scope)->changed = true;
    return 0;
}

// The app change notification: endpoints republished, the change generation bumped and the
// reactor woken so that waiting long-polls see the new states on its next turn.
void notify_change() {
    daemon_endpoints_changed();
    api_wake();
}

// Replaces the scope's rows in the shared table with a fresh ListUnits reply. A failure returns
// false before the store, so a half-read reply is not published.
bool list_units(const SdBusFunctions& f, Scope& scope, bool notify) {
    // Static because it takes 512 * (256 + 16 + 32) = 155648 bytes, a lot for a thread's stack.
    static UnitStateRow rows[SYSTEMD_MAX_ROWS]; // the watcher thread alone lists
    SdBusError error{nullptr, nullptr, 0};
    SdBusMessage* reply = nullptr;
    int r = f.call_method(scope.bus, kDestination, kPath, kManager, "ListUnits", &error, &reply,
                          nullptr);
    f.error_free(&error);
    if (r < 0 || !reply) return false;
    size_t count = 0;
    bool ok = f.enter_container(reply, 'a', "(ssssssouso)") > 0;
    while (ok) {
        const char *name = nullptr, *description, *load, *active = nullptr, *sub, *following;
        const char *path, *job_type, *job_path;
        uint32_t job_id;
        // Gives a value above 0 for each unit, 0 at the end of the array and below 0 on an error.
        // The strings belong to the reply, so they are copied before it is unreferenced.
        r = f.message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                           &following, &path, &job_id, &job_type, &job_path);
        if (r < 0) ok = false;
        if (r <= 0) break;
        // Skipped units still let the loop run on: the array must be read to its end before its
        // container can be left.
        if (count >= SYSTEMD_MAX_ROWS || !systemd_is_valid_unit_name(name) || !active || !*active)
            continue;
        std::strncpy(rows[count].unit, name, sizeof rows[count].unit - 1);
        // strncpy adds no NUL when the source fills the space, and the static rows may hold text
        // from an earlier listing, so the last byte is set by hand.
        rows[count].unit[sizeof rows[count].unit - 1] = 0;
        std::strncpy(rows[count].active_state, active, sizeof rows[count].active_state - 1);
        rows[count].active_state[sizeof rows[count].active_state - 1] = 0;
        count++;
    }
    if (ok) f.exit_container(reply);
    f.message_unref(reply);
    if (!ok) return false;
    systemd_store_unit_states(scope.name, rows, count);
    if (notify) notify_change();
    return true;
}

void release(const SdBusFunctions& f, Scope& scope) {
    if (scope.bus) f.bus_unref(scope.bus);
    scope.bus = nullptr;
    scope.changed = false;
}

// The order matters: matches first, then Subscribe, which asks systemd to emit its manager
// signals, then the first listing. A unit that changes during the listing thus still raises a
// signal. On failure the bus is released and scope.bus is null.
bool open_scope(const SdBusFunctions& f, Scope& scope, bool system) {
    int r = system ? f.open_system(&scope.bus) : f.open_user(&scope.bus);
    if (r < 0 || !scope.bus) {
        scope.bus = nullptr;
        return false;
    }
    SdBusError error{nullptr, nullptr, 0};
    SdBusMessage* reply = nullptr;
    // A null slot ties each match to the life of the bus, so release() has nothing more to free.
    bool ok = f.add_match(scope.bus, nullptr, kManagerMatch, on_signal, &scope) >= 0 &&
              f.add_match(scope.bus, nullptr, kUnitMatch, on_signal, &scope) >= 0 &&
              f.call_method(scope.bus, kDestination, kPath, kManager, "Subscribe", &error, &reply,
                            nullptr) >= 0;
    f.error_free(&error);
    if (reply) f.message_unref(reply);
    // No notification yet: the thread sends one for both scopes after it has stored the live
    // flags.
    if (ok) ok = list_units(f, scope, false);
    if (!ok) release(f, scope);
    return ok;
}

// Runs the bus's queued work; false when the scope is lost.
bool process_scope(const SdBusFunctions& f, Scope& scope) {
    if (!scope.bus) return false;
    int r;
    // A positive result means that sd-bus did some work and may have more. The stop test keeps a
    // steady stream of signals from delaying shutdown.
    while ((r = f.process(scope.bus, nullptr)) > 0 && !stopping()) {
    }
    if (r < 0) {
        release(f, scope);
        notify_change();
        return false;
    }
    if (!scope.changed) return true;
    // Cleared before the listing; signals that arrive meanwhile are dispatched by a later call and
    // raise it again.
    scope.changed = false;
    if (list_units(f, scope, true)) return true;
    release(f, scope);
    notify_change();
    return false;
}

void store_live(bool user, bool system) {
    WatchFlags& w = flags();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.user_live = user;
    w.system_live = system;
}

void* thread_main(void*) {
    systemd_watch_thread();
    return nullptr;
}

} // namespace

void systemd_watch_set_unavailable(bool unavailable) {
    WatchFlags& w = flags();
    std::lock_guard<std::mutex> hold(w.mutex);
    w.unavailable = unavailable;
}

bool systemd_watch_unavailable() {
    WatchFlags& w = flags();
    std::lock_guard<std::mutex> hold(w.mutex);
    return w.unavailable;
}

bool systemd_watch_is_live(const char* scope) {
    WatchFlags& w = flags();
    std::lock_guard<std::mutex> hold(w.mutex);
    // Anything but "system", null included, asks about the user scope.
    bool system = scope && std::strcmp(scope, "system") == 0;
    return w.started && !w.unavailable && (system ? w.system_live : w.user_live);
}

// Opens both scopes and serves those that opened; one is enough to keep going. Each way out leaves
// the watch marked unavailable, so systemd_watch_is_live() then answers false.
void systemd_watch_thread() {
    void* library = nullptr;
    SdBusFunctions f{};
    if (!load(library, f)) {
        systemd_watch_set_unavailable(true);
        return;
    }
    Scope user{"user"}, system{"system"};
    bool user_live = open_scope(f, user, false);
    bool system_live = open_scope(f, system, true);
    store_live(user_live, system_live);
    if (!user_live && !system_live) {
        systemd_watch_set_unavailable(true);
        dlclose(library);
        return;
    }
    systemd_watch_set_unavailable(false);
    notify_change();
    while (!stopping()) {
        if (user_live) user_live = process_scope(f, user);
        if (system_live) system_live = process_scope(f, system);
        store_live(user_live, system_live);
        if (!user_live && !system_live) break;
        // Sleeps on one bus, the user bus when it is live. With both live, a system signal is
        // picked up when this wait ends, at most about half a second later.
        f.wait(user_live ? user.bus : system.bus, kWaitUsec);
    }
    // Both buses go before dlclose, because the pointers in f lead into the library.
    release(f, user);
    release(f, system);
    store_live(false, false);
    systemd_watch_set_unavailable(true);
    dlclose(library);
}

bool systemd_watch_start() {
    {
        WatchFlags& w = flags();
        std::lock_guard<std::mutex> hold(w.mutex);
        // Tested and set under one lock, so two callers can't both create a thread.
        if (w.started) return true;
        w.started = true;
    }
    watch_stop.store(false);
    if (pthread_create(&watch_thread_id, nullptr, thread_main, nullptr) != 0) {
        systemd_watch_set_unavailable(true);
        return false;
    }
    watch_thread_joinable = true;
    return true;
}

// The thread sees the flag between waits; the join then holds the caller until the buses and the
// library are released. Clearing the joinable flag lets a second call skip the join, since a
// thread may be joined just once.
void systemd_watch_stop() {
    watch_stop.store(true);
    if (watch_thread_joinable) pthread_join(watch_thread_id, nullptr);
    watch_thread_joinable = false;
}
