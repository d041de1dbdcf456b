// Container verbs that need one exchange (describe and support-image), recorded for both
// builds, and the reply helpers that the multi-exchange tests on Linux use too.
#pragma once

#include "tests/ctl/recorded_exchanges.h"

extern const char* const recorded_container_id; // lower case, as the engine writes it

// Answer 109 as the engine's writer lays it out: with a message no documents, else the result
// and the snapshot given as JSON text ("" for none).
std::vector<uint8_t> container_reply(const char* message, const char* result_json,
                                     const char* snapshot_json);
// Request 35 as quernctl builds it.
std::vector<uint8_t> container_request(uint16_t operation, const std::string& id,
                                       const std::string& arguments = "");
// A snapshot whose one container has the given state and build progress (JSON, or "").
std::string container_snapshot(const char* state, const char* progress_json = "");

std::vector<RecordedExchange> recorded_container_exchanges();
