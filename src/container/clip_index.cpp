#include "container/clip_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "common/sys_error.h"
#include "common/fault_cleanup.h"
#include "common/settings.h"

using corvex::byte_reader;
using corvex::put_le16;
using corvex::put_le32;
using corvex::put_le64;
using corvex::sys_error_text;

namespace {

struct index_sort_record {
    uint64_t sort_key;
    uint64_t block_offset;
    uint16_t file_number;
    uint16_t entry_type;
};

char* copy_path(const char* path, const char* who) {
    size_t n = std::strlen(path) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (!copy) {
        std::fprintf(stderr, "%s: malloc error (requested size %zu)\n", who, n);
        return nullptr;
    }
    std::memcpy(copy, path, n);
    return copy;
}

// The index file's path: the container path with its last three characters as "IDX".
char* index_path(const char* path, const char* who) {
    char* p = copy_path(path, who);
    if (!p) return nullptr;
    size_t n = std::strlen(p);
    if (n < 3) {
        std::free(p);
        return nullptr;
    }
    std::memcpy(p + n - 3, "IDX", 3);
    return p;
}

uint32_t count_video_entries(const uint8_t* index) {
    uint32_t n = krx_index_entry_count(index), video = 0;
    for (uint32_t i = 0; i < n; i++) video += index[XREF_HEAD_SIZE + XREF_ENTRY_SIZE * size_t(i) + 3] == 1;
    return video;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes the index file under a temporary name beside it and renames it into place,
// so a concurrent load_index sees the old file or the whole new one. False when
// anything fails; nothing is left behind then.
bool write_index_file(const char* path, const uint8_t* main_header52, uint32_t count, const uint8_t* index) {
    char* target = index_path(path, "save_index");
    if (!target) return false;
    static std::atomic<unsigned> serial{0};
    // A short name of its own: the index's name plus a suffix would pass the
    // longest name a directory holds when the clip's name is near it.
    const char* slash = std::strrchr(target, '/');
    std::string tmp = std::string(target, slash ? size_t(slash - target + 1) : 0) + ".idx.tmp." +
                      std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));

    uint8_t header[KRXI_SIZE] = {};
    if (main_header52) std::memcpy(header, main_header52, KRXI_SIZE);
    put_le32(header + 4, KRXI_SIZE);
    put_le16(header + 24, uint16_t(count + 1));
    std::memset(header + 36, 0, 8);

    // The process runs with mask 0 once mounted; the file takes the start-up mask.
    mode_t mode = 0666 & ~mode_t(corvex_startup_umask()) & ~mode_t(S_IWOTH);
    bool ok = false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        ok = ::fchmod(fd, mode) == 0 && write_all(fd, header, KRXI_SIZE) &&
             write_all(fd, index, byte_reader::le32(index + 4));
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(tmp.c_str(), target) == 0;
        if (!ok) ::unlink(tmp.c_str());
    }
    std::free(target);
    return ok;
}

// build_index, also telling the caller the index it built: saved only when
// `persist`; *saved tells whether the index file now holds it.
uint8_t* build_index_kept(const char* path, FILE** files, uint32_t count, bool persist, bool* saved) {
    *saved = false;
    if (!files || count == 0 || !files[0]) return nullptr;
    uint8_t header[KRXI_SIZE] = {};
    FILE* main = files[0];
    if (fseeko(main, 0, SEEK_SET) == 0) {
        size_t got = std::fread(header, 1, KRXI_SIZE, main);
        if (got < KRXI_SIZE) {
            int err = errno;
            if (std::ferror(main))
                std::fprintf(stderr, "build_index: fread error: %s\n", sys_error_text(err).c_str());
            else
                std::fprintf(stderr, "build_index: could not read main header\n");
            // bytes past what was read stay zero
            std::memset(header + got, 0, KRXI_SIZE - got);
        }
    }
    uint8_t* index = make_index(files, count);
    if (index && persist) *saved = write_index_file(path, header, count, index);
    return index;
}

}  // namespace

namespace {

// After a fault in the request that opened the set.
void close_chunks_after_fault(void* files, uint64_t count) { close_chunks(static_cast<FILE**>(files), uint32_t(count)); }

}  // namespace

FILE** load_chunks(const char* path, uint32_t* count) { return load_chunks(path, count, nullptr); }

FILE** load_chunks(const char* path, uint32_t* count, bool* complete) {
    if (complete) *complete = true;
    *count = 0;
    char* name = copy_path(path, "load_chunks");
    if (!name) return nullptr;
    FILE** files = static_cast<FILE**>(std::malloc(sizeof(FILE*)));
    if (!files) {
        std::free(name);
        return nullptr;
    }
    FILE* main = krx_open(path);
    if (!main) {
        int err = errno;
        std::fprintf(stderr, "load_chunks: fopen('%s') error: %s\n", path, sys_error_text(err).c_str());
        std::free(name);
        std::free(files);
        return nullptr;
    }
    files[0] = main;
    uint32_t n = 1;
    size_t len = std::strlen(name);
    for (int j = 0; j < int(KRX_MAX_CHUNK_FILES) - 1 && len >= 2; j++) {
        FILE** grown = static_cast<FILE**>(std::realloc(files, sizeof(FILE*) * (n + 1)));
        if (!grown) {
            if (complete) *complete = false;
            break;
        }
        files = grown;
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
    fault_cleanup_pop(close_chunks_after_fault, files, count);
    for (uint32_t i = 0; i < count; i++)
        if (files[i]) std::fclose(files[i]);
    std::free(files);
}

uint8_t* make_index(FILE** files, uint32_t count) {
    std::vector<index_sort_record> records;
    uint64_t clip_guid = 0;
    try {
        for (uint32_t k = 0; files && k < count; k++) {
            FILE* f = files[k];
            if (!f || fseeko(f, 0, SEEK_SET) != 0) continue;
            uint64_t offset = 0;
            for (;;) {
                uint8_t head[KRX_HEAD_SIZE];
                size_t got = std::fread(head, 1, KRX_HEAD_SIZE, f);
                if (got < KRX_HEAD_SIZE) {
                    int err = errno;
                    if (std::ferror(f))
                        std::fprintf(stderr, "make_index: File #%d, %zu bytes read, fread error: %s\n", int(k), got,
                                     sys_error_text(err).c_str());
                    break;
                }
                krx_block_header h = krx_decode_head(head);
                if (h.block_size < KRX_MIN_BLOCK_SIZE || h.block_size > KRX_MAX_BLOCK_SIZE) {
                    std::fprintf(stderr, "make_index: Invalid header size: %d bytes at 0x%08llX\n",
                                 int32_t(h.block_size), static_cast<unsigned long long>(offset));
                    break;
                }
                uint64_t key = h.timestamp;
                if (h.block_type == KRX_KRXI) {
                    uint8_t b[KRXI_SIZE] = {};
                    size_t want = std::min<size_t>(h.block_size, KRXI_SIZE);
                    if (fseeko(f, off_t(offset), SEEK_SET) != 0 || std::fread(b, 1, want, f) != want) break;
                    krxi_block x = krx_decode_krxi(b);
                    if (x.file_number == 0)
                        clip_guid = x.clip_guid;
                    else if (x.clip_guid != clip_guid)
                        break;  // a chunk file of another clip
                    key = 0;    // bytes 8..15 of a file header are not a time
                }
                if (h.block_type != KRX_NULL) {
                    uint16_t type = h.block_type == KRX_VIDF ? 1 : h.block_type == KRX_AUDF ? 2 : 0;
                    records.push_back({key, offset, uint16_t(k), type});
                }
                offset += h.block_size;
                if (fseeko(f, off_t(offset), SEEK_SET) != 0) break;
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }

    uint64_t size = XREF_HEAD_SIZE + XREF_ENTRY_SIZE * uint64_t(records.size());
    if (size > UINT32_MAX) return nullptr;
    // Equal keys keep scan order: files in set order, blocks in file order.
    std::stable_sort(records.begin(), records.end(),
                     [](const index_sort_record& a, const index_sort_record& b) { return a.sort_key < b.sort_key; });
    uint8_t* index = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
    if (!index) return nullptr;
    put_le32(index, KRX_XREF);
    put_le32(index + 4, uint32_t(size));
    put_le32(index + 20, uint32_t(records.size()));
    uint8_t* e = index + XREF_HEAD_SIZE;
    for (const index_sort_record& r : records) {
        put_le16(e, r.file_number);
        e[3] = uint8_t(r.entry_type);
        put_le64(e + 4, r.block_offset);
        e += XREF_ENTRY_SIZE;
    }
    return index;
}

void build_index(const char* path, FILE** files, uint32_t count) {
    bool saved;
    std::free(build_index_kept(path, files, count, true, &saved));
}

void save_index(const char* path, const uint8_t* main_header52, uint32_t count, const uint8_t* index) {
    if (index) write_index_file(path, main_header52, count, index);
}

uint8_t* load_index(const char* path) {
    char* name = index_path(path, "load_index");
    if (!name) return nullptr;
    FILE* opened = krx_open(name);
    std::free(name);
    if (!opened) return nullptr;
    // Also closed by the operation guard when a fault cuts the walk short.
    fault_guarded_stream stream(opened);
    FILE* f = stream.get();
    struct stat st;
    if (::fstat(fileno(f), &st) != 0) return nullptr;
    const uint64_t file_size = uint64_t(st.st_size);

    uint8_t* result = nullptr;
    int64_t last = -1;
    for (;;) {
        off_t pos = ftello(f);
        if (pos < 0 || int64_t(pos) <= last) break;
        last = pos;
        uint8_t head[KRX_HEAD_SIZE];
        if (std::fread(head, 1, KRX_HEAD_SIZE, f) != KRX_HEAD_SIZE) break;
        krx_block_header h = krx_decode_head(head);
        uint64_t next = uint64_t(pos) + h.block_size;
        if (h.block_type == KRX_XREF) {
            std::free(result);
            result = nullptr;
            // Sizes are checked in 64 bits before anything is allocated.
            uint64_t left = file_size > uint64_t(pos) ? file_size - uint64_t(pos) : 0;
            if (h.block_size >= XREF_HEAD_SIZE && h.block_size <= left) {
                uint8_t* block = static_cast<uint8_t*>(std::malloc(h.block_size));
                if (block && fseeko(f, pos, SEEK_SET) == 0 && std::fread(block, 1, h.block_size, f) == h.block_size &&
                    XREF_HEAD_SIZE + XREF_ENTRY_SIZE * uint64_t(byte_reader::le32(block + 20)) <= h.block_size) {
                    result = block;
                } else {
                    std::free(block);
                }
            }
        }
        if (fseeko(f, off_t(next), SEEK_SET) != 0) break;
    }
    return result;
}

uint8_t* create_and_load_index(const char* path) {
    uint32_t count = 0;
    bool complete = true;
    FILE** files = load_chunks(path, &count, &complete);
    if (!files) return nullptr;
    bool saved = false;
    uint8_t* built = build_index_kept(path, files, count, complete, &saved);
    close_chunks(files, count);
    if (!built) return load_index(path);
    if (saved) {
        if (uint8_t* loaded = load_index(path)) {
            std::free(built);
            return loaded;
        }
    }
    // Not on disk (read-only directory, incomplete set): this request is served from memory.
    return built;
}

uint8_t* load_or_create_index(const char* path) {
    uint8_t* index = load_index(path);
    return index ? index : create_and_load_index(path);
}

uint32_t count_indexed_video_frames(const char* path) {
    uint8_t* index = load_or_create_index(path);
    if (!index) return 0;
    uint32_t n = count_video_entries(index);
    std::free(index);
    if (n) return n;
    // An index without frames may be stale: build it once more.
    index = create_and_load_index(path);
    if (!index) return 0;
    n = count_video_entries(index);
    std::free(index);
    return n;
}

uint32_t krx_index_entry_count(const uint8_t* index) { return byte_reader::le32(index + 20); }

xref_entry krx_index_entry(const uint8_t* index, uint32_t i) {
    return krx_decode_xref_entry(index + XREF_HEAD_SIZE + XREF_ENTRY_SIZE * size_t(i));
}
