// Printing of API answers: command results as raw text, lists as tab-separated tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Prints the answer to a request of `request_type` on `out` and `err` and gives the exit
// status: the answer's own status after a good answer, 1 for a bad one.
int ctl_print_answer(uint16_t request_type, const uint8_t* answer, uint64_t length, FILE* out,
                     FILE* err);

// A table cell: tab, line feed, carriage return and backslash as two-character escapes.
std::string ctl_escape_field(const std::string& text);
// The exit status for an answer's status word (see the definition for the range).
int ctl_exit_status(uint32_t status);
