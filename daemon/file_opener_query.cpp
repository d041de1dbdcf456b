/*
 * Answers which openers suit a file or content type by asking up to two registries in turn.
 * file_opener_request decodes the message, opener_query_registries chooses and loads the
 * registries, and query_one runs the same two-step query on each, passing the same record list.
 * The first registry has to load, while the second is optional. A failure becomes an answer with a
 * message and no records.
 */
#include "daemon/file_opener_query.h"

#include "common/daemon_paths.h"
#include "common/file_openers.h"
#include "common/registry_store.h"
#include "daemon/api_answer.h"

#include <pwd.h>
#include <vector>

namespace {

// A root daemon answers for another user from that user's own registry, when it has one.
std::string user_registry_for(const std::string& user_name) {
    std::string own = registry_user_path();
    if (!user_is_root() || user_name.empty() || user_name == "root") return own;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> scratch(16384);
    // The texts that `entry` points to live in `scratch`, so the home folder is copied into
    // `theirs` before the function returns. A failed look-up, an unknown user or an empty home
    // falls back to the daemon's own registry.
    if (getpwnam_r(user_name.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        !found || !found->pw_dir || !*found->pw_dir)
        return own;
    std::string theirs = std::string(found->pw_dir) + "/.local/state/quernhaven/registry.qrwa";
    std::string own_normalized;
    registry_path_normalize(own.c_str(), own_normalized);
    if (theirs == own_normalized || !registry_path_is_file(theirs.c_str())) return own;
    return theirs;
}

bool query_one(RegistryModel& model, const std::string& path, const std::string& content_type,
               std::vector<ApiFileOpenerRecord>& records, std::string& error) {
    ContentTypeSet set;
    return opener_types_for_query(model, path, content_type, set, error) &&
           opener_query_records(model, set, path, records, error);
}

} // namespace

bool opener_query_registries(const std::string& path, const std::string& content_type,
                             const std::string& user_name,
                             std::vector<ApiFileOpenerRecord>& records, std::string& error) {
    std::string chosen = user_registry_for(user_name);
    RegistryModel model;
    if (!registry_load(model, chosen.c_str(), false, error)) return false;
    bool ok = query_one(model, path, content_type, records, error);
    // The model is used again for the system registry, so the user's rows are cleared to keep the
    // second query from seeing them.
    registry_clear(model);
    if (!ok) return false;
    std::string system = registry_system_path();
    std::string chosen_normalized, system_normalized;
    registry_path_normalize(chosen.c_str(), chosen_normalized);
    // Comparing normalized paths keeps one registry reached by two spellings from being queried
    // twice.
    if (system.empty() || !registry_path_normalize(system.c_str(), system_normalized) ||
        system_normalized == chosen_normalized || !registry_path_is_file(system.c_str()))
        return true;
    std::string ignored;
    // A system registry that does not load leaves the first answers standing, but a query that
    // fails after loading fails the whole request.
    if (!registry_load(model, system.c_str(), false, ignored)) return true;
    return query_one(model, path, content_type, records, error);
}

void file_opener_request(int fd, const uint8_t* message, uint64_t length) {
    ApiOpenerQueryRequest request;
    ApiFileOpenersAnswer answer;
    std::string error;
    if (!api_opener_query_decode(message, length, request, error)) {
        // Drops the decoder's own text, so a malformed message is answered with the general one
        // below.
        error.clear();
        answer.failed = 1;
    } else if (!opener_query_registries(request.file_path, request.content_type, request.user_name,
                                        answer.records, error)) {
        answer.failed = 1;
    }
    if (answer.failed) {
        // The first registry may already have added records when the second fails; a failed answer
        // carries none of them.
        answer.records.clear();
        answer.message = error.empty() ? "Invalid file openers request." : error;
    }
    ByteBuffer buffer;
    if (api_file_openers_answer_encode(buffer, answer))
        api_message_send(fd, buffer.data, buffer.length);
}
