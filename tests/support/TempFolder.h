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

// Without XDG_RUNTIME_DIR, Qt makes "runtime-<user>" in the temporary folder and leaves it there:
// a test program with an application object declares one of these first, and Qt gets a folder
// of the program's own (when the variable is unset) that goes with it.
class QtRuntimeFolder {
public:
    QtRuntimeFolder();

private:
    TempFolder folder_;
};

// A whole file's bytes (empty when it can't be read), and a file written whole (raises when it
// can't be).
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

} // namespace tarsel::test
