#include "BackupPipe.h"

#include "safety/FileFunctions.h"
#include "services/Errors.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// A larger pipe lets the backup run further ahead of the restore between two of its requests.
constexpr int PipeBytes = 1 << 20;
// How long one wait for the writer lasts before `writerEnded` is asked again.
constexpr int WaitMilliseconds = 100;

[[noreturn]] void RaisePipeError(const std::string& what, const std::string& path) {
    const int error = errno;
    throw EOSError(what + " \"" + FullPath(path) + "\". " + std::strerror(error));
}

} // namespace

BackupPipe::BackupPipe(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
        RaisePipeError("Cannot create the pipe", path_);
    // Opened without waiting for a writer, so that the writer's open finds a reader at once.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        ::unlink(path_.c_str());
        errno = error;
        RaisePipeError("Cannot open the pipe", path_);
    }
    // Where the system allows no pipe this large, the default one works too.
    (void)::fcntl(fd_, F_SETPIPE_SZ, PipeBytes);
}

BackupPipe::~BackupPipe() {
    Abandon();
}

std::string BackupPipe::Read(std::size_t most, const std::function<bool()>& writerEnded) {
    std::string bytes(most, '\0');
    while (fd_ >= 0 && most > 0) {
        const bool ended = writerEnded && writerEnded();
        // Before its writer first opens it, a pipe reads as ended although nothing was written:
        // only after poll has said so (data, or a writer that came and went) is a read trusted.
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, ended ? 0 : WaitMilliseconds);
        if (polled < 0 && errno != EINTR)
            RaisePipeError("Cannot read the pipe", path_);
        if (polled <= 0) {
            if (ended)
                return {};
            continue;
        }
        const ssize_t got = ::read(fd_, bytes.data(), most);
        if (got > 0) {
            bytesRead_ += got;
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (got == 0)
            return {}; // the writer closed its end
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            RaisePipeError("Cannot read the pipe", path_);
    }
    return {};
}

void BackupPipe::Abandon() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void BackupPipe::ReleaseWaitingWriter() const {
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0)
        ::close(reader);
}

void BackupPipe::Discard() {
    char dropped[65536];
    while (fd_ >= 0 && ::read(fd_, dropped, sizeof dropped) > 0) {
    }
}

void IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace tarsel
