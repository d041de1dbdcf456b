// The create request of the web UI (route 4): a short form becomes a systemd unit running a
// typed command, an existing executable or a script generated from a recipe, registered as a
// backend with its log and, for a served port or socket, its main frontend.
#pragma once

#include "common/ui_response.h"

#include <cstddef>
#include <string>

// Fills the response with the control answer (200, 400 or 500 and one message).
void backend_create_request(UiResponse& response, const char* query);

// The backend identifier of a name: ASCII letters, digits, ".", "-" and "_" kept, every other
// run of characters one "-", at most 255 characters, trailing "-" removed, "backend" when
// nothing remains.
std::string app_identifier_from_name(const char* name);
