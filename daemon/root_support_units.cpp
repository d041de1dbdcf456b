// The two system units of root support.
#include "daemon/root_support.h"

#include "daemon/systemd_units.h"

#include <vector>

namespace {

// The head stops inside the [Service] section and the tail carries on from there, so a line put
// between the two becomes a setting of that section.
const char* const kServiceHead = "[Unit]\n"
                                 "Description=Quern Haven daemon\n"
                                 "\n"
                                 "[Service]\n"
                                 "Environment=QUERNHAVEN_HOME=/var/lib/quernhaven\n";
const char* const kServiceTail = "ExecStart=/opt/quernhaven/libexec/quernhavend\n"
                                 "Restart=no\n"
                                 "StandardOutput=append:/var/log/quernhaven/quernhavend.log\n"
                                 "StandardError=append:/var/log/quernhaven/quernhavend.log\n"
                                 "\n"
                                 "[Install]\n"
                                 "WantedBy=multi-user.target\n";

} // namespace

// The text depends on no input. Service= names the unit that systemd starts on a connection, and
// that unit receives the listening socket under the name "api".
bool root_support_socket_unit(std::string& text) {
    text = "[Unit]\n"
           "Description=Quern Haven API Socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=/run/quernhavend-api\n"
           "FileDescriptorName=api\n"
           "SocketMode=0600\n"
           "Service=quernhavend.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
    return true;
}

bool root_support_service_unit(const std::string& public_base_url, std::string& text,
                               std::string& error) {
    // The whole assignment is one quoted word: a URL with "%", quotes or spaces can neither
    // change nor break the line.
    std::string assignment = "QUERN_HAVEN_PUBLIC_BASE_URL=" + public_base_url;
    std::vector<char> quoted(4096);
    // The buffer bounds the whole quoted assignment, variable name included, so a URL slightly
    // under 4096 bytes is refused too. `text` has not been written yet at this point, so a refusal
    // leaves it as the caller passed it.
    if (!systemd_quote_value(assignment.c_str(), false, quoted.data(), quoted.size())) {
        error = "The public base URL is too long.";
        return false;
    }
    text = kServiceHead;
    text += "Environment=";
    text += quoted.data();
    text += "\n";
    text += kServiceTail;
    return true;
}
