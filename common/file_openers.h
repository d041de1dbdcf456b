// The records of the file-opener query: one per opener of a matching content type, with a
// ready URL that opens the file in the opener's frontend. Shared by the daemon and the Windows
// host, which assemble them into answer 106.
#pragma once

#include "common/api_messages.h"
#include "common/content_types.h"
#include "common/registry_model.h"

#include <string>
#include <vector>

constexpr const char* opener_default_url_template = "?file={file}";

// The opener URL: the base, a "/" between it and a template that does not start with one (and
// none doubled when it does), then the template with every "{file}" replaced by the
// percent-encoded path. False when memory ran out.
bool opener_url_build(const std::string& base, const std::string& url_template,
                      const std::string& path, std::string& url);

// Appends, in the opener table's order, a record for every opener whose content type is in the
// set and whose frontend is registered. False ("out of memory") when memory ran out.
bool opener_query_records(const RegistryModel& model, const ContentTypeSet& set,
                          const std::string& path, std::vector<ApiFileOpenerRecord>& records,
                          std::string& error);
