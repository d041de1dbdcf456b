// Deletes a file or a folder tree through the shell's file operation: silent, no confirmation,
// no error window, no recycle bin. The outcome is not reported; callers that care look again.
#pragma once

void path_delete_tree(const char* path);
