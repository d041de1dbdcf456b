// The task engine of the test flavour: stands behind the same task-session calls as the
// system's Task Scheduler where Wine's does nothing (no task ever runs there). Tasks live as
// files in one folder of the machine, so the host, its setup runs and its copies all see the
// same tasks: the XML as registered, a disabled mark and the processes of running instances.
// Actions run as real processes; a stop terminates them and waits. Every call is appended to
// "calls.log" in the folder, which tests read.
#pragma once

#include "windows/host/task_scheduler_win32.h"

#include <string>

extern const TaskSessionOps test_task_engine_ops;

// The engine's folder: QH_TEST_TASKS when set (tests give each case its own), else
// "QuernHavenTestTasks" in the common application data folder.
std::string test_task_engine_folder();

// Ends every process of every running instance in the engine's folder and waits for them, up to
// `wait_ms`: a test's clean-up, so a case that failed mid-way leaves no program holding files.
bool test_task_engine_end_all(unsigned long wait_ms);

// A registered text that is not well-formed XML is refused with this result.
inline constexpr HRESULT TEST_TASK_HR_MALFORMED = static_cast<HRESULT>(0x8004131A);
