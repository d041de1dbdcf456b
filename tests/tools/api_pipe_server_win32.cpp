// Serves the host's API pipe with the host's own handler on a registry in a state folder, so
// that tests reach it with quernctl.exe and raw frames before the host program exists:
//
//   api_pipe_server_win32 PIPE STATE_FOLDER
//
// Prints "ready" once the pipe listens and serves until standard input ends. Exit status: 0
// after a clean stop, 2 bad usage, 3 the pipe server could not start.
#include "windows/host/api_pipe_win32.h"
#include "windows/host/pipe_server_win32.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: api_pipe_server_win32 PIPE STATE_FOLDER\n", stderr);
        return 2;
    }
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(argv[2]);
    state.registry_path = _strdup((std::string(argv[2]) + "/registry.qrwa").c_str());
    PipeServer* server = pipe_server_create(argv[1], api_pipe_handle, &state);
    if (!server) {
        std::fputs("The API pipe could not be created.\n", stderr);
        host_state_free(state);
        return 3;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char byte;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    pipe_server_destroy(server);
    host_state_free(state);
    return 0;
}
