/*
 * Creates uniquely named folders with mkdtemp under TMPDIR or /tmp and removes them recursively on
 * destruction. It also offers whole-file read and write helpers, and a QtRuntimeFolder whose
 * member folder serves as Qt's runtime folder.
 */
#include "TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarsel::test {

namespace {

std::string DefaultParent() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return base && *base ? base : "/tmp";
}

} // namespace

TempFolder::TempFolder() : TempFolder(DefaultParent()) {}

TempFolder::TempFolder(const std::string& parent) {
    std::string pattern = parent + "/tarsel-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the created path
    // afterwards; on failure the exception carries errno's text.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws, for example when a test has already
    // removed the folder.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::MakeFile(const std::string& relative) const {
    const std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full).put('x');
    return full.string();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

QtRuntimeFolder::QtRuntimeFolder() {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    // The member folder exists before this body runs. An existing non-empty value is kept, and
    // only an unset or empty one is replaced by it.
    if (set == nullptr || *set == '\0')
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
}

} // namespace tarsel::test
