/*
 * Carries out one Task Scheduler operation per call: registering a task from XML, reading its
 * state, or taking it through the phases of a verb. task_scheduler_op initialises COM, and
 * op_in_session opens a session, registers or finds the task and runs the stop, enable, start and
 * delete phases in that order, each only after success so far. The phases reach the engine through
 * the table behind task_session_ops, which the com_ functions fill for the system's scheduler. The
 * session's task pointer, set by finding or registering, is what the later calls act on.
 */
#include "windows/host/task_scheduler_win32.h"

#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <taskschd.h>

// Each pointer holds one COM reference, given up in com_close. The task stays null until com_find
// or com_register succeeds, so the calls that use it must come after one of them.
struct TaskSession {
    ITaskService* service = nullptr;
    ITaskFolder* root = nullptr;
    IRegisteredTask* task = nullptr;
};

namespace {

// Owns one BSTR; copying is barred because two owners would free the same string. A null value
// means either a null text or a failed allocation, so callers compare it with what they passed in.
struct Bstr {
    BSTR value;
    explicit Bstr(const wchar_t* text) : value(text ? SysAllocString(text) : nullptr) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// Must run before a call that writes a new task pointer, or the old reference would leak.
void drop_task(TaskSession* s) {
    if (s->task) s->task->Release();
    s->task = nullptr;
}

// Hands out the session even when it fails, so the caller has to close it in both cases; com_close
// copes with interfaces that were not reached.
HRESULT com_open(TaskSession** out) {
    auto* s = new TaskSession;
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskService, reinterpret_cast<void**>(&s->service));
    VARIANT empty;
    VariantInit(&empty);
    // Four empty variants mean the local computer and the current user's own token.
    if (SUCCEEDED(hr)) hr = s->service->Connect(empty, empty, empty, empty);
    Bstr root(L"\\");
    if (SUCCEEDED(hr))
        hr = root.value ? s->service->GetFolder(root.value, &s->root) : E_OUTOFMEMORY;
    *out = s;
    return hr;
}

void com_close(TaskSession* s) {
    if (!s) return;
    drop_task(s);
    if (s->root) s->root->Release();
    if (s->service) s->service->Release();
    delete s;
}

HRESULT com_register(TaskSession* s, const wchar_t* path, const wchar_t* xml, LONG flags,
                     const wchar_t* sddl) {
    drop_task(s);
    Bstr name(path), text(xml), descriptor(sddl);
    // A null descriptor is an error only if an SDDL text was given.
    if (!name.value || !text.value || (sddl && !descriptor.value)) return E_OUTOFMEMORY;
    VARIANT none, sd;
    VariantInit(&none);
    VariantInit(&sd);
    if (sddl) {
        // The variant only borrows the string: Bstr frees it, so clearing the variant as well
        // would free it twice.
        sd.vt = VT_BSTR;
        sd.bstrVal = descriptor.value;
    }
    // With the interactive token no password is stored, hence the empty user and password; the
    // task runs only while the user is logged on.
    return s->root->RegisterTask(name.value, text.value, flags, none, none,
                                 TASK_LOGON_INTERACTIVE_TOKEN, sd, &s->task);
}

HRESULT com_find(TaskSession* s, const wchar_t* path) {
    drop_task(s);
    Bstr name(path);
    if (!name.value) return E_OUTOFMEMORY;
    return s->root->GetTask(name.value, &s->task);
}

HRESULT com_state(TaskSession* s, int* out) {
    TASK_STATE state = TASK_STATE_UNKNOWN;
    HRESULT hr = s->task->get_State(&state);
    if (SUCCEEDED(hr)) *out = static_cast<int>(state);
    return hr;
}

HRESULT com_set_enabled(TaskSession* s, bool enabled) {
    return s->task->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
}

HRESULT com_stop(TaskSession* s) {
    return s->task->Stop(0);
}

HRESULT com_run(TaskSession* s) {
    VARIANT none;
    VariantInit(&none);
    IRunningTask* running = nullptr;
    HRESULT hr = s->task->Run(none, &running);
    // Releasing this object gives up the reference only; the started instance runs on.
    if (running) running->Release();
    return hr;
}

HRESULT com_first_engine_pid(TaskSession* s, DWORD* pid) {
    IRunningTaskCollection* instances = nullptr;
    HRESULT hr = s->task->GetInstances(0, &instances);
    if (FAILED(hr)) return hr;
    VARIANT first;
    VariantInit(&first);
    // The collection counts from 1, so 1 is its first instance.
    first.vt = VT_I4;
    first.lVal = 1;
    IRunningTask* running = nullptr;
    hr = instances->get_Item(first, &running);
    if (SUCCEEDED(hr) && running) {
        hr = running->get_EnginePID(pid);
        running->Release();
    } else if (SUCCEEDED(hr)) {
        // Success without an object becomes a failure, so the caller does not take an unwritten
        // process ID for a real one.
        hr = E_FAIL;
    }
    instances->Release();
    return hr;
}

HRESULT com_remove(TaskSession* s, const wchar_t* path) {
    drop_task(s);
    Bstr name(path);
    if (!name.value) return E_OUTOFMEMORY;
    return s->root->DeleteTask(name.value, 0);
}

bool verb_is(const char* verb, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (std::strcmp(verb, name) == 0) return true;
    return false;
}

// A queued instance counts too, since it may still start after the stop.
bool still_running(int state) {
    return state == TASK_STATE_VALUE_QUEUED || state == TASK_STATE_VALUE_RUNNING;
}

// The stop phase: disable first where the verb asks, stop, then wait for the state and for the
// engine process of the instance that ran.
HRESULT stop_phase(const TaskSessionOps& ops, TaskSession* s, const char* verb, bool admin) {
    HANDLE engine = nullptr;
    // The engine process must be looked up before the stop, while its instance still exists; the
    // open handle then keeps referring to that process. If the lookup fails, only the extra wait
    // below is left out.
    if (verb_is(verb, {"end", "rerun", "remove"})) {
        DWORD pid = 0;
        if (SUCCEEDED(ops.first_engine_pid(s, &pid)) && pid != 0)
            engine = OpenProcess(SYNCHRONIZE, FALSE, pid);
    }
    HRESULT hr = S_OK;
    // Disabling first keeps the task from being started again during the stop. Administrator tasks
    // skip this, as their descriptor gives the user read and execute rights but no right to change
    // them.
    if (!admin && verb_is(verb, {"stop", "restart", "uninstall"})) hr = ops.set_enabled(s, false);
    if (SUCCEEDED(hr)) {
        hr = ops.stop(s);
        if (hr == TASK_HR_NOT_RUNNING) hr = S_OK;
        ULONGLONG stopped_at = GetTickCount64();
        int state = TASK_STATE_VALUE_UNKNOWN;
        // S_FALSE alone does not settle the outcome, so the state decides: a task still queued or
        // running gives access denied, otherwise the stop counts as done.
        if (hr == S_FALSE)
            hr = SUCCEEDED(ops.state(s, &state)) && still_running(state) ? E_ACCESSDENIED : S_OK;
        // Looks at the state every 50 ms for up to 10000 ms. The state is read before the clock,
        // so a task that ended during the last sleep still counts as stopped. A state that cannot
        // be read ends the wait without an error.
        while (SUCCEEDED(hr)) {
            state = TASK_STATE_VALUE_UNKNOWN;
            if (FAILED(ops.state(s, &state)) || !still_running(state)) break;
            if (GetTickCount64() - stopped_at >= TASK_STOP_WAIT_MS) {
                hr = TASK_HR_TIMEOUT;
                break;
            }
            Sleep(TASK_POLL_MS);
        }
    }
    // This wait has its own 10 seconds, so the two waits together can take about 20.
    if (SUCCEEDED(hr) && engine && WaitForSingleObject(engine, TASK_STOP_WAIT_MS) != WAIT_OBJECT_0)
        hr = TASK_HR_TIMEOUT;
    if (engine) CloseHandle(engine);
    return hr;
}

HRESULT start_phase(const TaskSessionOps& ops, TaskSession* s, const char* verb, bool admin) {
    HRESULT hr = S_OK;
    // Enabling has to come before the run, because "stop" leaves an ordinary task disabled and a
    // disabled task cannot be run.
    if (!admin && verb_is(verb, {"start", "restart"})) hr = ops.set_enabled(s, true);
    if (FAILED(hr)) return hr;
    // "run" on a running task succeeds without a second start; the other verbs go straight on to
    // the run call.
    if (verb_is(verb, {"run"})) {
        int state = TASK_STATE_VALUE_UNKNOWN;
        hr = ops.state(s, &state);
        if (FAILED(hr) || state == TASK_STATE_VALUE_RUNNING) return hr;
    }
    return ops.run(s);
}

// For example, "restart" disables, stops, waits, enables and runs, while "uninstall" disables,
// stops, waits and deletes. A stop that times out ends the verb, so the task is then neither
// started nor deleted.
HRESULT verb_phases(const TaskSessionOps& ops, TaskSession* s, const wchar_t* path,
                    const char* verb, bool admin) {
    HRESULT hr = S_OK;
    if (verb_is(verb, {"stop", "restart", "uninstall", "end", "rerun", "remove"}))
        hr = stop_phase(ops, s, verb, admin);
    if (SUCCEEDED(hr) && verb_is(verb, {"enable"})) hr = ops.set_enabled(s, true);
    if (SUCCEEDED(hr) && verb_is(verb, {"start", "restart", "run", "rerun"}))
        hr = start_phase(ops, s, verb, admin);
    if (SUCCEEDED(hr) && verb_is(verb, {"remove", "uninstall"})) hr = ops.remove(s, path);
    return hr;
}

// The descriptor of a registration as SDDL text, or none (an empty text) when it carries none.
bool registration_descriptor(const char* task_path, const char* verb, std::wstring& sddl) {
    // An administrator path gets a descriptor with either registration verb, an ordinary path only
    // with "register-core". False means a failure, not the lack of a descriptor.
    bool admin = task_path_is_admin(task_path);
    if (!admin && std::strcmp(verb, "register-core") != 0) return true;
    char* sid = win_current_user_sid();
    if (!sid) return false;
    char text[256];
    std::snprintf(text, sizeof text, task_descriptor_format(admin), sid);
    std::free(sid);
    wchar_t* wide = win_utf8_to_wide(text);
    if (!wide) return false;
    sddl = wide;
    std::free(wide);
    return true;
}

// Pairs a successful CoInitializeEx with one CoUninitialize. S_FALSE, for a thread already
// initialised this way, is a success and needs the pairing too; a thread set up as single-threaded
// makes the call fail, and the operation is then not tried.
struct ComScope {
    HRESULT hr;
    ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

HRESULT op_in_session(const char* task_path, const char* verb, const char* xml, int* state) {
    bool admin = task_path_is_admin(task_path);
    std::wstring sddl;
    // The presence of XML, not the verb, selects registration here and below.
    if (xml && !registration_descriptor(task_path, verb, sddl)) return E_FAIL;
    wchar_t* path = win_utf8_to_wide(task_path);
    wchar_t* text = xml ? win_utf8_to_wide(xml) : nullptr;
    if (!path || (xml && !text)) {
        std::free(path);
        std::free(text);
        return E_INVALIDARG;
    }
    const TaskSessionOps& ops = *task_session_ops;
    TaskSession* session = nullptr;
    HRESULT hr = ops.open(&session);
    if (SUCCEEDED(hr) && xml) {
        // "register" fails if the path is already taken, whereas "register-core" replaces the
        // definition that is there.
        LONG flags = std::strcmp(verb, "register-core") == 0 ? TASK_CREATE_OR_UPDATE : TASK_CREATE;
        // Keeps the scheduler from adding an entry for the task's principal, which would widen the
        // descriptor given here.
        if (admin || std::strcmp(verb, "register-core") == 0) flags |= TASK_DONT_ADD_PRINCIPAL_ACE;
        hr = ops.register_xml(session, path, text, flags, sddl.empty() ? nullptr : sddl.c_str());
    } else if (SUCCEEDED(hr)) {
        hr = ops.find(session, path);
        if (SUCCEEDED(hr) && std::strcmp(verb, "query") == 0) {
            int value = TASK_STATE_VALUE_UNKNOWN;
            hr = ops.state(session, &value);
            if (SUCCEEDED(hr) && state) *state = value;
        } else if (SUCCEEDED(hr)) {
            hr = verb_phases(ops, session, path, verb, admin);
        }
    }
    // Also needed after a failed open, which can still have handed out a session.
    if (session) ops.close(session);
    std::free(path);
    std::free(text);
    return hr;
}

} // namespace

// The entries are matched by position and must follow the field order of TaskSessionOps. Stop and
// run share a signature, as do find and remove, so swapping either pair would still compile.
const TaskSessionOps task_com_ops = {
    com_open, com_close, com_register,         com_find,   com_state, com_set_enabled,
    com_stop, com_run,   com_first_engine_pid, com_remove,
};

const TaskSessionOps* task_session_ops = &task_com_ops;

bool task_path_is_admin(const char* task_path) {
    return task_path &&
           std::strncmp(task_path, TASK_ADMIN_PREFIX, std::strlen(TASK_ADMIN_PREFIX)) == 0;
}

// The "%s" takes the user's SID. Both forms block inherited entries and give administrators and
// the system full control. The administrator form also makes the administrators the owner and lets
// the user read and run the task but not change it; the other gives the user full control.
const char* task_descriptor_format(bool admin) {
    return admin ? "O:BAG:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GRGX;;;%s)"
                 : "D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GA;;;%s)";
}

HRESULT task_scheduler_op(const char* task_path, const char* verb, const char* xml, int* state) {
    if (!task_path || !verb) return E_INVALIDARG;
    // This scope outlives the session, so the interfaces are released before COM is shut down.
    ComScope com;
    if (FAILED(com.hr)) return com.hr;
    return op_in_session(task_path, verb, xml, state);
}
