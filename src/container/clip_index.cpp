#include "container/clip_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/fault_cleanup.h"
#include "common/settings.h"
#include "common/sys_error.h"
#include "container/byte_reader.h"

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

// The index file's path: the container path with its last three characters as "IDX".
char* index_path(const char* path, const char* who) {
    size_t n = std::strlen(path);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (!p) {
        std::fprintf(stderr, "%s: malloc error (requested size %zu)\n", who, n + 1);
        return nullptr;
    }
    std::memcpy(p, path, n + 1);
    if (n < 3) {
        std::free(p);
        return nullptr;
    }
    std::memcpy(p + n - 3, "IDX", 3);
    return p;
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

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// ---- temporary index files --------------------------------------------------
// An index is written as "<index name>.tmp.<pid>.<n>" beside it and renamed into
// place, so a concurrent load_index sees the old file or the whole new one. The
// index name is cut when the whole would pass the longest name a directory holds.

constexpr const char* TMP_SUFFIX = ".tmp.";

std::string temp_stem(const std::string& index_name) {
    const size_t room = NAME_MAX - std::strlen(TMP_SUFFIX) - 24;  // the pid and the serial
    return index_name.substr(0, std::min(index_name.size(), room)) + TMP_SUFFIX;
}

// The pid of a temporary name of this stem ("<stem><pid>.<n>"), or 0.
pid_t temp_writer(const char* name, const std::string& stem) {
    if (std::strncmp(name, stem.c_str(), stem.size()) != 0) return 0;
    const char* p = name + stem.size();
    char* end = nullptr;
    long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '.' || pid <= 0) return 0;
    const char* serial = end + 1;
    if (!*serial) return 0;
    for (const char* q = serial; *q; q++)
        if (*q < '0' || *q > '9') return 0;
    return pid_t(pid);
}

// Removes the temporary files of this index left by writers that no longer run
// (a program killed while it wrote). A live writer's file is left to it.
void remove_leftover_temps(const std::string& dir, const std::string& stem) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(d)) {
        pid_t pid = temp_writer(e->d_name, stem);
        if (pid != 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) dead.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : dead) ::unlink((dir + name).c_str());
}

// Writes the index file; false when anything fails (nothing is left behind then).
bool write_index_file(const char* path, const uint8_t* main_header52, uint32_t count, const uint8_t* index) {
    // A folder named like a clip is no clip: nothing is written beside it.
    struct stat main_st;
    if (::stat(path, &main_st) != 0 || !S_ISREG(main_st.st_mode)) return false;
    malloc_ptr<char> target(index_path(path, "save_index"));
    if (!target) return false;
    static std::atomic<unsigned> serial{0};
    const char* slash = std::strrchr(target.get(), '/');
    const std::string dir(target.get(), slash ? size_t(slash - target.get() + 1) : 0);
    const std::string stem = temp_stem(slash ? slash + 1 : target.get());
    remove_leftover_temps(dir, stem);
    const std::string tmp =
        dir + stem + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));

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
        ok = ok && ::rename(tmp.c_str(), target.get()) == 0;
        if (!ok) ::unlink(tmp.c_str());
    }
    return ok;
}

// ---- indexes kept in memory -------------------------------------------------
// Where the index file cannot be written, the index built is kept here for the
// run, with the identity of the files it was built from.

struct kept_index {
    clip_identity identity;
    std::vector<uint8_t> block;
};

std::mutex g_kept_lock;
std::map<std::string, kept_index>* g_kept = nullptr;  // made on first use, freed at exit

uint8_t* copy_block(const uint8_t* block, size_t n) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(n));
    if (copy) std::memcpy(copy, block, n);
    return copy;
}

uint8_t* find_kept(const char* path, const clip_identity& id) {
    fault_guarded_lock hold(g_kept_lock);
    if (!g_kept) return nullptr;
    auto it = g_kept->find(path);
    if (it == g_kept->end() || it->second.identity != id) return nullptr;
    return copy_block(it->second.block.data(), it->second.block.size());
}

void keep_index(const char* path, const clip_identity& id, const uint8_t* index) {
    try {
        kept_index k{id, std::vector<uint8_t>(index, index + byte_reader::le32(index + 4))};
        fault_guarded_lock hold(g_kept_lock);
        if (!g_kept) g_kept = new std::map<std::string, kept_index>;
        (*g_kept)[path] = std::move(k);
    } catch (const std::bad_alloc&) {
        // not kept: the next request builds it again
    }
}

void forget_kept(const char* path) {
    fault_guarded_lock hold(g_kept_lock);
    if (g_kept) g_kept->erase(path);
}

// ---- building ---------------------------------------------------------------

// Block heads read through a window of the file: besides frames, most blocks
// are small and follow one another, so one read serves many heads.
class head_window {
public:
    head_window(const chunk_reader& r, uint32_t k) : r_(r), k_(k) {}
    // The 16 bytes at offset, or fewer at the end of the file (or on a read error).
    size_t read(uint64_t offset, uint8_t* out) {
        if (offset < start_ || offset - start_ + KRX_HEAD_SIZE > len_) {
            if (buf_.empty()) buf_.resize(WINDOW);
            start_ = offset;
            len_ = r_.read(k_, offset, buf_.data(), WINDOW);
        }
        const uint64_t in = offset - start_;
        const size_t n = size_t(std::min<uint64_t>(KRX_HEAD_SIZE, in < len_ ? len_ - in : 0));
        std::memcpy(out, buf_.data() + in, n);
        return n;
    }

private:
    static constexpr size_t WINDOW = 4096;
    const chunk_reader& r_;
    uint32_t k_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0;
    size_t len_ = 0;
};

uint8_t* make_index_from(const chunk_reader& r) {
    std::vector<index_sort_record> records;
    uint64_t clip_guid = 0;
    try {
        for (uint32_t k = 0; k < r.count(); k++) {
            head_window window(r, k);
            uint64_t offset = 0;
            for (;;) {
                uint8_t head[KRX_HEAD_SIZE];
                size_t got = window.read(offset, head);
                if (got < KRX_HEAD_SIZE) {
                    if (int err = r.error(k))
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
                    if (!r.read_exact(k, offset, b, want)) break;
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
    for (const index_sort_record& rec : records) {
        put_le16(e, rec.file_number);
        e[3] = uint8_t(rec.entry_type);
        put_le64(e + 4, rec.block_offset);
        e += XREF_ENTRY_SIZE;
    }
    return index;
}

// build_index, also telling the caller the index it built: saved only when
// `persist` and every file read; *saved tells whether the index file now holds it.
// A file that failed to read (a card that drops out) is indexed only up to the
// failure: saved, that index would stay short for good, as the files did not change.
uint8_t* build_index_kept(const char* path, const chunk_reader& r, bool persist, bool* saved) {
    *saved = false;
    if (r.count() == 0) return nullptr;
    uint8_t header[KRXI_SIZE] = {};  // bytes past what was read stay zero
    if (r.read(0, 0, header, KRXI_SIZE) < KRXI_SIZE) {
        if (int err = r.error(0))
            std::fprintf(stderr, "build_index: fread error: %s\n", sys_error_text(err).c_str());
        else
            std::fprintf(stderr, "build_index: could not read main header\n");
    }
    uint8_t* index = make_index_from(r);
    if (index && persist && !r.any_error()) *saved = write_index_file(path, header, r.count(), index);
    return index;
}

// The index file's XREF block (see load_index) and the file's modification time.
uint8_t* load_index_file(const char* path, timespec* mtime) {
    malloc_ptr<char> name(index_path(path, "load_index"));
    if (!name) return nullptr;
    FILE* opened = krx_open(name.get());
    if (!opened) return nullptr;
    // Also closed by the operation guard when a fault cuts the walk short.
    fault_guarded_stream stream(opened);
    FILE* f = stream.get();
    const chunk_reader r(&f, 1);
    if (mtime) *mtime = r.identity(0).mtime;

    uint8_t* result = nullptr;
    uint64_t pos = 0;
    for (;;) {
        uint8_t head[KRX_HEAD_SIZE];
        if (!r.read_exact(0, pos, head, KRX_HEAD_SIZE)) break;
        krx_block_header h = krx_decode_head(head);
        if (h.block_type == KRX_XREF) {
            std::free(result);
            result = nullptr;
            // The size is checked against the file before anything is allocated.
            if (h.block_size >= XREF_HEAD_SIZE && r.available(0, pos, h.block_size) == h.block_size) {
                uint8_t* block = static_cast<uint8_t*>(std::malloc(h.block_size));
                if (block && r.read_exact(0, pos, block, h.block_size) &&
                    XREF_HEAD_SIZE + XREF_ENTRY_SIZE * uint64_t(byte_reader::le32(block + 20)) <= h.block_size) {
                    result = block;
                } else {
                    std::free(block);
                }
            }
        }
        if (h.block_size == 0) break;  // the position would not advance
        pos += h.block_size;
    }
    return result;
}

}  // namespace

uint8_t* make_index(FILE** files, uint32_t count) { return make_index_from(chunk_reader(files, count)); }

void build_index(const char* path, FILE** files, uint32_t count) {
    if (!files || count == 0 || !files[0]) return;
    bool saved;
    std::free(build_index_kept(path, chunk_reader(files, count), true, &saved));
}

void save_index(const char* path, const uint8_t* main_header52, uint32_t count, const uint8_t* index) {
    if (index) write_index_file(path, main_header52, count, index);
}

uint8_t* load_index(const char* path) { return load_index_file(path, nullptr); }

uint8_t* create_and_load_index(const chunk_set& set, const char* path) {
    if (!set) return nullptr;
    bool saved = false;
    uint8_t* built = build_index_kept(path, set.reader(), set.complete(), &saved);
    if (!built) return load_index(path);
    if (saved) {
        forget_kept(path);
        if (uint8_t* loaded = load_index(path)) {
            std::free(built);
            return loaded;
        }
    } else if (set.complete() && !set.reader().any_error()) {
        keep_index(path, set.identity(), built);
    }
    // Not on disk (read-only directory, incomplete set, a file that failed to read): served from memory.
    return built;
}

uint8_t* load_or_create_index(const chunk_set& set, const char* path) {
    if (!set) return nullptr;
    const clip_identity id = set.identity();
    if (uint8_t* kept = find_kept(path, id)) return kept;
    timespec written{};
    if (uint8_t* index = load_index_file(path, &written)) {
        // A file changed after the index was written (copied in, still being
        // recorded, replaced): the index may lack its blocks. A change in the
        // same tick of the file clock may have come after it too.
        if (later(written, clip_latest_change(id))) return index;
        std::free(index);
    }
    return create_and_load_index(set, path);
}

uint8_t* create_and_load_index(const char* path) { return create_and_load_index(chunk_set(path), path); }

uint8_t* load_or_create_index(const char* path) { return load_or_create_index(chunk_set(path), path); }

uint32_t count_indexed_video_frames(const char* path) {
    krx_clip clip = krx_open_clip(path);
    return krx_clip_video_frames(clip);
}

void clip_index_free_all() {
    fault_guarded_lock hold(g_kept_lock);
    delete g_kept;
    g_kept = nullptr;
}

uint32_t krx_index_entry_count(const uint8_t* index) {
    const uint32_t size = byte_reader::le32(index + 4);
    const uint32_t fit = size >= XREF_HEAD_SIZE ? (size - XREF_HEAD_SIZE) / XREF_ENTRY_SIZE : 0;
    return std::min(byte_reader::le32(index + 20), fit);
}

xref_entry krx_index_entry(const uint8_t* index, uint32_t i) {
    // An entry past the count is no entry: its place may lie outside the block.
    if (i >= krx_index_entry_count(index)) return xref_entry{};
    return krx_decode_xref_entry(index + XREF_HEAD_SIZE + XREF_ENTRY_SIZE * size_t(i));
}

uint32_t krx_index_video_count(const uint8_t* index) {
    uint32_t n = krx_index_entry_count(index), video = 0;
    for (uint32_t i = 0; i < n; i++) video += krx_index_entry(index, i).entry_type == 1;
    return video;
}

krx_clip krx_open_clip(const char* path) {
    krx_clip clip;
    clip.path = path;
    clip.chunks = chunk_set(path);
    if (clip.chunks) clip.index.reset(load_or_create_index(clip.chunks, path));
    return clip;
}

uint32_t krx_clip_video_frames(krx_clip& clip) {
    if (!clip.index) return 0;
    uint32_t n = krx_index_video_count(clip.index.get());
    if (n) return n;
    // An index without frames may be stale: build it once more.
    clip.index.reset(create_and_load_index(clip.chunks, clip.path));
    return clip.index ? krx_index_video_count(clip.index.get()) : 0;
}
