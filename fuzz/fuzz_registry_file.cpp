// Registry reader on arbitrary images; whatever it accepts must survive a write and a second
// read unchanged: the two written images are identical.
#include "common/registry_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RegistryModel first;
    std::string error;
    if (registry_decode(first, data, size, error) != RegistryDecode::ok) {
        if (error.empty()) std::abort(); // every refusal carries a message
        return 0;
    }
    ByteBuffer image;
    if (!registry_encode(first, image, error)) std::abort();
    RegistryModel second;
    if (registry_decode(second, image.data, image.length, error) != RegistryDecode::ok)
        std::abort();
    if (second.needs_upgrade) std::abort(); // the writer's layout is the current one
    ByteBuffer again;
    if (!registry_encode(second, again, error)) std::abort();
    if (again.length != image.length || std::memcmp(again.data, image.data, image.length) != 0)
        std::abort();
    return 0;
}
