/*
 * Creates a uniquely named folder under the system temp directory when constructed and removes it
 * with all its contents when destroyed, ignoring any removal error. Copying is deleted, so exactly
 * one object owns each folder. operator/ builds paths of files inside it.
 */
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarsel::testing {

// A fresh folder per test, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarsel-svc-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed to it. A
        // failure throws with the errno text.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tarsel::testing
