/*
 * Fixes the host's settings at compile time: each constant takes its value from a QH_WINDOWS macro
 * that the build must define, or compilation fails.
 */
#include "windows/host/host_settings.h"

const char* const host_setting_version = QH_WINDOWS_VERSION;
const char* const host_setting_update_host = QH_WINDOWS_UPDATE_HOST;
const char* const host_setting_trusted_signer = QH_WINDOWS_TRUSTED_SIGNER;
const char* const host_setting_app_archive = QH_WINDOWS_APP_ARCHIVE;
const char* const host_setting_download_url = QH_WINDOWS_DOWNLOAD_URL;
const char* const host_setting_docker_setup_url = QH_WINDOWS_DOCKER_SETUP_URL;
const char* const host_setting_wsl_setup_url = QH_WINDOWS_WSL_SETUP_URL;
