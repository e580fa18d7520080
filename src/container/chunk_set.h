// The chunk set: a clip's main container file and its numbered chunk files,
// opened together, and the one way every reader takes bytes from them: by
// file, offset and count, never past the size the file had when it was opened.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

constexpr uint32_t KRX_MAX_CHUNK_FILES = 100;

// Opens the main file and its chunk files ("rb"); *count receives the number opened
// (0 on failure). Close with close_chunks in the same request.
FILE** load_chunks(const char* path, uint32_t* count);
// As above; *complete becomes false when a chunk file failed to open for a reason
// other than its absence (too many open files, permissions): the set then ends
// there, but it is not the clip's whole set, so an index made from it is not saved.
FILE** load_chunks(const char* path, uint32_t* count, bool* complete);
void close_chunks(FILE** files, uint32_t count);

// What tells one version of a clip file from another: a file replaced, grown,
// rewritten or touched differs in one of these.
struct krx_file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const krx_file_identity& o) const;
};
// The identity of every file of a clip, in chunk-set order.
using clip_identity = std::vector<krx_file_identity>;

// The clip's files as they are now on disk, found as load_chunks finds them
// (the first chunk number that does not exist ends the set). False when the
// main file cannot be examined.
bool clip_identity_of(const char* path, clip_identity* out);
// The latest status change of any file of the clip.
timespec clip_latest_change(const clip_identity& id);

// Bounded positioned reads over the files of a chunk set. Each file's size is
// taken once, when the reader is made: a size from the file (a block's length,
// a text's length) is checked against it before anything is allocated, and no
// read reaches past it. Reads are positional (pread), so one reader may serve
// several threads at once. Does not own the files.
class chunk_reader {
public:
    chunk_reader() = default;
    chunk_reader(FILE* const* files, uint32_t count);

    uint32_t count() const { return count_; }
    uint64_t size(uint32_t k) const { return k < count_ ? files_[k].size : 0; }
    const krx_file_identity& identity(uint32_t k) const { return files_[k].id; }
    // The bytes of file k from `offset` on, at most n: what a read there delivers.
    uint64_t available(uint32_t k, uint64_t offset, uint64_t n) const;
    // Reads min(n, available) bytes at `offset` into out and returns the count read.
    // A read error is remembered for the file (see error) and ends the read there.
    size_t read(uint32_t k, uint64_t offset, void* out, size_t n) const;
    bool read_exact(uint32_t k, uint64_t offset, void* out, size_t n) const { return read(k, offset, out, n) == n; }
    // The error number of the file's first failed read, 0 while none failed. It stays
    // set, as a stream's error indicator does.
    int error(uint32_t k) const { return k < count_ ? files_[k].error.load(std::memory_order_relaxed) : 0; }
    // True when any file's read failed.
    bool any_error() const;

private:
    struct file_state {
        int fd = -1;
        uint64_t size = 0;
        krx_file_identity id;
        mutable std::atomic<int> error{0};
    };
    std::unique_ptr<file_state[]> files_;
    uint32_t count_ = 0;
};

// The open files of one clip, closed when the owner goes. One owner per set: it
// moves but cannot be copied, since a copy would close the files twice.
class chunk_set {
public:
    chunk_set() = default;
    explicit chunk_set(const char* path);
    ~chunk_set() { reset(); }
    chunk_set(chunk_set&& o) noexcept;
    chunk_set& operator=(chunk_set&& o) noexcept;
    chunk_set(const chunk_set&) = delete;
    chunk_set& operator=(const chunk_set&) = delete;

    explicit operator bool() const { return files_ != nullptr && count_ > 0; }
    FILE** files() const { return files_; }
    uint32_t count() const { return count_; }
    FILE* operator[](uint32_t k) const { return files_[k]; }
    // False when a chunk file failed to open for another reason than its absence.
    bool complete() const { return complete_; }
    const chunk_reader& reader() const { return reader_; }
    // Every file's identity as it was opened.
    clip_identity identity() const;
    // The set outlives the request that opened it (a cache keeps it): a fault in
    // that request must not close it.
    void keep_beyond_request();
    void reset();

private:
    FILE** files_ = nullptr;
    uint32_t count_ = 0;
    bool complete_ = true;
    chunk_reader reader_;
};
