/*
 * Checks the XML task definitions that the builders write, and the helpers that escape, quote,
 * validate and read such text. One test compares whole definitions character by character. Others
 * send builder output back through task_xml_well_formed and task_xml_element_text, so writing and
 * reading have to agree on the escaping. All of it works on plain strings and needs no scheduler.
 */
#include "windows/host/task_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A fixed SID makes the expected texts the same for whoever runs the tests.
const std::string kSid = "S-1-5-21-0-0-0-1000";
// Stops inside the id attribute, so that an expected text can go on with User or with Author.
const std::string kHead =
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
    "<Principals><Principal id=\"";
// Leaves Settings open, since the settings that follow differ between the builders.
const std::string kBattery =
    "<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
    "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
    "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>";

} // namespace

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a value must be escaped exactly
// once.
TEST(TaskXml, EscapesMarkupButNotTheApostrophe) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"a&b", "a&amp;b"},
        {"<x>", "&lt;x&gt;"},
        {"\"q\"", "&quot;q&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {"C:\\Users\\Zoë", "C:\\Users\\Zoë"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(task_xml_escape(c.in), c.want) << c.in;
}

TEST(TaskXml, BuildersGiveTheExactDefinitions) {
    // Given only the folder, the builder appends \QuernHaven.exe for the command and uses the
    // folder itself as working directory. The & in it has to be escaped in both places. PT0S means
    // no time limit.
    std::string host = task_xml_host(kSid, "C:\\Users\\A&B\\AppData\\Local\\QuernHaven");
    EXPECT_EQ(host,
              kHead +
                  "User\"><UserId>S-1-5-21-0-0-0-1000</UserId><LogonType>InteractiveToken"
                  "</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>" +
                  kBattery +
                  "<AllowStartOnDemand>true</AllowStartOnDemand><ExecutionTimeLimit>PT0S"
                  "</ExecutionTimeLimit><Enabled>true</Enabled><RestartOnFailure><Interval>PT1M"
                  "</Interval><Count>3</Count></RestartOnFailure></Settings><Actions "
                  "Context=\"User\"><Exec><Command>C:\\Users\\A&amp;B\\AppData\\Local\\QuernHaven"
                  "\\QuernHaven.exe</Command><WorkingDirectory>C:\\Users\\A&amp;B\\AppData\\Local"
                  "\\QuernHaven</WorkingDirectory></Exec></Actions></Task>");

    // An app task differs from the host's in having no RestartOnFailure, and its last argument
    // picks the run level: true gives HighestAvailable. Forward slashes stay as passed.
    std::string app =
        task_xml_app(kSid, "C:/s/apps/x/1/Quill/QuillBackend.exe", "C:/s/apps/x/1/Quill", true);
    EXPECT_EQ(app, kHead +
                       "User\"><UserId>S-1-5-21-0-0-0-1000</UserId><LogonType>InteractiveToken"
                       "</LogonType><RunLevel>HighestAvailable</RunLevel></Principal>"
                       "</Principals>" +
                       kBattery +
                       "<AllowStartOnDemand>true</AllowStartOnDemand><ExecutionTimeLimit>PT0S"
                       "</ExecutionTimeLimit><Enabled>true</Enabled></Settings><Actions "
                       "Context=\"User\"><Exec><Command>C:/s/apps/x/1/Quill/QuillBackend.exe"
                       "</Command><WorkingDirectory>C:/s/apps/x/1/Quill</WorkingDirectory></Exec>"
                       "</Actions></Task>");
    EXPECT_NE(task_xml_app(kSid, "p", "w", false).find("<RunLevel>LeastPrivilege</RunLevel>"),
              std::string::npos);

    // The definition up to the end of the state folder, where the optional --directory follows.
    std::string runner_tail =
        "<AllowHardTerminate>true</AllowHardTerminate><StartWhenAvailable>"
        "true</StartWhenAvailable><ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"
        "<Enabled>true</Enabled><RestartOnFailure><Interval>PT1M</Interval>"
        "<Count>3</Count></RestartOnFailure></Settings><Actions "
        "Context=\"Author\"><Exec><Command>C:/s/commands/c/runner.exe"
        "</Command><Arguments>--run-command org.quernhaven.command.c "
        "--state &quot;C:\\s&quot;";
    std::string principal_user = "Author\"><UserId>S-1-5-21-0-0-0-1000</UserId><LogonType>"
                                 "InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel>"
                                 "</Principal></Principals>";
    EXPECT_EQ(task_xml_runner(kSid, "C:/s/commands/c/runner.exe", "org.quernhaven.command.c",
                              "C:\\s", "C:\\P x", "C:\\Users\\a"),
              kHead + principal_user + kBattery + runner_tail +
                  " --directory &quot;C:\\P x&quot;</Arguments><WorkingDirectory>"
                  "C:\\Users\\a</WorkingDirectory></Exec></Actions></Task>");
    // An empty directory does two things: it drops the --directory argument, so the arguments end
    // right after the state folder, and it raises the run level to HighestAvailable.
    std::string admin = task_xml_runner(kSid, "C:/s/commands/c/runner.exe",
                                        "org.quernhaven.command.c", "C:\\s", "", "C:\\Users\\a");
    EXPECT_NE(admin.find("<RunLevel>HighestAvailable</RunLevel>"), std::string::npos);
    EXPECT_NE(admin.find("&quot;C:\\s&quot;</Arguments>"), std::string::npos);
}

// A folder value reaches the runner through the system's splitter: a trailing backslash or an
// inner quote would otherwise eat the closing quote and merge the arguments after it.
TEST(TaskXml, RunnerFolderValuesAreQuotedForTheSplitter) {
    struct Case {
        const char* folder;
        const char* quoted;
    } cases[] = {
        {"C:\\s", "\"C:\\s\""},
        {"D:\\", "\"D:\\\\\""},
        {"C:\\a\\\\", "\"C:\\a\\\\\\\\\""},
        {"C:\\a\\\"b", "\"C:\\a\\\\\\\"b\""},
        {"C:\\a b\\c", "\"C:\\a b\\c\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(task_argument_quote(c.folder), c.quoted);
        std::string xml =
            task_xml_runner(kSid, "r", "org.quernhaven.command.c", c.folder, c.folder, "w");
        std::string arguments;
        // The reader turns &quot; back into a quote, so the comparison below is on the text the
        // runner's command line really holds.
        ASSERT_TRUE(task_xml_element_text(xml, "Arguments", arguments));
        EXPECT_EQ(arguments, std::string("--run-command org.quernhaven.command.c --state ") +
                                 c.quoted + " --directory " + c.quoted);
    }
}

TEST(TaskXml, EveryBuilderIsWellFormedWithHostileTexts) {
    // Holds each markup character, both kinds of quote and "]]>", which plain element text must
    // not contain.
    const std::string nasty = "a&b<c>\"d\"'e]]>";
    const std::string texts[] = {
        task_xml_host(nasty, nasty),
        task_xml_app(nasty, nasty, nasty, false),
        task_xml_runner(nasty, nasty, nasty, nasty, nasty, nasty),
        task_xml_runner(nasty, nasty, nasty, nasty, "", nasty),
    };
    for (const std::string& text : texts) {
        std::string error;
        EXPECT_TRUE(task_xml_well_formed(text, error)) << error << "\n" << text;
        std::string command;
        ASSERT_TRUE(task_xml_element_text(text, "Command", command));
        // Only the start is compared, because the host builder adds the program name after the
        // folder.
        EXPECT_EQ(command.substr(0, nasty.size()), nasty);
    }
}

TEST(TaskXml, StrictCheckRefusesWhatAParserRefuses) {
    // Some refusals are easy to miss. &nbsp; isn't defined in plain XML, &#0; and the surrogate
    // &#xD800; are no legal characters even as references, and "--" can't stand inside a comment.
    // A DOCTYPE is legal XML, but this check refuses it as well.
    struct Case {
        const char* xml;
        bool ok;
    } cases[] = {
        {"<a/>", true},
        {"<?xml version=\"1.0\"?>\n<a x='1' y=\"&amp;\"><!-- c --><b>&#x41;&#66;</b></a>\n", true},
        {"<a><![CDATA[ & < ]]></a>", true},
        {"<a>&</a>", false},
        {"<a>& b</a>", false},
        {"<a>&nbsp;</a>", false},
        {"<a>&#0;</a>", false},
        {"<a>&#xD800;</a>", false},
        {"<a><b></a></b>", false},
        {"<a>", false},
        {"<a></a><b/>", false},
        {"<a x=1/>", false},
        {"<a x=\"1\" x=\"2\"/>", false},
        {"<a x=\"<\"/>", false},
        {"<a x=\"1\"y=\"2\"/>", false},
        {"<a>]]></a>", false},
        {"<!DOCTYPE a><a/>", false},
        {"<a><!-- x -- y --></a>", false},
        {"", false},
        {"text<a/>", false},
        {"<a>\x01</a>", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(task_xml_well_formed(c.xml, error), c.ok) << c.xml << " " << error;
        if (!c.ok) {
            // A refusal also has to give its reason.
            EXPECT_FALSE(error.empty()) << c.xml;
        }
    }
}

TEST(TaskXml, ReadsElementTexts) {
    std::string xml = "<Task><Settings><Enabled>false</Enabled><EnabledX>1</EnabledX></Settings>"
                      "<Actions><Exec><Command>C:\\a&amp;b\\x.exe</Command><Arguments/>"
                      "</Exec></Actions></Task>";
    // The start value makes it visible whether a call wrote to out.
    std::string out = "unchanged";
    EXPECT_TRUE(task_xml_element_text(xml, "Command", out));
    EXPECT_EQ(out, "C:\\a&b\\x.exe");
    EXPECT_TRUE(task_xml_element_text(xml, "Enabled", out));
    EXPECT_EQ(out, "false");
    // An element that is present but empty succeeds and clears out. A missing one, as
    // WorkingDirectory below, fails and leaves out alone, so callers can tell the two apart.
    EXPECT_TRUE(task_xml_element_text(xml, "Arguments", out));
    EXPECT_EQ(out, "");
    out = "unchanged";
    EXPECT_FALSE(task_xml_element_text(xml, "WorkingDirectory", out));
    EXPECT_EQ(out, "unchanged");
}
