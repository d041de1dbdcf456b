// Deployment values of the host, fixed when a program is built (each executable compiles its
// own copy of them): the version, the update server, the trusted code signer and the download
// addresses. An empty update host or signer refuses every download and trusts nothing.
#pragma once

extern const char* const host_setting_version;
extern const char* const host_setting_update_host;
extern const char* const host_setting_trusted_signer;
// The file name of every app archive on the update server.
extern const char* const host_setting_app_archive;
extern const char* const host_setting_download_url;
extern const char* const host_setting_docker_setup_url;
extern const char* const host_setting_wsl_setup_url;
