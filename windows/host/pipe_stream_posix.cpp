// Pipe handles exist only on Windows; elsewhere a stream works through its byte source alone.
#include "windows/host/pipe_stream.h"

bool pipe_handle_transfer(PipeStream&, void*, uint64_t, uint64_t* transferred, bool) {
    *transferred = 0;
    return false;
}
