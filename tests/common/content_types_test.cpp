// Content types of files and queries, and the opener records with their URLs, over a real
// registry model and real files.
#include "common/content_types.h"
#include "common/file_openers.h"
#include "common/registry_frontend.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Returns the types in the order the set holds them, and the tests compare that order too. The
// check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<std::string> types_of(const RegistryModel& model, const std::string& path) {
    ContentTypeSet set;
    EXPECT_TRUE(opener_types_for_file(model, path, set));
    return set.identifiers;
}

class ContentTypeFiles : public ::testing::Test {
  protected:
    std::string file(const std::string& name, const std::string& bytes) {
        // Paths are joined with "/" on both platforms, as the hosts build them.
        std::string path = temp.file(name);
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a test asks for its types.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    TempFolder temp;
    // Refers into temp, which therefore has to be declared, and so constructed, first.
    const fs::path& folder = temp.path;
    // Stays empty in the tests of this fixture, so their results come from the built-in types
    // alone.
    RegistryModel model;
};

} // namespace

TEST(ContentTypes, NormalisationAndTheBuiltInTable) {
    std::string out;
    // A valid identifier is lowercased and needs a dot; a space makes it invalid. The longest
    // accepted one has 159 characters: 158 letters and the dot pass, one letter more is refused.
    EXPECT_TRUE(opener_normalize_content_type("Public.PNG", out));
    EXPECT_EQ(out, "public.png");
    EXPECT_FALSE(opener_normalize_content_type("png", out));
    EXPECT_FALSE(opener_normalize_content_type("a b.c", out));
    EXPECT_TRUE(opener_normalize_content_type(std::string(158, 'a') + ".", out));
    EXPECT_FALSE(opener_normalize_content_type(std::string(159, 'a') + ".", out));
    // Pins positions in the table as well as contents, so inserting or reordering entries before
    // these breaks the test.
    EXPECT_EQ(content_type_builtins()[0].identifier, std::string("public.data"));
    EXPECT_EQ(content_type_builtins()[16].identifier, std::string("public.zip-archive"));
    ASSERT_NE(content_type_builtin_find("public.xml"), nullptr);
    EXPECT_EQ(content_type_builtin_find("public.xml")->mime_types[1], std::string("text/xml"));
}

TEST_F(ContentTypeFiles, TypesFromExtensionNameAndBytes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(types_of(model, file("notes.MD", "plain words\n")),
              (V{"public.markdown", "public.text", "public.data"}));
    // The name itself must supply public.plain-text here, since text content alone gives just
    // public.text, as the next case shows.
    EXPECT_EQ(types_of(model, file(".env", "A=1\n")),
              (V{"public.plain-text", "public.text", "public.data"}));
    // Every leading dot belongs to the name, so "..json" has no extension; a later dot does.
    EXPECT_EQ(types_of(model, file("..json", "{}\n")), (V{"public.text", "public.data"}));
    EXPECT_EQ(types_of(model, file("..a.json", "{}\n")),
              (V{"public.json", "public.text", "public.data"}));
    // The explicit length of 10 keeps the two NUL bytes in the string. With no extension in the
    // name, the signature decides the type.
    EXPECT_EQ(types_of(model, file("picture", std::string("\x89PNG\r\n\x1a\n\0\0", 10))),
              (V{"public.png", "public.image", "public.data"}));
    // A NUL byte among the letters rules out text, leaving the general type.
    EXPECT_EQ(types_of(model, file("blob", std::string("ab\0cd", 5))), (V{"public.data"}));
    // The interpreter is taken from after env, and neither its capital letter nor the trailing 3
    // prevents the match.
    EXPECT_EQ(types_of(model, file("run", "#!/usr/bin/env Python3\n")),
              (V{"public.python-script", "public.text", "public.data"}));
    EXPECT_EQ(types_of(model, file("empty", "")), (V{"public.text", "public.data"}));
    // A file that does not exist is no failure: its types follow from the name.
    EXPECT_EQ(types_of(model, (folder / "missing.json").generic_string()),
              (V{"public.json", "public.text", "public.data"}));
}

// Paths are UTF-8 on both platforms; Windows opens them through their UTF-16 form.
TEST_F(ContentTypeFiles, AFileWithANonAsciiNameIsSniffed) {
    const char8_t name[] = u8"bild-\u00e9\u4e2d";
    fs::path path = folder / fs::path(std::u8string(name));
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0", 10);
    // A u8string does not convert to std::string, so the UTF-8 bytes are copied over one by one.
    std::u8string utf8 = path.generic_u8string();
    EXPECT_EQ(types_of(model, std::string(utf8.begin(), utf8.end())),
              (std::vector<std::string>{"public.png", "public.image", "public.data"}));
}

#ifdef _WIN32
TEST_F(ContentTypeFiles, APipeIsNotReadFrom) {
    HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\qh-types-test", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Nobody writes into the pipe: reading from it would wait here forever.
    EXPECT_EQ(types_of(model, "\\\\.\\pipe\\qh-types-test"),
              (std::vector<std::string>{"public.data"}));
    CloseHandle(pipe);
}
#else
TEST_F(ContentTypeFiles, AFifoIsNotOpenedForReading) {
    std::string fifo = (folder / "pipe.txt").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open would wait here for a writer forever.
    EXPECT_EQ(types_of(model, fifo),
              (std::vector<std::string>{"public.text", "public.data", "public.plain-text"}));
}
#endif

TEST(ContentTypes, QueriesAndRegisteredConformance) {
    RegistryModel model;
    StringList conforms{"org.example.base"}, none, extensions{"Note"};
    ASSERT_TRUE(registry_content_type_upsert(model, "b", "org.example.note", "Note", &conforms,
                                             &extensions, &none));
    StringList base_conforms{"public.text", "org.example.note"}; // a cycle ends
    ASSERT_TRUE(registry_content_type_upsert(model, "b", "org.example.base", "Base", &base_conforms,
                                             &none, &none));
    ContentTypeSet set;
    std::string error;
    ASSERT_TRUE(opener_types_for_query(model, "", "Org.Example.NOTE", set, error)) << error;
    // From note the walk reaches base, then public.text and public.data. The way from base back to
    // note adds nothing, because note is already held.
    EXPECT_EQ(set.identifiers, (std::vector<std::string>{"org.example.note", "org.example.base",
                                                         "public.text", "public.data"}));
    EXPECT_TRUE(opener_type_has_extension(model, "org.example.note", "NOTE"));
    // An extension belongs to the type that registered it. Base does not gain it from note,
    // although the two conform to each other.
    EXPECT_FALSE(opener_type_has_extension(model, "org.example.base", "note"));

    ContentTypeSet png;
    // A given type wins over the path: "/x.txt" adds no text types to the result.
    ASSERT_TRUE(opener_types_for_query(model, "/x.txt", "Public.PNG", png, error));
    EXPECT_EQ(png.identifiers,
              (std::vector<std::string>{"public.png", "public.image", "public.data"}));
    ContentTypeSet bad;
    EXPECT_FALSE(opener_types_for_query(model, "", "png", bad, error));
    EXPECT_EQ(error, "Invalid content type.");
    EXPECT_FALSE(opener_types_for_query(model, "", "", bad, error));
    EXPECT_EQ(error, "Missing file opener query.");
}

TEST(ContentTypes, ASetHoldsAtMost32Types) {
    ContentTypeSet set;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(opener_type_set_add(set, "t" + std::to_string(i) + ".x"));
    // False means that a new type found no room. A duplicate, recognised after lowercasing, and an
    // invalid identifier take no place, so both succeed even with the set full.
    EXPECT_TRUE(opener_type_set_add(set, "T0.X")) << "already held";
    EXPECT_TRUE(opener_type_set_add(set, "not-an-identifier")) << "skipped";
    EXPECT_FALSE(opener_type_set_add(set, "t32.x"));
}

TEST(FileOpeners, UrlsFollowTheJoinRules) {
    std::string url;
    // An empty template falls back to a file query. The path is percent-encoded including its
    // slashes, so it stays a single parameter value.
    ASSERT_TRUE(opener_url_build("http://127.0.0.1:8080/", "", "/home/u/a b.txt", url));
    EXPECT_EQ(url, "http://127.0.0.1:8080/?file=%2Fhome%2Fu%2Fa%20b.txt");
    // The slash ending the base and the one starting the template become one. Each {file} is
    // replaced, and "~" stays unencoded.
    ASSERT_TRUE(opener_url_build("http://h/app/", "/edit?f={file}&again={file}", "x~y", url));
    EXPECT_EQ(url, "http://h/app/edit?f=x~y&again=x~y");
    // A missing slash is inserted between the two parts. Without {file} in the template, the path
    // does not appear in the URL.
    ASSERT_TRUE(opener_url_build("/run/a.sock", "view", "p", url));
    EXPECT_EQ(url, "/run/a.sock/view");
    // With an empty base the query is kept as it is, with no slash put before it.
    ASSERT_TRUE(opener_url_build("", "?file={file}", "p", url));
    EXPECT_EQ(url, "?file=p");
}

TEST(FileOpeners, RecordsForMatchingOpenersWithRegisteredFrontends) {
    RegistryModel model;
    ASSERT_TRUE(registry_frontend_upsert(model, "b:tcp", "b", "Web", 1, 1, 0, "127.0.0.1", 8080,
                                         "/", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "b:sock", "b", "Sock", 2, 1, 0, "", 0, "/",
                                         "/run/s.sock", "", false));
    // Set directly on the stored frontends after registration. The tcp value leaves the record's
    // socket path empty and its URL on host and port; the plain path replaces "/run/s.sock" in
    // both fields of the other record.
    registry_frontend_find(&model, "b:tcp")->external_socket_path = "tcp://127.0.0.1:8080";
    registry_frontend_find(&model, "b:sock")->external_socket_path = "/outside/s.sock";
    // Two of these four openers can match a query for public.plain-text, whose types include
    // public.text and public.data. The png opener has a type outside that set, and "b:gone" names
    // a frontend that was not registered.
    ASSERT_TRUE(registry_opener_upsert(model, "public.text", "b:tcp", "", 0, 0));
    ASSERT_TRUE(registry_opener_upsert(model, "public.png", "b:tcp", "", 0, 1));
    ASSERT_TRUE(registry_opener_upsert(model, "public.data", "b:sock", "/open/{file}", 5, 2));
    ASSERT_TRUE(registry_opener_upsert(model, "public.text", "b:gone", "", 0, 3));
    ContentTypeSet set;
    std::string error;
    ASSERT_TRUE(opener_types_for_query(model, "", "public.plain-text", set, error));
    std::vector<ApiFileOpenerRecord> records;
    ASSERT_TRUE(opener_query_records(model, set, "/d/f", records, error));
    ASSERT_EQ(records.size(), 2u);
    // The record carries the type the opener was registered for, not the public.plain-text that
    // was asked for.
    EXPECT_EQ(records[0].content_type, "public.text");
    EXPECT_EQ(records[0].service_id, "b");
    EXPECT_EQ(records[0].display_name, "Web");
    EXPECT_EQ(records[0].socket_path, "");
    EXPECT_EQ(records[0].url, "http://127.0.0.1:8080/?file=%2Fd%2Ff");
    EXPECT_EQ(records[0].capabilities, 3u);
    EXPECT_EQ(records[1].socket_path, "/outside/s.sock");
    // The opener's own template is joined to the external socket path, with the file path encoded
    // as in web URLs.
    EXPECT_EQ(records[1].url, "/outside/s.sock/open/%2Fd%2Ff");
    EXPECT_EQ(records[1].capabilities, 2u);
}
