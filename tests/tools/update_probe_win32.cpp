// Calls the host's update and uninstall operations in a process of its own, on the test task
// engine, and prints the control answer: flags, text, installed and latest version, one a line.
// Run it through limited_launcher_win32 for an unelevated caller (Wine elevates every process).
// The update host is QH_PROBE_UPDATE_HOST, else empty (every download refused before it reaches
// a network).
//
//   update_probe_win32 OPERATION PROGRAM_FOLDER STATE_FOLDER
//
// OPERATION "schedule" runs the scheduled check once and waits for its thread (prints nothing);
// "schedule-service" does the same under a service name. The single argument --apply-update
// is the staged copy's job, as the host runs it.
#include "common/byte_buffer.h"
#include "windows/host/host_settings.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/test_task_engine_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

const char* const host_setting_version = "1.2.3";
const char* const host_setting_update_host =
    std::getenv("QH_PROBE_UPDATE_HOST") ? std::getenv("QH_PROBE_UPDATE_HOST") : "";
const char* const host_setting_trusted_signer = "Quern Test Signer";
const char* const host_setting_app_archive = "windows-arm64.tar.gz";
const char* const host_setting_download_url = "";
const char* const host_setting_docker_setup_url = "";
const char* const host_setting_wsl_setup_url = "";

namespace {

std::string field(const ByteBuffer& reply, size_t at) {
    uint32_t offset = bytebuf_load_u32(reply.data + at);
    uint32_t length = bytebuf_load_u32(reply.data + at + 4);
    if (offset > reply.length || length > reply.length - offset) return "<bad reference>";
    return std::string(reinterpret_cast<const char*>(reply.data) + offset, length);
}

} // namespace

int main(int argc, char** argv) {
    // The staged copy of the probe, started by the update task, does what the host's would.
    if (argc == 2 && std::strcmp(argv[1], "--apply-update") == 0) {
        task_session_ops = &test_task_engine_ops;
        return host_update_apply();
    }
    if (argc != 4) return 2;
    _setmode(_fileno(stdout), _O_BINARY);
    task_session_ops = &test_task_engine_ops;
    host_update_init();
    HostState state;
    host_state_init(state);
    state.program_folder = _strdup(argv[2]);
    state.state_folder = _strdup(argv[3]);
    state.registry_path = _strdup((std::string(argv[3]) + "/registry.qrwa").c_str());
    bool service = std::strcmp(argv[1], "schedule-service") == 0;
    state.service_name = _strdup(service ? "QuernHaven" : "");
    if (service || std::strcmp(argv[1], "schedule") == 0) {
        update_check_schedule(state);
        update_check_join();
        host_state_free(state);
        return 0;
    }
    ByteBuffer reply;
    bool made = std::strcmp(argv[1], "uninstallQuernHaven") == 0
                    ? host_uninstall(reply, state)
                    : host_update_operation(reply, state, argv[1]);
    if (!made || reply.length < 28) return 3;
    std::printf("%u\n%s\n%s\n%s\n", bytebuf_load_u32(reply.data), field(reply, 4).c_str(),
                field(reply, 12).c_str(), field(reply, 20).c_str());
    bool stops = host_update_answer_stops_host(argv[1], reply);
    bytebuf_free(reply);
    host_state_free(state);
    return stops ? 10 : 0;
}
