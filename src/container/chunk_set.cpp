/*
 * Opens a clip's main file together with its numbered chunk files, and serves positioned,
 * size-bounded reads over them. load_chunks builds a malloc'd array of streams and records it for
 * fault cleanup, and close_chunks withdraws that record and frees the array. chunk_reader borrows
 * the descriptors of those streams and takes size and identity once, so it must not be used after
 * the streams are closed. chunk_set ties the two together, closing the files and dropping the
 * reader in one step.
 */
#include "container/chunk_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fault_cleanup.h"
#include "common/sys_error.h"
#include "container/krx_blocks.h"

using corvex::sys_error_text;

namespace {

// After a fault in the request that opened the set.
void close_chunks_after_fault(void* files, uint64_t count) { close_chunks(static_cast<FILE**>(files), uint32_t(count)); }

krx_file_identity identity_of(const struct stat& st) {
    krx_file_identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// Nanoseconds count too, so two writes within the same second can still be told apart.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool krx_file_identity::operator==(const krx_file_identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

FILE** load_chunks(const char* path, uint32_t* count) { return load_chunks(path, count, nullptr); }

FILE** load_chunks(const char* path, uint32_t* count, bool* complete) {
    // Stays true when the main file fails to open; the null result reports that failure.
    if (complete) *complete = true;
    *count = 0;
    size_t len = std::strlen(path);
    char* name = static_cast<char*>(std::malloc(len + 1));
    if (!name) {
        std::fprintf(stderr, "load_chunks: malloc error (requested size %zu)\n", len + 1);
        return nullptr;
    }
    std::memcpy(name, path, len + 1);
    FILE** files = static_cast<FILE**>(std::malloc(sizeof(FILE*)));
    if (!files) {
        std::free(name);
        return nullptr;
    }
    FILE* main = krx_open(path);
    if (!main) {
        // errno is copied first because the calls that build and print the message may change it.
        int err = errno;
        std::fprintf(stderr, "load_chunks: fopen('%s') error: %s\n", path, sys_error_text(err).c_str());
        std::free(name);
        std::free(files);
        return nullptr;
    }
    files[0] = main;
    uint32_t n = 1;
    // j stops at 98, which with the main file makes at most 100 files. A path shorter than two
    // characters has no place for the number and gives the main file alone.
    for (int j = 0; j < int(KRX_MAX_CHUNK_FILES) - 1 && len >= 2; j++) {
        // The array grows before the next file is opened, so a failed realloc leaves no stream
        // without a slot, and the old array stays valid with the files opened so far.
        FILE** grown = static_cast<FILE**>(std::realloc(files, sizeof(FILE*) * (n + 1)));
        if (!grown) {
            if (complete) *complete = false;
            break;
        }
        files = grown;
        // Overwrites the last two characters in place: "a.KRX" becomes "a.K00", then "a.K01". The
        // size 3 is two digits plus the terminator, which lands on the existing one.
        std::snprintf(name + len - 2, 3, "%02d", j);
        FILE* chunk = krx_open(name);
        if (!chunk) {
            // A missing number ends the set; any other failure leaves it incomplete.
            int err = errno;
            if (err != ENOENT) {
                if (complete) *complete = false;
                std::fprintf(stderr, "load_chunks: fopen('%s') error: %s\n", name, sys_error_text(err).c_str());
            }
            break;
        }
        files[n++] = chunk;
    }
    std::free(name);
    *count = n;
    // Recorded until close_chunks, so that a guard can close the set after a fault.
    fault_cleanup_push(close_chunks_after_fault, files, n);
    return files;
}

void close_chunks(FILE** files, uint32_t count) {
    if (!files || count == 0 || count > KRX_MAX_CHUNK_FILES) {
        std::fprintf(stderr, "close_chunks: faulty parameters\n");
        return;
    }
    // The record is withdrawn before the first fclose, so a fault during the loop cannot lead to
    // closing the same streams again.
    fault_cleanup_pop(close_chunks_after_fault, files, count);
    for (uint32_t i = 0; i < count; i++)
        if (files[i]) std::fclose(files[i]);
    std::free(files);
}

bool clip_identity_of(const char* path, clip_identity* out) {
    // Cleared first, so a false return leaves the list empty.
    out->clear();
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    out->push_back(identity_of(st));
    std::string name(path);
    const size_t len = name.size();
    for (int j = 0; j < int(KRX_MAX_CHUNK_FILES) - 1 && len >= 2; j++) {
        // Builds the same two-digit names as load_chunks: j = 7 gives "07", j = 42 gives "42".
        name[len - 2] = char('0' + j / 10);
        name[len - 1] = char('0' + j % 10);
        if (::stat(name.c_str(), &st) != 0) break;
        out->push_back(identity_of(st));
    }
    return true;
}

timespec clip_latest_change(const clip_identity& id) {
    // Starts from zero, which is also the result for an empty identity.
    timespec latest{};
    for (const krx_file_identity& f : id)
        if (f.ctime.tv_sec > latest.tv_sec || (f.ctime.tv_sec == latest.tv_sec && f.ctime.tv_nsec > latest.tv_nsec))
            latest = f.ctime;
    return latest;
}

// ---- reader ------------------------------------------------------------------

chunk_reader::chunk_reader(FILE* const* files, uint32_t count) {
    if (!files || count == 0) return;
    files_ = std::make_unique<file_state[]>(count);
    count_ = count;
    for (uint32_t k = 0; k < count; k++) {
        file_state& f = files_[k];
        // A null stream keeps its slot, so file numbers still match the array; its size stays 0
        // and reads of it return 0.
        if (!files[k]) continue;
        f.fd = fileno(files[k]);
        struct stat st;
        if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
            // A directory opens (a folder named like a clip): its reads fail as such.
            f.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
            f.id = identity_of(st);
        }
    }
}

uint64_t chunk_reader::available(uint32_t k, uint64_t offset, uint64_t n) const {
    const uint64_t size = this->size(k);
    if (offset >= size) return 0;
    // Compares with the space left instead of adding offset and n, which could overflow. With size
    // 100, offset 90 and n 20 the result is 10.
    return n < size - offset ? n : size - offset;
}

size_t chunk_reader::read(uint32_t k, uint64_t offset, void* out, size_t n) const {
    // An out-of-range k has size 0, so the function returns before files_[k] is touched.
    const size_t want = size_t(available(k, offset, n));
    if (want == 0) return 0;
    const file_state& f = files_[k];
    size_t done = 0;
    while (done < want) {
        ssize_t got = ::pread(f.fd, static_cast<char*>(out) + done, want - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int expected = 0;
            // The exchange succeeds only while the stored value is 0, so the first error number
            // survives later failures, even with several threads reading.
            f.error.compare_exchange_strong(expected, errno, std::memory_order_relaxed);
            break;
        }
        if (got == 0) break;  // the file was cut short since it was opened
        done += size_t(got);
    }
    return done;
}

bool chunk_reader::any_error() const {
    for (uint32_t k = 0; k < count_; k++)
        if (error(k)) return true;
    return false;
}

// ---- owner -------------------------------------------------------------------

chunk_set::chunk_set(const char* path) {
    files_ = load_chunks(path, &count_, &complete_);
    if (!files_) count_ = 0;
    reader_ = chunk_reader(files_, count_);
}

// The member defaults make this an empty set, so the reset inside the assignment closes nothing.
chunk_set::chunk_set(chunk_set&& o) noexcept { *this = std::move(o); }

chunk_set& chunk_set::operator=(chunk_set&& o) noexcept {
    if (this != &o) {
        reset();
        files_ = o.files_;
        count_ = o.count_;
        complete_ = o.complete_;
        reader_ = std::move(o.reader_);
        // The source gives up the array, so its destructor does not close files that now belong
        // here.
        o.files_ = nullptr;
        o.count_ = 0;
    }
    return *this;
}

// Calling it again is harmless, as the cleared pointer skips the close.
void chunk_set::reset() {
    if (files_) close_chunks(files_, count_);
    files_ = nullptr;
    count_ = 0;
    reader_ = chunk_reader();
}

clip_identity chunk_set::identity() const {
    clip_identity id;
    for (uint32_t k = 0; k < count_; k++) id.push_back(reader_.identity(k));
    return id;
}

void chunk_set::keep_beyond_request() {
    // Function, array and count are the same as those load_chunks recorded. Closing the files
    // remains the job of reset.
    if (files_) fault_cleanup_pop(close_chunks_after_fault, files_, count_);
}
