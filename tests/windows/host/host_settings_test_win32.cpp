// The deployment values this test binary is built with: the test flavour's, whose update host
// is never reached by these tests.
#include "windows/host/host_settings.h"

const char* const host_setting_version = "1.0.0";
const char* const host_setting_update_host = "localhost";
const char* const host_setting_trusted_signer = "Quern Test Signer";
const char* const host_setting_app_archive = "windows-arm64.tar.gz";
const char* const host_setting_download_url = "";
const char* const host_setting_docker_setup_url = "";
const char* const host_setting_wsl_setup_url = "";
