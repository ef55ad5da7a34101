#pragma once

// A named pipe that the backup job writes its backup into and that the run reads the backup from,
// to hand it to the restore job as its input: no backup file ever lies on disk, and no more than
// the pipe's buffer and one request of the restore are in flight.
//
// Calling sequence: make it (the pipe exists and its reading end is open, so the writer's open
// never waits); give its path to the backup job as the backup file; Read until it returns the end.
// When the run must end the backup early: Abandon (the writer's next write fails), then
// ReleaseWaitingWriter now and then until the backup job has ended (a writer that had not opened
// the pipe yet would wait in its open forever). When the restore has all it needs before the
// backup job ends: Discard until it has ended, so that the writer never waits on a full pipe.
// The pipe's name is removed by whoever removes the run's files.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace tarsel {

class BackupPipe {
public:
    // Raises EOSError with the path and the system's reason when the pipe cannot be made (a file
    // system without named pipes) or opened.
    explicit BackupPipe(std::string path);
    ~BackupPipe();
    BackupPipe(const BackupPipe&) = delete;
    BackupPipe& operator=(const BackupPipe&) = delete;

    const std::string& Path() const { return path_; }

    // The next bytes the writer wrote, at most `most`; waits for them. Empty at the end: the
    // writer closed the pipe, or `writerEnded` says that it has ended (then what it left in the
    // pipe is read first), or the pipe was abandoned. Raises EOSError when the pipe fails.
    std::string Read(std::size_t most, const std::function<bool()>& writerEnded);
    // The bytes read so far; any thread may ask.
    long long BytesRead() const { return bytesRead_; }

    // Closes the reading end: the writer's next write fails (broken pipe) instead of waiting.
    void Abandon();
    // A writer that opens the pipe after Abandon would wait in its open for a reader: a moment's
    // reader lets it through, and its first write then fails.
    void ReleaseWaitingWriter() const;
    // Reads and drops whatever the writer has written so far, without waiting.
    void Discard();

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<long long> bytesRead_{0};
};

// A process that writes into a pipe nobody reads any more is killed by SIGPIPE unless it ignores
// it; the engine's backup then sees the failed write instead. Ignored for the whole process, once.
void IgnoreBrokenPipes();

} // namespace tarsel
