// Registry images built by hand, field by field, from the file's table of layouts, so that the
// reader can be fed every older layout and the writer compared against an independent encoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct FixtureDescriptor {
    uint64_t offset = 0;
    uint64_t count = 0;
    uint32_t row_size = 0;
};

class RegistryFixture {
  public:
    // One {row size, row count} per descriptor, in header order (3, 4, 6, 7 or 8 of them).
    explicit RegistryFixture(const std::vector<std::pair<uint32_t, uint64_t>>& tables) {
        uint64_t offset = 8 + 20 * tables.size();
        for (const auto& [size, count] : tables) {
            descriptors.push_back({offset, count, size});
            offset += size * count;
        }
        heap_base = offset;
    }

    std::vector<FixtureDescriptor> descriptors; // may be edited to build bad headers
    uint64_t heap_base;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> heap;

    void u8(uint8_t v) { rows.push_back(v); }
    void u16(uint16_t v) { put(rows, v, 2); }
    void u32(uint32_t v) { put(rows, v, 4); }
    void u64(uint64_t v) { put(rows, v, 8); }
    void zeros(size_t n) { rows.insert(rows.end(), n, 0); }
    void pair(uint64_t a, uint64_t b) {
        u64(a);
        u64(b);
    }
    void pair32(uint32_t a, uint32_t b) {
        u32(a);
        u32(b);
    }
    // 16-byte and 8-byte string references; strings are stored once, in order of first use.
    void ref(const std::string& s) { pair(s.empty() ? 0 : intern(s), s.size()); }
    void ref32(const std::string& s) {
        pair32(static_cast<uint32_t>(s.empty() ? 0 : intern(s)), static_cast<uint32_t>(s.size()));
    }
    void list(const std::vector<std::string>& items) {
        if (items.empty()) return pair(0, 0);
        uint64_t array = heap.size();
        pair(heap_base + array, items.size());
        heap.insert(heap.end(), 16 * items.size(), 0);
        for (size_t i = 0; i < items.size(); i++) {
            uint64_t at = items[i].empty() ? 0 : intern(items[i]);
            store(heap, array + 16 * i, at, 8);
            store(heap, array + 16 * i + 8, items[i].size(), 8);
        }
    }
    void data(const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return pair(0, 0);
        pair(heap_base + heap.size(), bytes.size());
        heap.insert(heap.end(), bytes.begin(), bytes.end());
    }

    std::vector<uint8_t> image() const {
        std::vector<uint8_t> out = {'Q', 'R', 'W', 'A'};
        put(out, 1, 4);
        for (const FixtureDescriptor& d : descriptors) {
            put(out, d.offset, 8);
            put(out, d.count, 8);
            put(out, d.row_size, 4);
        }
        out.insert(out.end(), rows.begin(), rows.end());
        out.insert(out.end(), heap.begin(), heap.end());
        return out;
    }

  private:
    std::vector<std::pair<std::string, uint64_t>> pool;

    uint64_t intern(const std::string& s) {
        for (const auto& [text, at] : pool) {
            if (text == s) return at;
        }
        uint64_t at = heap_base + heap.size();
        heap.insert(heap.end(), s.begin(), s.end());
        pool.emplace_back(s, at);
        return at;
    }
    static void put(std::vector<uint8_t>& out, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void store(std::vector<uint8_t>& out, uint64_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Row writers of the current layout, straight from the table of offsets.
inline void fixture_backend(RegistryFixture& f, const std::string& id, const std::string& name,
                            const std::string& unit, const std::string& unit_path, uint32_t owns) {
    f.ref(id);
    f.ref(name);
    f.ref(unit);
    f.ref(unit_path);
    f.u32(owns);
}

// Kind 1 takes host and port, kinds 2 and 3 the two socket paths.
inline void fixture_frontend(RegistryFixture& f, const std::string& id, const std::string& service,
                             const std::string& name, const std::string& icon, uint16_t kind,
                             uint16_t reserved, uint16_t scheme, const std::string& path,
                             const std::string& host_or_socket, uint16_t port,
                             const std::string& external) {
    f.ref32(id);
    f.ref32(service);
    f.ref32(name);
    f.ref32(icon);
    f.zeros(8);
    f.u16(kind);
    f.u16(reserved);
    f.u16(scheme);
    f.u16(0);
    f.ref32(path);
    if (kind == 1) {
        f.ref32(host_or_socket);
        f.u16(port);
        f.zeros(14);
    } else if (kind == 2 || kind == 3) {
        f.ref32(host_or_socket);
        f.ref32(external);
        f.zeros(8);
    } else {
        f.zeros(24);
    }
}

inline void fixture_container(RegistryFixture& f, const std::string& id, const std::string& name,
                              const std::string& provider, const std::string& runtime,
                              uint64_t created, uint32_t cpus, uint32_t memory, uint32_t flags,
                              const std::string& build_context, bool old_layout) {
    f.ref(id);
    f.ref(name);
    f.ref(provider);
    f.ref(runtime);
    f.pair(0, 0);
    f.u64(created);
    f.u32(cpus);
    f.u32(memory);
    f.u32(flags);
    f.u32(0);
    if (!old_layout) f.ref(build_context); // 104-byte rows end here
}

inline void fixture_log_path(RegistryFixture& f, const std::string& path,
                             const std::string& service) {
    f.ref(path);
    f.ref(service);
}

// 96-byte rows; the older 112-byte rows hold 16 bytes before the MIME types that are not read
// (`unread` fills them).
inline void fixture_content_type(RegistryFixture& f, const std::string& service,
                                 const std::string& id, const std::string& name,
                                 const std::vector<std::string>& conforms,
                                 const std::vector<std::string>& extensions,
                                 const std::vector<std::string>& mimes, uint32_t row_size = 96,
                                 uint64_t unread = 0) {
    f.ref(service);
    f.ref(id);
    f.ref(name);
    f.list(conforms);
    f.list(extensions);
    if (row_size == 112) f.pair(unread, unread);
    f.list(mimes);
}

inline void fixture_opener(RegistryFixture& f, const std::string& content_type,
                           const std::string& frontend, const std::string& url_template,
                           uint32_t rank, uint32_t capabilities) {
    f.ref(content_type);
    f.ref(frontend);
    f.ref(url_template);
    f.u32(rank);
    f.u32(capabilities);
}

inline void fixture_resource(RegistryFixture& f, const std::string& key,
                             const std::vector<uint8_t>& bytes) {
    f.ref(key);
    f.data(bytes);
}

// 84-byte backends of the older layout: a retired text between the name and the unit.
inline void fixture_backend_84(RegistryFixture& f, const std::string& id, const std::string& name,
                               const std::string& retired, const std::string& unit,
                               const std::string& unit_path, uint32_t owns) {
    f.ref(id);
    f.ref(name);
    f.ref(retired);
    f.ref(unit);
    f.ref(unit_path);
    f.u32(owns);
}

// Frontends of the older layouts: 97-byte rows end after the endpoint, 113-byte rows add the
// identifier, 117-byte rows four bytes more. Kind 2 takes the socket, the others the port.
inline void fixture_frontend_old(RegistryFixture& f, uint32_t row_size, const std::string& endpoint,
                                 const std::string& service, const std::string& name,
                                 const std::string& icon, uint8_t kind, uint32_t port,
                                 const std::string& socket, const std::string& id) {
    f.ref(endpoint);
    f.ref(service);
    f.ref(name);
    f.ref(icon);
    f.zeros(16);
    f.u8(kind);
    if (kind == 2) {
        f.ref(socket);
    } else {
        f.u32(port);
        f.zeros(12);
    }
    if (row_size >= 113) f.ref(id);
    if (row_size == 117) f.zeros(4);
}

// A registry of the six-table layout: one 117-byte frontend, one 112-byte content type and
// `openers` 48-byte openers (all zero).
inline std::vector<uint8_t> fixture_six_table_image(uint64_t openers) {
    RegistryFixture f({{68, 0}, {117, 1}, {32, 0}, {32, 0}, {112, 1}, {48, openers}});
    fixture_frontend_old(f, 117, "localhost:3000", "s", "D", "", 1, 0, "", "s:web");
    fixture_content_type(f, "s", "public.text", "Text", {"public.data"}, {"txt", "text"},
                         {"text/plain"}, 112, 1);
    f.zeros(48 * openers);
    return f.image();
}
