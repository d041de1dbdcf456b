// Task definitions of the host as Task Scheduler XML (version 1.2, interactive-token principal
// of the user's SID), the escaping of every text inserted into them, and a strict check and
// reader of such texts for the host's own task engine of the test flavour.
#pragma once

#include <string>

inline constexpr const char* TASK_XML_NAMESPACE =
    "http://schemas.microsoft.com/windows/2004/02/mit/task";

// "&", "<", ">" and the double quote become entities; every other byte (the apostrophe too)
// is copied as it is.
std::string task_xml_escape(const std::string& text);

// The host's own task: "QuernHaven.exe" in `folder` (the default state folder, "\\" throughout
// as the system gives it), no arguments.
std::string task_xml_host(const std::string& sid, const std::string& folder);
// A built-in app's task; `admin` gives the highest available run level.
std::string task_xml_app(const std::string& sid, const std::string& program,
                         const std::string& working_folder, bool admin);
// One argument quoted by the Windows command-line rule, so that the system's splitter gives it
// back whole: in double quotes, a run of backslashes before an inner quote or the closing one
// doubled, an inner quote escaped. A folder ending in a backslash keeps its closing quote.
std::string task_argument_quote(const std::string& text);
// A command app's runner task. `program_folder` empty: an administrator runner (no
// --directory, highest available run level). The --state and --directory values are quoted by
// task_argument_quote; `working_folder` is the folder the task starts in.
std::string task_xml_runner(const std::string& sid, const std::string& runner_path,
                            const std::string& identifier, const std::string& state_folder,
                            const std::string& program_folder, const std::string& working_folder);

// Strict well-formedness: one root element, matched tags, quoted and unique attributes, only
// the five named entities and character references, no bare "&" or "<". On failure `error`
// says where.
bool task_xml_well_formed(const std::string& xml, std::string& error);
// The unescaped text of the first element with this name (no prefix) in a well-formed text;
// false when there is none.
bool task_xml_element_text(const std::string& xml, const char* name, std::string& out);
