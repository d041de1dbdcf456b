// Reading unit files from the services folder, creating their listening sockets at load (so
// that they listen while the service is stopped), and deleting a unit's file. The service
// manager owns the table these fill and does the locking, stopping and unloading around them.
#pragma once

#include "common/service_unit.h"

#include <string>
#include <vector>

enum : size_t { SERVICE_UNIT_LOAD_MAX = 128 }; // units in one services folder

// Reads and parses one unit file. As root the file must be owned by root and not writable by
// group or others, since its program runs as root. Messages: "%s: %s" (open), "%s: read
// failed", "%s: out of memory", the parser's messages, and the ownership refusal.
bool svcmgr_parse_unit(const char* path, const char* identifier, ServiceUnit& unit,
                       std::string& error);

// Creates one socket's listening descriptor (close-on-exec, non-blocking). A Unix socket's
// file is owned by the socket afterwards and removed with it.
bool svcmgr_bind_socket(ServiceSocket& socket, std::string& error);
// Creates every socket of the unit in file order; on failure none of them stays open.
bool svcmgr_bind_unit_sockets(ServiceUnit& unit, std::string& error);

// Sets the state a unit starts with after loading: wanted and "starting" for Start=eager or
// when the unit it replaces was wanted or running, else not wanted and "stopped".
void svcmgr_mark_loaded(ServiceUnit& unit, bool was_wanted_or_running);

// As root the services folder must be owned by root and not writable by group or others.
// Checked through an open descriptor of the folder.
bool svcmgr_check_folder_owner(int folder_fd, const char* folder, std::string& error);

// Loads every unit of the folder (created with mode 0755 when missing) into `table`, sorted by
// identifier, with their sockets created. On failure nothing is loaded and `table` is left as
// it was.
bool svcmgr_load_units(const char* folder, std::vector<ServiceUnit>& table, std::string& error);

// Parses "<folder>/<id>.quernservice" for a single load; its sockets are not created yet (the
// manager does that under its lock once the old unit of that identifier is gone).
bool svcmgr_read_unit(const char* folder, const char* identifier, ServiceUnit& unit,
                      std::string& error);

// Deletes "<folder>/<id>.quernservice"; a file that does not exist is fine.
bool svcmgr_remove_unit_file(const char* folder, const char* identifier, std::string& error);
