#pragma once

#include <string>

namespace tarsel::test {

// A fresh mkdtemp folder per test (under TMPDIR, else /tmp, unless a parent is given), removed
// with everything in it when the test ends.
class TempFolder {
public:
    TempFolder();
    explicit TempFolder(const std::string& parent);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; } // without a trailing "/"
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Creates a one-byte file (and its folders) under the folder; returns its full path.
    std::string MakeFile(const std::string& relative) const;

private:
    std::string path_;
};

} // namespace tarsel::test
