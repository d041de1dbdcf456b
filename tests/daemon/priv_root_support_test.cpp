// The generated root-support script: valid sh, every value one quoted word, both units inside.
#include "daemon/root_support.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// Builds the root-support script from awkward values and checks its text without running it, as sh
// -n just parses. The paths and the user name contain a single quote, which has to come out as
// '\'' inside a quoted word, and the percent sign of the URL has to be doubled, since systemd
// expands single ones in unit files.
TEST(PrivRootSupport, ScriptIsValidShellWithQuotedValues) {
    RootSupportInputs in;
    in.daemon_executable = "/home/o'neil/qh/quernhavend";
    in.user_quernctl = "/home/o'neil/qh/bin/quernctl";
    in.user_version_file = "/home/o'neil/qh/quernhavend/version";
    in.user_name = "o'neil";
    in.uid = 1234;
    in.gid = 1234;
    in.public_base_url = "https://example.test/a%20b";
    std::string script, error;
    ASSERT_TRUE(root_support_script(in, script, error)) << error;
    TempFolder folder;
    std::string path = folder.file("install.sh");
    std::ofstream(path) << script;
    EXPECT_EQ(std::system(("sh -n '" + path + "'").c_str()), 0) << script;
    for (const char* part :
         {"install -m 0755 '/home/o'\\''neil/qh/quernhavend' \"$system_quernhavend_path\"",
          "'quernhavend-root-helper-1234.service'", "/system-binary-users/uid-1234'",
          "Environment=\"QUERN_HAVEN_PUBLIC_BASE_URL=https://example.test/a%%20b\"",
          "ListenStream=/run/quernhavend-api", "FileDescriptorName=api",
          "systemctl --system enable quernhavend.socket"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
    // A URL of 5000 characters is refused with a message instead of being cut to fit.
    in.public_base_url = std::string(5000, 'u');
    EXPECT_FALSE(root_support_script(in, script, error));
    EXPECT_EQ(error, "The public base URL is too long.");
}

} // namespace
