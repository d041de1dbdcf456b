// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device random;
        do // a name already taken is not ours to reuse or remove
            path = std::filesystem::temp_directory_path() / ("qh-test-" + std::to_string(random()));
        while (!std::filesystem::create_directory(path));
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Registry paths are built with "/" on both hosts.
    std::string file(const std::string& name) const { return (path / name).generic_string(); }
};
