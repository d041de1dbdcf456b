/*
 * Records what quernctl must send and print for the container verbs. The requests are laid out by
 * hand with TestMessage, so they check quernctl's encoder against independent bytes. The replies
 * go from JSON text through parsed value trees into the common reply builder. The table at the end
 * joins these helpers into rows of command line, request, reply, output, error text and exit
 * status. The helpers keep no state between calls, so tests may call them in any order.
 */
#include "tests/ctl/recorded_container_exchanges.h"

#include "common/json_reader.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_request.h"

#include <cstring>

// The same identifier is written out again in describe_snapshot, in one result document and, in
// upper case, in the table below. A change here has to be made there too, or the lookups stop
// matching.
const char* const recorded_container_id = "0f8e2a4c-aaaa-bbbb-cccc-ddddeeeeffff";

// Empty text gives a null tree, which stands for an absent document. The caller owns the tree;
// container_reply puts it straight into a ValuePtr.
static ValueNode* parse(const char* json) {
    return *json ? json_parse_object(json, std::strlen(json)) : nullptr;
}

std::vector<uint8_t> container_reply(const char* message, const char* result_json,
                                     const char* snapshot_json) {
    ValuePtr result(parse(result_json)), snapshot(parse(snapshot_json));
    ByteBuffer out;
    std::vector<uint8_t> bytes;
    // The bytes are copied before the buffer is released. If building fails, the vector stays
    // empty and the buffer is still freed.
    if (container_reply_build(message, result.get(), snapshot.get(), out))
        bytes.assign(out.data, out.data + out.length);
    bytebuf_free(out);
    return bytes;
}

std::vector<uint8_t> container_request(uint16_t operation, const std::string& id,
                                       const std::string& arguments) {
    // The fixed part is 2 + 2 + 4 + 8 + 8 = 24 bytes, so the id text starts at offset 24. With an
    // id of 36 characters the arguments follow at 60; with an empty id they start at 24 as well.
    return TestMessage().u16(35).u16(operation).u32(0).ref(id).ref(arguments).finish();
}

std::string container_snapshot(const char* state, const char* progress_json) {
    // An empty progress leaves the key out altogether instead of writing an empty value. Both
    // parameters go into the text unescaped, so the progress must be a complete JSON value.
    std::string progress = *progress_json ? std::string(",\"buildProgress\":") + progress_json : "";
    return std::string("{\"providers\":[],\"workspaces\":[{\"id\":\"") + recorded_container_id +
           "\",\"name\":\"Web\",\"state\":\"" + state + "\"" + progress + "}]}";
}

// The wanted container comes second, so describe has to compare identifiers. The mount without
// guestPath, the port whose hostPort is a string and the variable with an empty name must not be
// printed. Of API_KEY only the name may appear, never its value.
static const char describe_snapshot[] =
    "{\"providers\":[],\"workspaces\":["
    "{\"id\":\"11111111-2222-3333-4444-555555555555\",\"name\":\"Other\",\"state\":\"running\"},"
    "{\"id\":\"0f8e2a4c-aaaa-bbbb-cccc-ddddeeeeffff\",\"name\":\"Web\",\"state\":\"stopped\","
    "\"mounts\":[{\"hostPath\":\"/tmp/u/My Project\",\"guestPath\":"
    "\"/workspaces/mounts/my-project\",\"isReadOnly\":false},"
    "{\"hostPath\":\"/srv/data\",\"guestPath\":\"/data\",\"isReadOnly\":true},"
    "{\"hostPath\":\"/no/guest\"}],"
    "\"definition\":{\"publishedPorts\":[{\"hostPort\":8080,\"containerPort\":80},"
    "{\"hostPort\":\"9\",\"containerPort\":9}],"
    "\"environment\":[{\"name\":\"API_KEY\",\"value\":\"do-not-print\"},{\"name\":\"\"}],"
    "\"needsRebuild\":true}}]}";

static std::string support_arguments() {
    ValuePtr object(value_new_object());
    // The 6 is the byte count of "docker" and has to change along with the text.
    value_object_set(object.get(), "runtimeProviderID",
                     value_new_data(ValueKind::String, "docker", 6));
    ByteBuffer bytes;
    std::string out;
    // The encoding is binary, so it is copied by length and zero bytes in it survive.
    if (qrwv_encode(object.get(), bytes))
        out.assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
    bytebuf_free(bytes);
    return out;
}

std::vector<RecordedExchange> recorded_container_exchanges() {
    // The request is expected to carry the identifier as typed, while the snapshot holds it in
    // lower case; only a lookup that ignores case finds it.
    const std::string upper = "0F8E2A4C-AAAA-BBBB-CCCC-DDDDEEEEFFFF";
    const std::string failed = container_snapshot(
        "stopped", "{\"phase\":\"failed\",\"detail\":\"Step 3 of 5\",\"log\":\"no such file\"}");
    // A result that lists workspaces wins over the snapshot; without one the snapshot is searched.
    // A failed build still prints its description on standard output, yet exits with 1. For
    // support-image both values of "built" exit with 0 and only the text differs.
    return {
        {"describe finds the container in the snapshot whatever the identifier's case",
         {"container", "describe", "--container", upper},
         container_request(0, upper),
         container_reply(nullptr, "", describe_snapshot),
         "name: Web\nstate: stopped\nmount: /tmp/u/My Project:/workspaces/mounts/my-project\n"
         "mount: /srv/data:/data:ro\nport: 8080:80\nenv: API_KEY\nneeds rebuild: yes\n",
         "",
         0},
        {"describe prefers the result when it lists workspaces",
         {"container", "describe", "--container", recorded_container_id},
         container_request(0, recorded_container_id),
         container_reply(nullptr,
                         "{\"workspaces\":[{\"id\":\"0f8e2a4c-aaaa-bbbb-cccc-ddddeeeeffff\","
                         "\"name\":\"From the result\"}]}",
                         describe_snapshot),
         "name: From the result\n",
         "",
         0},
        {"describe of a failed build prints its log and fails",
         {"container", "describe", "--container", recorded_container_id},
         container_request(0, recorded_container_id),
         container_reply(nullptr, "", failed.c_str()),
         "name: Web\nstate: stopped\nbuild: failed\ndetail: Step 3 of 5\nlog: no such file\n",
         "The container operation failed.\n",
         1},
        {"describe of an unknown container",
         {"container", "describe", "--container", "11111111-0000-0000-0000-000000000000"},
         container_request(0, "11111111-0000-0000-0000-000000000000"),
         container_reply(nullptr, "", describe_snapshot),
         "",
         "No container is registered with that identifier.\n",
         1},
        {"describe answered with the engine's message",
         {"container", "describe", "--container", recorded_container_id},
         container_request(0, recorded_container_id),
         container_reply("The container engine is not running.", "", ""),
         "",
         "The container engine is not running.\n",
         1},
        {"support-image that built the image",
         {"container", "support-image", "--provider", "docker"},
         container_request(29, "", support_arguments()),
         container_reply(nullptr, "{\"built\":true}", "{\"workspaces\":[]}"),
         "Built quernhaven/support.\n",
         "",
         0},
        {"support-image with nothing to build",
         {"container", "support-image", "--provider", "docker"},
         container_request(29, "", support_arguments()),
         container_reply(nullptr, "{\"built\":false}", ""),
         "quernhaven/support is up to date.\n",
         "",
         0},
    };
}
