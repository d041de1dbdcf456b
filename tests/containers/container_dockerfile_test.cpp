// Dockerfile analysis, support lines, migration and the base image, as tables of Dockerfiles.
#include "containers/container_build_jobs.h"
#include "containers/container_dockerfile.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// Feeds Dockerfile texts held in memory to the support, base image and migration functions and
// compares the whole returned text byte for byte. Each result goes straight into a holder that
// frees it with std::free, so a failed assertion that leaves the test early still releases it. The
// holder turns a null result into "<null>", which keeps a null apart from an empty text in the
// comparisons. Migration also needs a provider, so a map takes the place of the disk and shows
// whether the changed Dockerfile was written back, and where.
struct Text {
    char* text;
    explicit Text(char* t) : text(t) {}
    ~Text() { std::free(text); }
    std::string str() const { return text ? text : "<null>"; }
};

// Both lines end in a line feed, because the tables glue them together and compare the result
// exactly. An expected text built from them must have the copy before the entry point.
const std::string kCopy = "COPY --from=quernhaven/support /quernhaven-rootfs/ /\n";
const std::string kEntry = "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";
// Heading of the refusal text. The lines still missing follow it directly, so a table row spells
// its message as this heading plus those lines.
const std::string kInstructions =
    "To start Quern Haven's support, add this to the end of the Dockerfile:\n";

// An empty message means success is expected, and then the result must be the input followed by
// added. With both left empty the input must come back unchanged, which is different from null.
struct EnsureCase {
    const char* name;
    std::string dockerfile;
    bool force;
    std::string added;   // appended lines when the result is a text
    std::string message; // the error when the result is null
};

TEST(DockerfileSupport, EnsureTable) {
    // The user in force at the end of the final stage decides whether USER root comes before the
    // entry point: "USER app" needs it, while "USER 0", "USER root:staff" and "USER $APP_USER" get
    // the entry point alone. If the init entry point is already there but the user is app, nothing
    // is appended; the result is null and the message lists just the missing USER root.
    const EnsureCase cases[] = {
        {"ordinary user, no entry point", "FROM debian\n" + kCopy + "USER app\n", false,
         "USER root\n" + kEntry, ""},
        {"own init entry point", "FROM debian\n" + kCopy + "USER app\n" + kEntry, false, "",
         kInstructions + "USER root\n"},
        {"USER 0", "FROM debian\n" + kCopy + "USER 0\n", false, kEntry, ""},
        {"USER root:x", "FROM debian\n" + kCopy + "USER root:staff\n", false, kEntry, ""},
        {"USER $VAR", "FROM debian\n" + kCopy + "USER $APP_USER\n", false, kEntry, ""},
        {"final stage inherits a named stage",
         "FROM debian AS base\n" + kCopy +
             "USER app\nFROM alpine AS other\nFROM --platform=x base\n",
         false, "USER root\n" + kEntry, ""},
        {"an unrelated final stage starts empty", "FROM debian AS base\n" + kCopy + "FROM alpine\n",
         false, "", ""},
        {"here-document hides its lines",
         "FROM debian\nRUN cat <<EOF > /x\n" + kCopy + kEntry + "EOF\n", false, "", ""},
        {"here-document ends at its terminator",
         "FROM debian\nRUN <<-'A' <<B\nENTRYPOINT [\"/bin/sh\"]\nA\nB\n" + kCopy, false, kEntry,
         ""},
        {"three less-than signs open nothing", "FROM debian\nRUN echo <<<EOF\n" + kCopy, false,
         kEntry, ""},
        {"no support copy", "FROM debian\nUSER app\n", false, "", ""},
        {"another entry point", "FROM debian\n" + kCopy + "USER app\nENTRYPOINT [\"/bin/sh\"]\n",
         false, "", ""},
        {"continued COPY with support tag",
         "FROM debian\ncopy \\\n  --from=quernhaven/support:1 /a /\n", false, kEntry, ""},
        {"forced instructions", "FROM debian\n" + kCopy, true, "", kInstructions + kEntry},
        {"comments and blank lines", "# USER app\n\nFROM debian\n" + kCopy, false, kEntry, ""},
        {"empty", "", false, "", ""},
    };
    for (const EnsureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer error;
        Text out(dockerfile_ensure_support(c.dockerfile.c_str(), c.force, &error));
        if (c.message.empty()) {
            // The assertion prints the function's own error text when a row unexpectedly returns
            // null, and it ends the test there, so later rows don't run.
            ASSERT_NE(out.text, nullptr) << error.c_str();
            EXPECT_EQ(out.str(), c.dockerfile + c.added);
        } else {
            EXPECT_EQ(out.text, nullptr);
            EXPECT_EQ(std::string(error.c_str()), c.message);
        }
    }
}

// "USER app" without a final line feed would run into the added line as "USER appUSER root", so a
// line feed has to go in between. When nothing is added, "FROM debian" must come back without one,
// or an unchanged file would look changed.
TEST(DockerfileSupport, LineFeedBeforeAddedLinesOnly) {
    ByteBuffer error;
    Text added(
        dockerfile_ensure_support(("FROM debian\n" + kCopy + "USER app").c_str(), false, &error));
    EXPECT_EQ(added.str(), "FROM debian\n" + kCopy + "USER app\nUSER root\n" + kEntry);
    Text unchanged(dockerfile_ensure_support("FROM debian", false, &error));
    EXPECT_EQ(unchanged.str(), "FROM debian");
}

// The first FROM decides. With "FROM --platform=x" followed by "FROM alpine" the answer is empty
// and the search doesn't move on to alpine. Options, leading blanks, tabs and lower case are
// accepted, but FROMX is a different word.
TEST(DockerfileSupport, BaseImageTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"FROM debian:trixie\nFROM alpine\n", "debian:trixie"},
        {"# x\r\n  from --platform=linux/amd64 ubuntu:24.04 AS b\n", "ubuntu:24.04"},
        {"FROM\tx\n", "x"},
        {"FROM --platform=x\nFROM alpine\n", ""},
        {"FROMX alpine\n", ""},
        {"RUN true\n", ""},
    };
    for (const auto& [text, image] : cases) {
        Text out(dockerfile_base_image(text));
        // An empty expected image demands an empty string, since a null result would read "<null>"
        // and fail here.
        EXPECT_EQ(out.str(), image) << text;
    }
}

// A provider whose files are a map, so a migration can show what it wrote.
struct Files {
    std::map<std::string, std::string> written;
    bool fail = false;
};

// Stores the bytes by their given length, so no terminator is needed, and a second write to the
// same path replaces the first. With fail set it returns before touching the map.
bool files_write(void* context, const char* path, const uint8_t* data, uint64_t length) {
    Files* files = static_cast<Files*>(context);
    if (files->fail) return false;
    files->written[path].assign(reinterpret_cast<const char*>(data), length);
    return true;
}

char* files_join(void*, const char* folder, const char* name) {
    // The joined std::string is a temporary that dies with this statement, so the caller gets a
    // heap copy.
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

// written is separate from result because a registered context can yield a migrated text while its
// file stays as it was.
struct MigrateCase {
    const char* name;
    std::string dockerfile;
    bool custom;
    std::string result; // "" = null
    bool written;
};

TEST(DockerfileMigration, Table) {
    const std::string old_copy =
        "COPY --chmod=0755 .quernhaven/bootstrap/ /tmp/quernhaven-bootstrap/";
    const std::string old_run =
        "RUN /tmp/quernhaven-bootstrap/install.sh && rm -rf /tmp/quernhaven-bootstrap";
    // Blanks and a carriage return around the old bootstrap lines must not stop them from being
    // recognised. In the base image row only the image word changes: --platform=x and "AS b"
    // survive, and tag 12 becomes debian:bookworm. Without a tag, "quernhaven/container-base:"
    // stays as it is and gets no support lines.
    const MigrateCase cases[] = {
        {"old bootstrap lines", "FROM debian\n  " + old_copy + " \r\n\t" + old_run + "\n", false,
         "FROM debian\n" + kCopy + kEntry, true},
        {"old base image", "FROM --platform=x quernhaven/container-base:12 AS b\n", false,
         "FROM --platform=x debian:bookworm AS b\n" + kCopy + kEntry, true},
        {"base name alone is no old base", "FROM quernhaven/container-base:\n", false,
         "FROM quernhaven/container-base:\n", false},
        {"nothing to change", "FROM debian\n" + kCopy + kEntry, false,
         "FROM debian\n" + kCopy + kEntry, false},
        {"registered context: migrated but not written",
         "FROM quernhaven/container-base:12\n" + kEntry, true,
         "FROM debian:bookworm\n" + kCopy + kEntry, false},
        {"registered context: instructions instead of lines", "FROM debian\n" + kCopy, true, "",
         false},
    };
    for (const MigrateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        RuntimeProvider provider;
        // Zeroing comes before the assignments, so every slot the test doesn't fill is null.
        std::memset(&provider, 0, sizeof provider);
        provider.context = &files;
        provider.provider_write_file = files_write;
        provider.provider_path_join = files_join;
        BuildDescription build;
        std::memset(&build, 0, sizeof build);
        char folder[] = "/ctx";
        // files_join turns this folder and the file name into "/ctx/Dockerfile", the key looked up
        // below.
        build.build_context_folder = folder;
        build.custom_build_context = c.custom;
        ByteBuffer message;
        Text out(dockerfile_migrate_for_build(provider, build, c.dockerfile.c_str(), &message));
        if (c.result.empty()) {
            EXPECT_EQ(out.text, nullptr);
            // This text fits the one null row, where the copy is present and the entry point is
            // missing.
            EXPECT_EQ(std::string(message.c_str()), kInstructions + kEntry);
        } else {
            EXPECT_EQ(out.str(), c.result) << message.c_str();
        }
        // Counting the files also catches a write to some other path, which the lookup below would
        // miss.
        EXPECT_EQ(files.written.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(files.written["/ctx/Dockerfile"], c.result);
        }
    }
}

// The input lacks the entry point, so migration has a changed text to store, and the zeroed build
// description leaves custom_build_context false, so the write is attempted. When it fails, the
// result must be null even though the new text was ready; otherwise the build would go on with a
// text that differs from the file.
TEST(DockerfileMigration, FailedWriteBackFailsTheBuild) {
    Files files;
    files.fail = true;
    RuntimeProvider provider;
    std::memset(&provider, 0, sizeof provider);
    provider.context = &files;
    provider.provider_write_file = files_write;
    provider.provider_path_join = files_join;
    BuildDescription build;
    std::memset(&build, 0, sizeof build);
    char folder[] = "/ctx";
    build.build_context_folder = folder;
    ByteBuffer message;
    Text out(dockerfile_migrate_for_build(provider, build, ("FROM a\n" + kCopy).c_str(), &message));
    EXPECT_EQ(out.text, nullptr);
    EXPECT_STREQ(message.c_str(),
                 "Could not update the Dockerfile to use the Quern Haven support image.");
}

} // namespace
