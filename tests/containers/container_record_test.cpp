// Records: a new record, the one form of identifiers, finding, and the registry-backed list
// and remove against a real registry file.
#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_registry_records.h"
#include "tests/common/temp_folder.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Both constants spell the same identifier, once in lower case and once in capitals. An exact
// string comparison therefore shows which form a function returned or stored.
const char* const kId = "0123abcd-4567-89ef-0123-456789abcdef";
const char* const kUpper = "0123ABCD-4567-89EF-0123-456789ABCDEF";
const char* const kProviders[] = {"docker"};

// State behind the host and provider callbacks. The defaults let each step succeed; a test
// switches one off to make that step fail.
struct Fake {
    bool open_ok = true;
    bool identifier_ok = true;
    // Written in capitals on purpose for the new-record test: it must come back as
    // 0a1b2c3d-0000-4000-8000-00000000000f.
    const char* identifier = "0A1B2C3D-0000-4000-8000-00000000000F";
    std::vector<std::string> list_ids; // what slot 6 hands over
    std::string opened_with;
    bool closed = false;
};

// The cast is unchecked, so the context of the host and of the provider must point to a Fake.
Fake* fake(void* context) {
    return static_cast<Fake*>(context);
}

// Leaves out untouched when it fails. The text is copied as it is, with no check of its form, so a
// test can hand over something that is not an identifier.
bool new_identifier(void* context, char out[container_id_size]) {
    if (!fake(context)->identifier_ok) return false;
    std::snprintf(out, container_id_size, "%s", fake(context)->identifier);
    return true;
}

// Notes the provider id with the container id joined to it before it decides whether to fail. A
// null container id adds nothing, so plain "docker" in opened_with means the provider was opened
// without a container. The context passed on here is what lets new_identifier reach the same Fake.
bool fake_open(void* context, const char* provider_id, const char* id, int progress,
               RuntimeProvider* out) {
    fake(context)->opened_with = std::string(provider_id) + (id ? id : "");
    if (!fake(context)->open_ok) return false;
    out->context = context;
    out->provider_new_identifier = new_identifier;
    return true;
}

void fake_close(void* context, RuntimeProvider* provider) {
    fake(context)->closed = true;
}

// The prefix has 21 characters and a dashed identifier 36, so the 57 characters and their end mark
// fit in the 80 bytes.
void runtime_name(void* context, const char* id, char out[80]) {
    std::snprintf(out, 80, "quernhaven-container-%s", id);
}

// A fixed time lets the creation time of a new record be compared exactly.
uint64_t wall_ms(void* context) {
    return 1700000000123ull;
}

// Hands a newly allocated array to the caller, with the ids spelled just as list_ids has them.
// calloc leaves the fields that are not set here null or zero, and the extra element keeps the
// request above zero bytes when the list is empty.
bool list(void* context, ContainerRecord** out, uint64_t* count, ByteBuffer* error) {
    const std::vector<std::string>& ids = fake(context)->list_ids;
    *out = static_cast<ContainerRecord*>(calloc(ids.size() + 1, sizeof(ContainerRecord)));
    *count = ids.size();
    // The display name carries the position in the list, so "box 1" proves that the second record
    // was picked.
    for (size_t i = 0; i < ids.size(); i++) {
        std::snprintf((*out)[i].id, container_id_size, "%s", ids[i].c_str());
        (*out)[i].display_name = container_text_dup(("box " + std::to_string(i)).c_str());
    }
    return true;
}

// The host keeps a pointer to state, which must outlive it. Clearing the structure first leaves
// each slot that is not assigned below null, so a test that needs another one, such as
// ctrhost_record_save, sets it itself.
ContainerHost host_of(Fake& state) {
    ContainerHost host;
    std::memset(&host, 0, sizeof host);
    host.context = &state;
    host.host_noun = "server";
    host.provider_ids = kProviders;
    host.provider_count = 1;
    host.ctrhost_provider_open = fake_open;
    host.ctrhost_provider_close = fake_close;
    host.ctrhost_runtime_name = runtime_name;
    host.ctrhost_time_wall_ms = wall_ms;
    host.ctrhost_records_list = list;
    return host;
}

} // namespace

// Braces are taken only as a matching pair around the dashed form; around bare digits they are
// refused. The digit count decides, not the length: the case with a double dash has 36 characters
// but only 31 digits, so it fails.
TEST(ContainerRecordIds, NormalisedToOneLowerCaseForm) {
    struct Case {
        const char* text;
        const char* want; // null: refused
    } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", kId},
        {"0123ABCD-4567-89EF-0123-456789ABCDEF", kId},
        {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", kId},
        {"0123abcd456789ef0123456789abcdef", kId},
        {"0123ABCD456789EF0123456789ABCDEF", kId},
        {"0123abcd4567-89ef-0123-456789ab-cdef", kId}, // dashes are skipped wherever they are
        {"{0123abcd456789ef0123456789abcdef}", nullptr},
        {"0123abcd-4567-89ef-0123-456789abcdef0", nullptr},
        {"0123abcd-4567-89ef-0123-456789abcdeg", nullptr},
        {"0123abcd-4567-89ef-0123-456789abcde", nullptr},
        {"0123abcd--4567-89ef-0123-456789abcde", nullptr},
        {"{0123abcd-4567-89ef-0123-456789abcdef)", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char out[container_id_size] = "unchanged";
        bool ok = container_id_normalize_text(c.text, out);
        EXPECT_EQ(ok, c.want != nullptr) << c.text;
        // The buffer is compared only after success; for refused text only the result counts.
        if (c.want) {
            EXPECT_STREQ(out, c.want) << c.text;
        }
    }
    // Null text must be refused before anything is written, since the output is null here as well.
    EXPECT_FALSE(container_id_normalize_text(nullptr, nullptr));
    // str_is_uuid is stricter than the normaliser: either case of letters passes, but the dashes
    // must stand in their usual places and nothing may follow. The bare 32 digits that normalise
    // above are therefore refused here.
    EXPECT_TRUE(str_is_uuid(kId));
    EXPECT_TRUE(str_is_uuid(kUpper));
    EXPECT_FALSE(str_is_uuid("0123abcd456789ef0123456789abcdef"));
    EXPECT_FALSE(str_is_uuid("0123abcd-4567-89ef-0123-456789abcdef "));
    EXPECT_FALSE(str_is_uuid("0123abcd-4567-89ef-0123-456789abcde"));
    EXPECT_FALSE(str_is_uuid("0123abcd-4567-89ef-0123_456789abcdef"));
    EXPECT_FALSE(str_is_uuid(nullptr));
}

TEST(ContainerRecordNew, ManagedNamedAndTimed) {
    Fake state;
    ContainerHost host = host_of(state);
    // Null and empty names both become "Container". The cast gives the list a single element type;
    // a bare nullptr beside string literals would not compile.
    for (const char* name : {static_cast<const char*>(nullptr), "", "Web"}) {
        ContainerRecord record;
        std::memset(&record, 0, sizeof record);
        ByteBuffer error;
        ASSERT_TRUE(container_record_new(host, "docker", name, 2, 4096, record, &error))
            << error.c_str();
        // The provider's capitals are lowered before the runtime name is built, so the id and the
        // name agree in their spelling.
        EXPECT_STREQ(record.id, "0a1b2c3d-0000-4000-8000-00000000000f");
        EXPECT_STREQ(record.runtime_name,
                     "quernhaven-container-0a1b2c3d-0000-4000-8000-00000000000f");
        EXPECT_STREQ(record.provider, "docker");
        EXPECT_STREQ(record.display_name, name && *name ? name : "Container");
        EXPECT_STREQ(record.build_context_path, "");
        EXPECT_EQ(record.created_at, 1700000000123ull);
        EXPECT_EQ(record.cpus, 2u);
        EXPECT_EQ(record.memory_mb, 4096u);
        // 13 is 1 + 4 + 8, so bits 0, 2 and 3 are set and bit 1 is clear.
        EXPECT_EQ(record.flags, 13u);
        EXPECT_EQ(state.opened_with, "docker"); // opened without a container
        EXPECT_TRUE(state.closed);
        // Runs after the last check, because the strings compared above belong to the record.
        container_record_clear(record);
    }
    // Round 0 cannot open the provider, round 1 gets no identifier, and round 2 gets text that
    // does not normalise. The caller sees one message for all three.
    for (int failure = 0; failure < 3; failure++) {
        Fake broken;
        broken.open_ok = failure != 0;
        broken.identifier_ok = failure != 1;
        if (failure == 2) broken.identifier = "not an identifier";
        ContainerHost host = host_of(broken);
        ContainerRecord record;
        std::memset(&record, 0, sizeof record);
        ByteBuffer error;
        EXPECT_FALSE(container_record_new(host, "docker", "Web", 0, 0, record, &error));
        EXPECT_STREQ(error.c_str(), "Could not create a container identifier.");
        // A failed call leaves the zeroed record without a provider string, so there is nothing to
        // release here.
        EXPECT_EQ(record.provider, nullptr);
    }
}

// A host that hands over an id as an old file spelled it is still found, by either spelling.
TEST(ContainerRecordFind, ComparesNormalisedIds) {
    Fake state;
    // The wanted record comes second and in capitals, so a match needs the stored id normalised as
    // well as the requested one, and the search must go past the first record.
    state.list_ids = {"11111111-2222-4333-8444-555555555555", kUpper};
    ContainerHost host = host_of(state);
    struct Case {
        bool any_form;
        const char* id;
        const char* message; // empty: found the second record
    } cases[] = {
        {false, kId, ""},
        {false, kUpper, ""},
        {true, "{0123ABCD-4567-89EF-0123-456789ABCDEF}", ""},
        {true, "0123abcd456789ef0123456789abcdef", ""},
        {false, "0123abcd456789ef0123456789abcdef", "The container identifier is invalid."},
        {false, "22222222-2222-4333-8444-555555555555", "The selected container no longer exists."},
        {true, "nonsense", "The container identifier is invalid."},
    };
    // container_find accepts the dashed form in either case but calls bare digits invalid;
    // container_find_normalized also takes braces and bare digits. Both tell a malformed id from a
    // well-formed one that no record has, through different messages.
    for (const Case& c : cases) {
        ContainerRecord record;
        std::memset(&record, 0, sizeof record);
        ByteBuffer error;
        bool found = c.any_form ? container_find_normalized(host, c.id, record, &error)
                                : container_find(host, c.id, record, &error);
        EXPECT_EQ(found, !*c.message) << c.id;
        EXPECT_STREQ(error.c_str(), c.message) << c.id;
        if (found) {
            // The list handed over capitals, yet the found record carries the lower-case form.
            EXPECT_STREQ(record.id, kId);
            EXPECT_STREQ(record.display_name, "box 1");
        }
        // Also reached when nothing was found, which is why the record is zeroed before each
        // search.
        container_record_clear(record);
    }
}

// Gives each test its own registry file. The list and remove functions take no path, so SetUp
// points the registry at the file and TearDown takes the setting back. folder must stay declared
// before path, because members are initialised in that order.
class ContainerRegistryRecords : public ::testing::Test {
  protected:
    TempFolder folder;
    std::string path = folder.file("registry.qrwa");
    void SetUp() override { registry_set_paths(path.c_str(), ""); }
    void TearDown() override { registry_set_paths("", ""); }

    // Writes the id unchanged, so a test can plant spellings that the list would normalise. Each
    // call loads the file, adds a row and closes it with saving, so rows build up over several
    // calls. A failed ASSERT ends only this helper; the test that called it goes on.
    void add(const char* id, const char* name, const char* provider, uint64_t created) {
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, path.c_str(), true, error)) << error;
        ASSERT_TRUE(
            registry_container_upsert(model, id, name, provider, "rt", "", created, 1, 256, 0xD));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    // Shows the ids as the file holds them, without normalising or filtering, which makes it the
    // check on what a removal really left behind.
    std::vector<std::string> rows() {
        RegistryModel model;
        std::string error;
        EXPECT_TRUE(registry_load(model, path.c_str(), false, error)) << error;
        std::vector<std::string> ids;
        for (const ContainerRow& row : model.containers)
            ids.push_back(row.container_id);
        return ids;
    }
    // Shows the ids as callers of the list function get them. The text is copied into strings
    // before the records are freed.
    std::vector<std::string> listed_ids(std::vector<std::string>* names = nullptr) {
        ContainerRecord* records = nullptr;
        uint64_t count = 0;
        ByteBuffer error;
        EXPECT_TRUE(container_registry_records_list(kProviders, 1, &records, &count, &error))
            << error.c_str();
        std::vector<std::string> ids;
        for (uint64_t i = 0; i < count; i++) {
            ids.push_back(records[i].id);
            if (names) names->push_back(records[i].display_name);
        }
        container_records_free(records, count);
        return ids;
    }
};

// Creation times order the result: 3 comes before the two rows with 5, and of those aaaaaaaa comes
// before dddddddd. The row with 1 is left out because its provider is not in kProviders, and the
// one with 0 because its id does not normalise. An empty stored name is listed as "Container".
TEST_F(ContainerRegistryRecords, ListNormalisesFiltersAndSortsByCreation) {
    add("AAAAAAAA-0000-4000-8000-000000000001", "First", "docker", 5);
    add("{bbbbbbbb-0000-4000-8000-000000000002}", "", "docker", 3);
    add("cccccccc-0000-4000-8000-000000000003", "Other", "wsl.container", 1);
    add("dddddddd-0000-4000-8000-000000000004", "Third", "docker", 5);
    add("not-an-id", "Broken", "docker", 0);
    // Differs from the first row only in the case of its letters. The first row wins; had this one
    // been taken, its time 0 would put it at the front under the name "Copy".
    add("aaaaaaaa-0000-4000-8000-000000000001", "Copy", "docker", 0); // same container again
    std::vector<std::string> names;
    std::vector<std::string> want = {"bbbbbbbb-0000-4000-8000-000000000002",
                                     "aaaaaaaa-0000-4000-8000-000000000001",
                                     "dddddddd-0000-4000-8000-000000000004"};
    EXPECT_EQ(listed_ids(&names), want);
    EXPECT_EQ(names, (std::vector<std::string>{"Container", "First", "Third"}));
}

// Nothing has been added, so the file does not exist yet. That counts as success with no records,
// not as an error.
TEST_F(ContainerRegistryRecords, ListOfAMissingRegistryIsEmpty) {
    EXPECT_TRUE(listed_ids().empty());
}

// A row that an older file holds in capitals or braces is really removed by the engine's
// lower-case id, together with any other spelling of the same container.
TEST_F(ContainerRegistryRecords, RemoveTakesEverySpellingOfTheId) {
    add(kUpper, "Old", "docker", 1);
    add("{0123abcd-4567-89ef-0123-456789abcdef}", "Braced", "docker", 2);
    add("11111111-2222-4333-8444-555555555555", "Kept", "docker", 3);
    ByteBuffer error;
    ASSERT_TRUE(container_registry_record_remove(kId, &error)) << error.c_str();
    // Checked in the file itself: a leftover spelling could otherwise hide behind the filtering of
    // the list.
    EXPECT_EQ(rows(), (std::vector<std::string>{"11111111-2222-4333-8444-555555555555"}));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"11111111-2222-4333-8444-555555555555"}));
    // Removing what is not registered succeeds and leaves the others.
    ASSERT_TRUE(container_registry_record_remove(kId, &error)) << error.c_str();
    EXPECT_EQ(rows().size(), 1u);
    // An id that cannot be read is an error, while a valid one without a row is not.
    EXPECT_FALSE(container_registry_record_remove("", &error));
    EXPECT_STREQ(error.c_str(), "Invalid container identifier.");
}

// The stored capitals stay as they are; both sides are compared in normalised form.
TEST_F(ContainerRegistryRecords, RowFoundByAnySpellingOfTheId) {
    add(kUpper, "Old", "docker", 1);
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, path.c_str(), false, error)) << error;
    for (const char* id : {kId, kUpper, "{0123abcd-4567-89ef-0123-456789abcdef}"}) {
        ContainerRow* row = container_registry_row_find(model, id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->display_name, "Old");
    }
    // A valid id without a row and text that is no id both give null, so the result alone does not
    // tell them apart.
    EXPECT_EQ(container_registry_row_find(model, "11111111-2222-4333-8444-555555555555"), nullptr);
    EXPECT_EQ(container_registry_row_find(model, "bad"), nullptr);
}

namespace {

// Holds copies of the text, so it can be checked after the call, when the record may already be
// released.
std::vector<std::string> saved; // what slot 7 was given

// The order here, id, provider, runtime name, display name, is the one the test compares against.
// Each of these fields must be set, since a string cannot be built from null.
bool save(void* context, const ContainerRecord* record, ByteBuffer* error) {
    saved = {record->id, record->provider, record->runtime_name, record->display_name};
    return true;
}

} // namespace

// Provider slot 14: the found record keeps its fields and takes the provider and runtime name.
TEST(ContainerRecordRuntimeName, StoredOnTheFoundRecord) {
    Fake state;
    state.list_ids = {kUpper};
    ContainerHost host = host_of(state);
    host.ctrhost_record_save = save;
    ByteBuffer error;
    ASSERT_TRUE(container_record_store_runtime_name(host, "docker", kUpper, "renamed", &error))
        << error.c_str();
    // The id comes out in lower case and "box 0" survives from the listed record; only the
    // provider and runtime name come from the arguments.
    EXPECT_EQ(saved, (std::vector<std::string>{kId, "docker", "renamed", "box 0"}));
    // Emptied so that the later check proves that save was not called for an unknown container.
    saved.clear();
    EXPECT_FALSE(container_record_store_runtime_name(
        host, "docker", "11111111-2222-4333-8444-555555555555", "renamed", &error));
    EXPECT_STREQ(error.c_str(), "The selected container no longer exists.");
    EXPECT_TRUE(saved.empty());
    // Without a save slot the call must fail with its own message, even though the container can
    // be found.
    host.ctrhost_record_save = nullptr;
    ByteBuffer no_slot;
    EXPECT_FALSE(container_record_store_runtime_name(host, "docker", kId, "renamed", &no_slot));
    EXPECT_STREQ(no_slot.c_str(), "Could not save the container record.");
}
