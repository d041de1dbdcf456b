/*
 * Builds the task definitions for the host, the apps and the command runners, and checks and reads
 * task XML. The builders join fixed fragments with values passed through task_xml_escape. The
 * check is a single pass of Scanner over the bytes, which stops at the first broken rule and
 * leaves a message with its position. task_xml_element_text is a plain text search that decodes
 * what it finds and counts on well-formed input, so task_xml_well_formed belongs before it.
 */
#include "windows/host/task_xml.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

// The Settings element stays open so that each builder can add its own settings and close it.
// IgnoreNew means that starting a task that already runs brings up no second instance.
const char* const kSettingsHead =
    "<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
    "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
    "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>";

// Leaves the Task element open for the builder to close. The id must equal the Context of the
// builder's Actions element, which ties the action to this user and run level.
std::string principal(const char* id, const std::string& sid, bool highest) {
    return std::string("<Task version=\"1.2\" xmlns=\"") + TASK_XML_NAMESPACE +
           "\"><Principals><Principal id=\"" + id + "\"><UserId>" + task_xml_escape(sid) +
           "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>" +
           (highest ? "HighestAvailable" : "LeastPrivilege") +
           "</RunLevel></Principal></Principals>";
}

// Bytes from 0x80 up are accepted so that names with multi-byte UTF-8 characters pass without
// decoding. The parameter is unsigned because such bytes would be negative in a signed char and
// fail the comparison.
bool name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool name_char(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character the XML text may hold at all.
bool char_allowed(unsigned char c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// The position i is the next unread byte. A method that returns true has moved it past its piece;
// after a false the scan is over. The text and the error string are held by reference and must
// outlive the scanner.
struct Scanner {
    const std::string& s;
    size_t i = 0;
    std::string& error;

    // Reports the current position, so a check made before i moves points at the start of the
    // piece: a bare "&" as the eighth byte is reported at byte 7.
    bool fail(const char* what) {
        error = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    // Near the end compare sees a shorter piece and simply finds no match. It needs i to be no
    // larger than the size, as it throws beyond that.
    bool at(const char* text) const { return s.compare(i, std::strlen(text), text) == 0; }
    void skip_space() {
        while (i < s.size() && space(s[i]))
            i++;
    }
    bool name(std::string* out) {
        size_t start = i;
        if (i >= s.size() || !name_start(static_cast<unsigned char>(s[i])))
            return fail("a name expected");
        while (i < s.size() && name_char(static_cast<unsigned char>(s[i])))
            i++;
        if (out) *out = s.substr(start, i - start);
        return true;
    }
    // At "&": one of the five named entities or a character reference of an XML character.
    bool reference() {
        size_t end = s.find(';', i);
        // The longest plain reference, "&#x10FFFF;", has its ";" 9 bytes after the "&", so 12
        // leaves room for a few leading zeros. A ";" further away is taken as belonging to later
        // text.
        if (end == std::string::npos || end - i > 12) return fail("a bare \"&\"");
        std::string body = s.substr(i + 1, end - i - 1);
        static const char* const named[] = {"amp", "lt", "gt", "quot", "apos"};
        for (const char* n : named) {
            if (body == n) {
                i = end + 1;
                return true;
            }
        }
        if (body.size() < 2 || body[0] != '#') return fail("an unknown entity");
        // Only a small "x" marks hexadecimal, as in XML; "&#X41;" is read as decimal and fails at
        // the "X".
        bool hex = body[1] == 'x';
        size_t first = hex ? 2 : 1;
        // Catches "&#x;", which has a prefix but no digits; "&#;" is already refused above as too
        // short.
        if (first >= body.size()) return fail("an empty character reference");
        uint32_t value = 0;
        for (size_t k = first; k < body.size(); k++) {
            char c = body[k];
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("a bad character reference");
            value = value * (hex ? 16 : 10) + digit;
            // Checking after each digit keeps the sum from overflowing: the largest value that
            // goes on is 0x10FFFF, and sixteen times that plus 15 still fits 32 bits.
            if (value > 0x10FFFF) return fail("a character reference out of range");
        }
        // The gaps are the characters XML forbids: most control characters, the surrogates D800 to
        // DFFF, and FFFE and FFFF. So "&#10;" passes and "&#xD800;" does not.
        bool ok = value == 0x9 || value == 0xA || value == 0xD ||
                  (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                  value >= 0x10000;
        if (!ok) return fail("a character reference to no character");
        i = end + 1;
        return true;
    }
    // Moves past the next occurrence of the closing text and refuses control bytes before it.
    // Markup inside is not interpreted, which is what CDATA sections and processing instructions
    // need.
    bool until(const char* close, const char* what) {
        size_t end = s.find(close, i);
        if (end == std::string::npos) return fail(what);
        for (; i < end; i++)
            if (!char_allowed(static_cast<unsigned char>(s[i]))) return fail("a control byte");
        i = end + std::strlen(close);
        return true;
    }
    bool comment() {
        // The opening is skipped first so that its own dashes cannot serve as the end, as they
        // otherwise would in "<!-->".
        i += 4;
        // XML allows "--" in a comment only as part of its end, so the first pair found must begin
        // "-->"; "<!-- a -- b -->" is refused.
        size_t end = s.find("--", i);
        if (end == std::string::npos || s.compare(end, 3, "-->") != 0)
            return fail("a comment not ended by \"-->\"");
        return until("-->", "an unterminated comment");
    }
    bool attribute_value() {
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return fail("an unquoted attribute");
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside.
        char quote = s[i++];
        while (i < s.size() && s[i] != quote) {
            if (s[i] == '<') return fail("\"<\" in an attribute");
            if (s[i] == '&') {
                if (!reference()) return false;
                continue;
            }
            if (!char_allowed(static_cast<unsigned char>(s[i]))) return fail("a control byte");
            i++;
        }
        if (i >= s.size()) return fail("an unterminated attribute");
        i++;
        return true;
    }
    // At "<" of a start tag; `empty` tells "/>".
    bool start_tag(std::string& tag, bool& empty) {
        i++;
        if (!name(&tag)) return false;
        // Attribute names must differ within one tag only, so the set starts empty for each tag.
        std::set<std::string> seen;
        for (;;) {
            // White space is required before an attribute but not before the end of the tag: <a
            // b="1"c="2"> is refused, while <a> and <a > both pass.
            bool had_space = i < s.size() && space(s[i]);
            skip_space();
            if (at("/>")) {
                i += 2;
                empty = true;
                return true;
            }
            if (at(">")) {
                i++;
                empty = false;
                return true;
            }
            if (!had_space) return fail("a malformed tag");
            std::string attr;
            if (!name(&attr)) return false;
            if (!seen.insert(attr).second) return fail("a repeated attribute");
            skip_space();
            if (!at("=")) return fail("\"=\" expected");
            i++;
            skip_space();
            if (!attribute_value()) return false;
        }
    }
    // Comments, processing instructions and white space outside the root.
    bool misc() {
        for (;;) {
            skip_space();
            if (at("<!--")) {
                if (!comment()) return false;
            } else if (at("<?")) {
                if (!until("?>", "an unterminated processing instruction")) return false;
            } else {
                return true;
            }
        }
    }
    bool document() {
        if (at("<?xml") && !until("?>", "an unterminated declaration")) return false;
        if (!misc()) return false;
        // misc has already passed over comments, so "<!" here opens a declaration. Refusing a
        // document type means that no entities beyond the five known to reference can be defined.
        if (!at("<") || at("<!") || at("</")) return fail("no root element");
        // The names of the elements still open, innermost last. The loop ends when the root is
        // closed, and an empty root such as "<Task/>" never enters it.
        std::vector<std::string> open;
        std::string tag;
        bool empty = false;
        if (!start_tag(tag, empty)) return false;
        if (!empty) open.push_back(tag);
        while (!open.empty()) {
            if (i >= s.size()) return fail("an unclosed element");
            // The order of these tests matters: a plain "<" would match every kind of markup and
            // "<!" would match comments and CDATA sections, so the longer openings are tried
            // first.
            if (at("</")) {
                i += 2;
                std::string closing;
                if (!name(&closing)) return false;
                skip_space();
                if (!at(">")) return fail("\">\" expected");
                i++;
                // An end tag must name the innermost open element, so "<a><b></a></b>" fails at
                // "</a>".
                if (closing != open.back()) return fail("a mismatched end tag");
                open.pop_back();
            } else if (at("<!--")) {
                if (!comment()) return false;
            } else if (at("<![CDATA[")) {
                i += 9;
                if (!until("]]>", "an unterminated CDATA section")) return false;
            } else if (at("<?")) {
                if (!until("?>", "an unterminated processing instruction")) return false;
            } else if (at("<!")) {
                return fail("a declaration inside the document");
            } else if (at("<")) {
                if (!start_tag(tag, empty)) return false;
                if (!empty) open.push_back(tag);
            } else if (s[i] == '&') {
                if (!reference()) return false;
            } else if (at("]]>")) {
                return fail("\"]]>\" in text");
            } else if (!char_allowed(static_cast<unsigned char>(s[i]))) {
                return fail("a control byte");
            } else {
                i++;
            }
        }
        if (!misc()) return false;
        // Only white space, comments and processing instructions may follow the root; a second
        // root element or stray text ends up here.
        if (i != s.size()) return fail("content after the root element");
        return true;
    }
};

// Replaces references by their characters. It relies on each "&" starting a reference that Scanner
// would accept, since it does not check the syntax again.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = text.find(';', i);
        std::string body = text.substr(i + 1, end - i - 1);
        if (body == "amp")
            out += '&';
        else if (body == "lt")
            out += '<';
        else if (body == "gt")
            out += '>';
        else if (body == "quot")
            out += '"';
        else if (body == "apos")
            out += '\'';
        else {
            // A character reference: its code point as UTF-8.
            uint32_t cp = body[1] == 'x' ? std::stoul(body.substr(2), nullptr, 16)
                                         : std::stoul(body.substr(1), nullptr, 10);
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                // Two bytes: "&#228;" is 0xE4 and becomes C3 A4.
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                // Four bytes: "&#x1F600;" becomes F0 9F 98 80.
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        // Goes on after the ";", so decoded text is not decoded a second time: "&amp;lt;" gives
        // "&lt;", not "<".
        i = end;
    }
    return out;
}

} // namespace

// Works on one character at a time, so the "&" of an inserted entity is not escaped again. The
// apostrophe is left alone, which suits element text and values in double quotes but not values in
// single quotes.
std::string task_xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Runs with ordinary rights. PT0S lifts the time limit, without which the scheduler's default
// would end a long-running host after three days. A failed run is started again after a minute, up
// to three times.
std::string task_xml_host(const std::string& sid, const std::string& folder) {
    return principal("User", sid, false) + kSettingsHead +
           "<AllowStartOnDemand>true</AllowStartOnDemand><ExecutionTimeLimit>PT0S</"
           "ExecutionTimeLimit>"
           "<Enabled>true</Enabled><RestartOnFailure><Interval>PT1M</Interval><Count>3</Count>"
           "</RestartOnFailure></Settings><Actions Context=\"User\"><Exec><Command>" +
           task_xml_escape(folder + "\\QuernHaven.exe") + "</Command><WorkingDirectory>" +
           task_xml_escape(folder) + "</WorkingDirectory></Exec></Actions></Task>";
}

// Differs from the host's definition in having no restart after a failure and in asking for the
// highest run level when `admin` is set.
std::string task_xml_app(const std::string& sid, const std::string& program,
                         const std::string& working_folder, bool admin) {
    return principal("User", sid, admin) + kSettingsHead +
           "<AllowStartOnDemand>true</AllowStartOnDemand><ExecutionTimeLimit>PT0S</"
           "ExecutionTimeLimit>"
           "<Enabled>true</Enabled></Settings><Actions Context=\"User\"><Exec><Command>" +
           task_xml_escape(program) + "</Command><WorkingDirectory>" +
           task_xml_escape(working_folder) + "</WorkingDirectory></Exec></Actions></Task>";
}

// Quotes one argument by the usual Windows command-line rules, so that spaces, quotes and
// backslashes reach the program unchanged. For example, a\"b becomes "a\\\"b": the one backslash
// is doubled and a third escapes the quote.
std::string task_argument_quote(const std::string& text) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Backslashes count as escapes only before a quote: there they are doubled, and the
        // quote itself gets one more.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string task_xml_runner(const std::string& sid, const std::string& runner_path,
                            const std::string& identifier, const std::string& state_folder,
                            const std::string& program_folder, const std::string& working_folder) {
    // The command-line quoting is done first and the XML escaping around it, because the scheduler
    // undoes the XML before the program splits its arguments.
    std::string arguments = "--run-command " + task_xml_escape(identifier) + " --state " +
                            task_xml_escape(task_argument_quote(state_folder));
    // An empty program folder marks an administrator runner: "--directory" is left out and, below,
    // the highest run level is asked for.
    if (!program_folder.empty())
        arguments += " --directory " + task_xml_escape(task_argument_quote(program_folder));
    return principal("Author", sid, program_folder.empty()) + kSettingsHead +
           "<AllowHardTerminate>true</AllowHardTerminate><StartWhenAvailable>true</"
           "StartWhenAvailable>"
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled><RestartOnFailure>"
           "<Interval>PT1M</Interval><Count>3</Count></RestartOnFailure></Settings>"
           "<Actions Context=\"Author\"><Exec><Command>" +
           task_xml_escape(runner_path) + "</Command><Arguments>" + arguments +
           "</Arguments><WorkingDirectory>" + task_xml_escape(working_folder) +
           "</WorkingDirectory></Exec></Actions></Task>";
}

bool task_xml_well_formed(const std::string& xml, std::string& error) {
    Scanner scanner{xml, 0, error};
    return scanner.document();
}

// Finds the first element of that name at whatever depth. An element without content gives true
// and an empty text, while a missing one gives false and leaves `out` as it was.
bool task_xml_element_text(const std::string& xml, const char* name, std::string& out) {
    std::string open = std::string("<") + name;
    size_t n = open.size();
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        if (at + n >= xml.size()) return false;
        char next = xml[at + n];
        // The name must end here, or a search for "Command" would also stop at "<CommandLine>";
        // the search then goes on behind this match.
        if (next != '>' && next != '/' && !space(next)) continue;
        size_t close = xml.find('>', at + n);
        if (close == std::string::npos) return false;
        // A self-closing tag such as "<Arguments/>" has no end tag to look for.
        if (xml[close - 1] == '/') {
            out.clear();
            return true;
        }
        size_t end = xml.find(std::string("</") + name, close + 1);
        if (end == std::string::npos) return false;
        // Child elements are not taken apart and their tags would stay in the result, so this
        // suits elements that hold only text.
        out = unescape(xml.substr(close + 1, end - close - 1));
        return true;
    }
    return false;
}
