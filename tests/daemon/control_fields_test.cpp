// The control request's fields (query first, then body; trimmed and cut to their buffers),
// the control answer's layout, and the uninstall's remove-user-state decision.
#include "common/registry_frontend.h"
#include "daemon/control_answer.h"
#include "daemon/control_request.h"
#include "daemon/product_update.h"

#include <gtest/gtest.h>

namespace {

// Checks three pure pieces of the control route without a running daemon: decoding a request's
// form fields, encoding the answer's bytes, and judging whether a registry holds nothing but the
// product. The first and last tests walk a table of cases and start each case from a fresh object,
// so one row cannot leak into the next. The answer test compares raw offsets, which pins the byte
// layout that clients decode.
TEST(ControlFields, QueryFirstThenBodyTrimmedAndCut) {
    struct Case {
        const char* query;
        const char* body;
        ControlFields expected;
    };
    // The value has 40 characters and the expected row keeps 31, so an overlong value is shortened
    // rather than refused.
    std::string long_operation = "operation=" + std::string(40, 'x');
    // In the second row "+%20b%20+" decodes to two spaces, b and two spaces, and trims to "b"; the
    // encoded tab before restart goes as well. The password is the exception: "+p+" stays " p ",
    // since spaces may belong to it. In the third row a null query leaves everything to the body,
    // and "%26" becomes "&" after the pairs are split.
    const Case cases[] = {
        {"serviceID=a&operation=stop",
         "serviceID=b&scope=system",
         {"a", "stop", "system", "", "", "", ""}},
        {"",
         "serviceID=+%20b%20+&operation=%09restart&sudoPassword=+p+",
         {"b", "restart", "", " p ", "", "", ""}},
        {nullptr,
         "installerScriptPath=/tmp/a%26b.sh&installerArchivePath=x&bundledStageRoot=~/s",
         {"", "", "", "", "~/s", "/tmp/a&b.sh", "x"}},
        {long_operation.c_str(), "", {"", std::string(31, 'x'), "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        ControlFields f;
        control_fields_read(c.query, c.body, f);
        SCOPED_TRACE(c.body);
        EXPECT_EQ(f.service_id, c.expected.service_id);
        EXPECT_EQ(f.operation, c.expected.operation);
        EXPECT_EQ(f.scope, c.expected.scope);
        EXPECT_EQ(f.sudo_password, c.expected.sudo_password);
        EXPECT_EQ(f.stage_root, c.expected.stage_root);
        EXPECT_EQ(f.installer_script, c.expected.installer_script);
        EXPECT_EQ(f.installer_archive, c.expected.installer_archive);
    }
}

TEST(ControlAnswer, FlagsAndThreeReferences) {
    ControlResult result;
    result.ok = true;
    result.update_available = true;
    result.message = "hello";
    result.latest_version = "2.0";
    ByteBuffer out;
    ASSERT_TRUE(control_answer_encode(result, out));
    // The fixed head is 4 bytes of flags and three references of 8 bytes each, 4 + 24 = 28,
    // followed by the 5 bytes of "hello" and the 3 of "2.0".
    ASSERT_EQ(out.length, 28u + 5 + 3);
    // Bit 0 is ok and bit 2 is the available update, so 1 + 4 = 5.
    EXPECT_EQ(bytebuf_load_u32(out.data), 0x5u);
    EXPECT_EQ(bytebuf_load_u32(out.data + 4), 28u);
    EXPECT_EQ(bytebuf_load_u32(out.data + 8), 5u);
    // The installed version was never set, so its reference has length 0 and adds no bytes to the
    // text.
    EXPECT_EQ(bytebuf_load_u32(out.data + 16), 0u);
    // The latest version starts right behind the message, at 28 + 5 = 33.
    EXPECT_EQ(bytebuf_load_u32(out.data + 20), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data) + 28, 8), "hello2.0");
}

TEST(ProductUninstall, UserStateGoesOnlyWithNothingButTheProduct) {
    struct Case {
        const char* what;
        void (*fill)(RegistryModel&);
        bool only_product;
    };
    // Rows tied to the product's own id do not all count as the product: its frontend, log and
    // opener keep the result true, but a content type makes it false even with the product as its
    // backend. A log path alone is enough when it names another backend.
    const Case cases[] = {
        {"empty", [](RegistryModel&) {}, true},
        {"the product with its frontend, log and opener",
         [](RegistryModel& m) {
             registry_backend_upsert(m, "org.quernhaven.QuernHaven", "", "", "", false);
             registry_frontend_upsert(m, "qh:main", "org.quernhaven.QuernHaven", "", 2, 1, 0, "", 0,
                                      "/", "/run/qh", "", false);
             registry_log_path_set(m, "/tmp/qh.log", "org.quernhaven.QuernHaven");
             registry_opener_upsert(m, "public.text", "qh:main", "?f={file}", 0, 3);
         },
         true},
        {"another backend",
         [](RegistryModel& m) { registry_backend_upsert(m, "org.example.A", "", "", "", false); },
         false},
        {"a log of another backend",
         [](RegistryModel& m) { registry_log_path_set(m, "/tmp/a.log", "org.example.A"); }, false},
        {"a content type",
         [](RegistryModel& m) {
             registry_content_type_upsert(m, "org.quernhaven.QuernHaven", "public.x", "X", nullptr,
                                          nullptr, nullptr);
         },
         false},
    };
    for (const Case& c : cases) {
        RegistryModel model;
        c.fill(model);
        EXPECT_EQ(product_registry_holds_only_product(model), c.only_product) << c.what;
    }
}

} // namespace
