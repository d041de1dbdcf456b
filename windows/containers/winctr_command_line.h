// Windows command lines for the runtime programs: how the host writes one (the rule that the
// C runtime of every child reads back) and how such a line splits into arguments again, which
// the test stand-ins use to check the host's writing on every call.
#pragma once

#include <string>
#include <vector>

// One argument as the child will read it back: quoted when it is empty or holds a space, tab,
// CR, LF or double quote, with backslashes doubled only where they precede a quote.
void winctr_argument_append(std::string& line, const char* argument);
// The program path, always quoted (it lies under "Program Files", and an unquoted path would
// split into two arguments), then every argument, separated by one space.
std::string winctr_command_line(const char* program, const char* const* arguments);
// The arguments of a command line by the C runtime's rules: the first one ends at the first
// white space outside quotes and takes backslashes as they are; the others follow the
// backslash and quote rules (2n backslashes and a quote: n and a quote toggle, 2n+1 and a
// quote: n and a literal quote; "" inside quotes is a literal quote).
std::vector<std::string> winctr_command_line_split(const std::string& line);
