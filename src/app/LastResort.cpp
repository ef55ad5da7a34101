/*
 * Composes the text shown for an error that no handler caught, naming the module that holds the
 * raise address and the address's offset within it. LocateCode asks dladdr for that module and
 * falls back to the executable's own file name, with offset 0 when the address cannot be placed.
 * The finished text is cut to 1023 bytes without splitting a UTF-8 character.
 */
#include "LastResort.h"

#include "defrag/PlainErrors.h"
#include "safety/FileFunctions.h"
#include "services/Errors.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace tarsel {

namespace {

constexpr std::size_t MaxTextLength = 1023;

std::string WithoutFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableFileName() {
    char path[4096];
    // readlink does not add a terminator, so the returned length bounds the string. A failure or
    // an empty result falls back to "tarsel".
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? WithoutFolder(std::string(path, static_cast<std::size_t>(length)))
                      : std::string("tarsel");
}

// Drops a UTF-8 sequence that the cut left incomplete.
void CutAtCharacter(std::string& text, std::size_t length) {
    if (text.size() <= length)
        return;
    std::size_t end = length;
    // text[end] is the first byte that would be dropped. While it is a continuation byte the
    // character began earlier, so the cut moves back to that character's lead byte and removes the
    // whole character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

} // namespace

CodeLocation LocateCode(const void* address) {
    Dl_info info{};
    if (address && ::dladdr(address, &info) != 0 && info.dli_fbase) {
        std::string module = info.dli_fname ? WithoutFolder(info.dli_fname) : std::string();
        if (module.empty())
            module = ExecutableFileName();
        // An address of base + 0x1234 gives the offset 0x1234, which is printed as "00001234".
        return {module, reinterpret_cast<std::uintptr_t>(address) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase)};
    }
    return {ExecutableFileName(), 0};
}

std::string LastResortText(const std::string& className, const std::string& moduleFileName,
                           std::uintptr_t offset, const std::string& message) {
    char address[32];
    std::snprintf(address, sizeof address, "%08llX", static_cast<unsigned long long>(offset));
    // A full stop is added only to a non-empty message that does not already end in one.
    const bool fullStop = !message.empty() && message.back() != '.';
    std::string text = "Exception " + className + " in module " + moduleFileName + " at " +
                       address + ".\r\n" + message + (fullStop ? "." : "") + "\r\n";
    CutAtCharacter(text, MaxTextLength);
    return text;
}

std::string LastResortText(const Exception& error, bool withPlainCause) {
    const CodeLocation where = LocateCode(error.RaiseAddress());
    return LastResortText(error.ClassName(), where.moduleFileName, where.offset,
                          withPlainCause ? WithPlainCause(error.Message(), GetTempDir())
                                         : error.Message());
}

} // namespace tarsel
