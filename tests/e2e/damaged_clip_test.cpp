// Damaged and hostile input mounted for real: cut, empty, garbage and lying
// containers, broken payloads of every layout, stale index files, odd file
// kinds and names, next to a good clip. Every listing and read must finish
// (errors are fine when they are clear ones), the good clip must keep its
// bytes and the program must still serve at the end. A seeded pass of mutated
// clips follows.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/operations_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::payload_layout;
using corvex::test::simple_clip;
using corvex::test::simple_clip_options;
using corvex_test::corvex_mount;
using corvex_test::mount_options;
using corvex_test::process_result;

process_result sh(const std::string& command, int timeout_s = 30) {
    return corvex_test::run_shell(command, timeout_s);
}

std::string q(const std::string& s) { return corvex::test::shell_quote(s); }

// Error texts a tool may print for a damaged file: the mount refused it
// (ENOENT), could not produce it (EIO), or the kernel refused the name.
bool only_clear_errors(const std::string& err) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("records in") != std::string::npos || line.find("records out") != std::string::npos ||
            line.find("bytes") != std::string::npos)
            continue;  // dd's summary
        if (line.find("No such file or directory") == std::string::npos &&
            line.find("Input/output error") == std::string::npos &&
            line.find("File name too long") == std::string::npos)
            return false;
    }
    return true;
}

// What the program's error stream must never show: a fault the guards caught
// (in the plain build) or a sanitizer report (in the sanitizer build).
void expect_no_fault_reports(const std::string& err) {
    for (const char* bad : {"caught exception", "AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer"})
        EXPECT_EQ(err.find(bad), std::string::npos) << bad << " in:\n" << err.substr(0, 20000);
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Offsets of the blocks of one type among a file's block offsets.
std::vector<uint64_t> blocks_of(const bytes& data, const std::vector<uint64_t>& offsets, const char (&type)[5]) {
    std::vector<uint64_t> out;
    for (uint64_t off : offsets)
        if (off + 4 <= data.size() && std::memcmp(data.data() + off, type, 4) == 0) out.push_back(off);
    return out;
}

struct clip_file {
    simple_clip clip;
    bytes main;
};

clip_file small_clip(const std::string& dir, const std::string& name, payload_layout layout, int frames = 3,
                     int chunk_files = 0, uint32_t seed = 5) {
    simple_clip_options o;
    o.frames = frames;
    o.width = 16;
    o.height = 8;
    o.bpp = layout == payload_layout::lj92 ? 14 : 12;
    o.layout = layout;
    o.chunk_files = chunk_files;
    o.seed = seed;
    clip_file c{corvex::test::make_simple_clip(dir, name, o), {}};
    c.main = corvex::test::read_file(c.clip.path);
    return c;
}

void cut_file(const std::string& path, uint64_t size) { ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0) << path; }

// Builds the damaged half of the source tree in dir, one entry per case
// (a clip, its chunk or index files, a folder or a special file). Returns the
// names the cases have in dir.
std::vector<std::string> build_damaged_tree(const std::string& dir) {
    using namespace corvex::test;
    std::vector<std::string> names;
    auto note = [&](const std::string& n) { names.push_back(n); };
    std::mt19937 rng(1234);

    {  // main file cut in the middle of a frame block
        clip_file c = small_clip(dir, "CUT.KRX", payload_layout::packed);
        auto v = blocks_of(c.main, c.clip.file_block_offsets[0], "VIDF");
        cut_file(c.clip.path, v[1] + 40);
        note("CUT.KRX");
    }
    {  // cut inside a block head, and inside the file header
        clip_file c = small_clip(dir, "CUTHEAD.KRX", payload_layout::lzma);
        auto v = blocks_of(c.main, c.clip.file_block_offsets[0], "VIDF");
        cut_file(c.clip.path, v[2] + 7);
        small_clip(dir, "CUTKRXI.KRX", payload_layout::packed);
        cut_file(dir + "/CUTKRXI.KRX", 30);
        note("CUTHEAD.KRX");
        note("CUTKRXI.KRX");
    }
    write_file(dir + "/EMPTY.KRX", {});
    note("EMPTY.KRX");
    {  // first chunk file missing (the second one is never reached), and a cut chunk file
        clip_file a = small_clip(dir, "NOCHUNK.KRX", payload_layout::packed, 6, 2);
        std::remove(chunk_path(a.clip.path, 1).c_str());
        clip_file b = small_clip(dir, "CUTCHUNK.KRX", payload_layout::lj92, 6, 2);
        bytes k = read_file(chunk_path(b.clip.path, 1));
        auto v = blocks_of(k, b.clip.file_block_offsets[1], "VIDF");
        cut_file(chunk_path(b.clip.path, 1), v[0] + 50);
        note("NOCHUNK.KRX");
        note("CUTCHUNK.KRX");
    }
    {  // garbage under a clip's name; bytes that are all heads of one byte value
        bytes g(5000);
        for (auto& b : g) b = uint8_t(rng());
        write_file(dir + "/GARBAGE.KRX", g);
        write_file(dir + "/ONES.KRX", bytes(4096, 0xFF));
        write_file(dir + "/TEXT.KRX", bytes{'h', 'e', 'l', 'l', 'o', '\n'});
        note("GARBAGE.KRX");
        note("ONES.KRX");
        note("TEXT.KRX");
    }
    // Frame blocks whose declared size lies, in every layout.
    struct lie {
        const char* name;
        payload_layout layout;
        uint32_t block_size;  // 0: past the end of the file by 1000
        uint32_t payload_gap;
    };
    const lie lies[] = {
        {"SMALL_P.KRX", payload_layout::packed, 16, 0},        {"SMALL_Z.KRX", payload_layout::lzma, 20, 0},
        {"SMALL_J.KRX", payload_layout::lj92, 33, 0},          {"HUGE_P.KRX", payload_layout::packed, 0x40000000, 0},
        {"HUGE_Z.KRX", payload_layout::lzma, 0x40000000, 0},   {"HUGE_J.KRX", payload_layout::lj92, 0x40000000, 0},
        {"PAST_Z.KRX", payload_layout::lzma, 0, 0},            {"PAST_J.KRX", payload_layout::lj92, 0, 0},
        {"BAD_SIZE.KRX", payload_layout::packed, 8, 0},        {"NEG_SIZE.KRX", payload_layout::lzma, 0xFFFFFFF0, 0},
        {"GAP_P.KRX", payload_layout::packed, 0, 0xFFFFFFF0},  {"GAP_Z.KRX", payload_layout::lzma, 0, 0xFFFFFF00},
        {"GAP_J.KRX", payload_layout::lj92, 0, 0x7FFFFFFF},
    };
    for (const lie& l : lies) {
        clip_file c = small_clip(dir, l.name, l.layout);
        auto v = blocks_of(c.main, c.clip.file_block_offsets[0], "VIDF");
        for (uint64_t off : v) {
            uint32_t size = l.block_size ? l.block_size : uint32_t(c.main.size() - off + 1000);
            if (l.payload_gap == 0) poke_le32(c.main, off + 4, size);
            else poke_le32(c.main, off + 28, l.payload_gap);
        }
        write_file(c.clip.path, c.main);
        note(l.name);
    }
    {  // payloads that do not decode
        clip_file z = small_clip(dir, "BADLZMA.KRX", payload_layout::lzma);
        auto v = blocks_of(z.main, z.clip.file_block_offsets[0], "VIDF");
        poke_le32(z.main, v[0] + 32, 0xFFFFFFFF);                              // unpacked size
        z.main[v[1] + 32 + 4] = 0xFF;                                          // properties
        for (size_t i = 0; i < 12; i++) z.main[v[2] + 32 + 9 + i] ^= 0x5A;     // stream
        write_file(z.clip.path, z.main);

        clip_file j = small_clip(dir, "BADLJ92.KRX", payload_layout::lj92);
        v = blocks_of(j.main, j.clip.file_block_offsets[0], "VIDF");
        // frame 0: the frame header claims 65535 x 65535; frame 1: a damaged
        // middle; frame 2: a precision of 0
        auto find_marker = [&](uint64_t from, uint8_t m) {
            for (uint64_t i = from; i + 1 < j.main.size(); i++)
                if (j.main[i] == 0xFF && j.main[i + 1] == m) return i;
            return uint64_t(0);
        };
        uint64_t sof = find_marker(v[0] + 36, 0xC3);
        if (sof) {
            j.main[sof + 5] = j.main[sof + 6] = j.main[sof + 7] = j.main[sof + 8] = 0xFF;
        }
        for (size_t i = 0; i < 40; i++) j.main[v[1] + 36 + 2 + i * 3] = uint8_t(rng());
        sof = find_marker(v[2] + 36, 0xC3);
        if (sof) j.main[sof + 4] = 0;
        write_file(j.clip.path, j.main);

        clip_file p = small_clip(dir, "BADPACKED.KRX", payload_layout::packed);
        v = blocks_of(p.main, p.clip.file_block_offsets[0], "VIDF");
        // the last frame's payload ends early: the block is cut short and the debug log follows
        bytes cut(p.main.begin(), p.main.begin() + long(v[2] + 32 + 20));
        write_file(p.clip.path, cut);
        note("BADLZMA.KRX");
        note("BADLJ92.KRX");
        note("BADPACKED.KRX");
    }
    {  // raw formats that make no sense: sizes, bit depths
        struct fmt {
            const char* name;
            uint16_t w, h;
            int32_t bpp;
            payload_layout layout;
        };
        const fmt fmts[] = {
            {"WIDE.KRX", 65535, 65535, 12, payload_layout::packed},
            {"WRAP.KRX", 65535, 32769, 12, payload_layout::packed},
            {"BIG.KRX", 4096, 4096, 12, payload_layout::lzma},
            {"BIGJ.KRX", 4096, 4096, 14, payload_layout::lj92},
            {"ZERO.KRX", 0, 0, 12, payload_layout::packed},
            {"BPP0.KRX", 16, 8, 0, payload_layout::packed},
            {"BPP17.KRX", 16, 8, 17, payload_layout::lzma},
            {"BPPNEG.KRX", 16, 8, -5, payload_layout::packed},
        };
        for (const fmt& f : fmts) {
            clip_file c = small_clip(dir, f.name, f.layout);
            for (uint64_t off : blocks_of(c.main, c.clip.file_block_offsets[0], "RAWI")) {
                poke_le16(c.main, off + 16, f.w);
                poke_le16(c.main, off + 18, f.h);
                poke_le32(c.main, off + 44, uint32_t(f.bpp));
            }
            write_file(c.clip.path, c.main);
            note(f.name);
        }
    }
    {  // fields of the metadata blocks at values no camera writes
        struct poke {
            const char* name;
            const char type[5];
            uint32_t offset;
            int width;  // bytes: 2, 4 or 8
            uint64_t value;
        };
        const poke pokes[] = {
            {"FPS0.KRX", "KRXI", 44, 4, 0},
            {"FPSDEN.KRX", "KRXI", 48, 4, 0xFFFFFFFF},
            {"WAVCH0.KRX", "WAVI", 18, 2, 0},
            {"WAVBITS0.KRX", "WAVI", 30, 2, 0},
            {"WAVBITSBIG.KRX", "WAVI", 30, 2, 0xFFFF},
            {"WAVRATE.KRX", "WAVI", 24, 4, 0xFFFFFFFF},
            {"AUDGAP.KRX", "AUDF", 20, 4, 0xFFFFFFF0},
            {"AUDSIZE.KRX", "AUDF", 4, 4, 0x40000000},
            {"AUDSMALL.KRX", "AUDF", 4, 4, 16},
            {"DEBGLEN.KRX", "DEBG", 20, 4, 0xFFFFFFFF},
            {"DEBGLONG.KRX", "DEBG", 20, 4, 100000},
            {"DEBGSIZE.KRX", "DEBG", 4, 4, 17},
            {"CLOCK.KRX", "RTCI", 16, 8, 0xFFFFFFFFFFFFFFFF},
            {"CLOCKYEAR.KRX", "RTCI", 26, 2, 0xFFFF},
            {"CLOCKTIME.KRX", "RTCI", 8, 8, 0xFFFFFFFFFFFFFFFF},
            {"FRAMETIME.KRX", "VIDF", 8, 8, 0},
            {"NAMES.KRX", "IDNT", 16, 8, 0x2525252525252525},
            {"LENSNAME.KRX", "LENS", 32, 8, 0xFFFFFFFFFFFFFFFF},
            {"EXPO.KRX", "EXPO", 32, 8, 0},
            {"WBAL.KRX", "WBAL", 20, 8, 0xFFFFFFFFFFFFFFFF},
            {"BLACK.KRX", "RAWI", 48, 4, 0x7FFFFFFF},
            {"WHITE.KRX", "RAWI", 52, 4, 0x80000000},
            {"CROP.KRX", "RAWI", 56, 8, 0x8000000080000000},
            {"ACTIVE.KRX", "RAWI", 72, 8, 0x7FFFFFFF80000000},
            {"BIAS.KRX", "RAWI", 88, 8, 0x0000000080000000},
        };
        for (const poke& k : pokes) {
            clip_file c = small_clip(dir, k.name, payload_layout::lzma);
            auto at = blocks_of(c.main, c.clip.file_block_offsets[0], k.type);
            for (uint64_t off : at) {
                if (k.width == 2) poke_le16(c.main, off + k.offset, uint16_t(k.value));
                if (k.width == 4) poke_le32(c.main, off + k.offset, uint32_t(k.value));
                if (k.width == 8) poke_le64(c.main, off + k.offset, k.value);
            }
            write_file(c.clip.path, c.main);
            note(k.name);
        }
    }
    {  // index files that do not match their clip
        clip_file a = small_clip(dir, "STALEIDX.KRX", payload_layout::lzma);
        std::vector<xref_entry> e;
        auto v = blocks_of(a.main, a.clip.file_block_offsets[0], "VIDF");
        e.push_back({0, 1, 0});                        // a file header as a frame
        e.push_back({0, 1, v[0] + 3});                 // inside a block
        e.push_back({0, 1, uint64_t(a.main.size())});  // at the end
        e.push_back({0, 1, uint64_t(1) << 62});        // far beyond
        e.push_back({9, 1, v[1]});                     // a chunk file the clip lacks
        e.push_back({0, 0, v[2] + 1});                 // a metadata block that is not one
        e.push_back({0, 2, 5});                        // audio inside the header
        e.push_back({0, 1, v[2]});
        write_index_file(a.clip.path, e);

        small_clip(dir, "JUNKIDX.KRX", payload_layout::lj92);
        bytes junk(300);
        for (auto& b : junk) b = uint8_t(rng());
        write_file(dir + "/JUNKIDX.IDX", junk);

        small_clip(dir, "WRAPIDX.KRX", payload_layout::packed);
        bytes idx(52 + 32, 0);
        std::memcpy(idx.data() + 52, "XREF", 4);
        poke_le32(idx, 52 + 4, 32);
        poke_le32(idx, 52 + 20, 0x15555556);  // 12 x count wraps to 8 in 32 bits
        write_file(dir + "/WRAPIDX.IDX", idx);

        small_clip(dir, "BIGIDX.KRX", payload_layout::packed);
        bytes big(52 + 24, 0);
        std::memcpy(big.data() + 52, "XREF", 4);
        poke_le32(big, 52 + 4, 0xFFFFFFF0);
        poke_le32(big, 52 + 20, 0x7FFFFFFF);
        write_file(dir + "/BIGIDX.IDX", big);

        small_clip(dir, "EMPTYIDX.KRX", payload_layout::packed);
        write_file(dir + "/EMPTYIDX.IDX", {});

        // an index that is a folder or a device; a chunk file that is a folder
        small_clip(dir, "DIRIDX.KRX", payload_layout::packed);
        mkdir((dir + "/DIRIDX.IDX").c_str(), 0755);
        small_clip(dir, "DEVIDX.KRX", payload_layout::packed);
        EXPECT_EQ(symlink("/dev/zero", (dir + "/DEVIDX.IDX").c_str()), 0);
        clip_file c = small_clip(dir, "DIRCHUNK.KRX", payload_layout::lzma, 4, 2);
        std::remove(chunk_path(c.clip.path, 1).c_str());
        mkdir(chunk_path(c.clip.path, 1).c_str(), 0755);
        // a chunk file of another clip
        clip_file other = small_clip(dir, "OTHERCHUNK.KRX", payload_layout::packed, 4, 1);
        simple_clip_options o;
        o.clip_guid = 99;
        o.frames = 4;
        o.width = 16;
        o.height = 8;
        o.chunk_files = 1;
        simple_clip foreign = make_simple_clip(dir, "FOREIGN.KRX", o);
        std::rename(chunk_path(foreign.path, 1).c_str(), chunk_path(other.clip.path, 1).c_str());
        note("DIRIDX.KRX");
        note("DEVIDX.KRX");
        note("DIRCHUNK.KRX");
        note("OTHERCHUNK.KRX");
        note("FOREIGN.KRX");
        note("STALEIDX.KRX");
        note("JUNKIDX.KRX");
        note("WRAPIDX.KRX");
        note("BIGIDX.KRX");
        note("EMPTYIDX.KRX");
    }
    small_clip(dir, "NOFRAMES.KRX", payload_layout::packed, 0);
    note("NOFRAMES.KRX");
    {  // a header and nothing else
        clip_writer w(dir + "/HEADONLY.KRX");
        krxi_block k{};
        k.audio_class = 1;
        w.add_krxi(k);
        w.write();
        note("HEADONLY.KRX");
    }
    {  // a folder named like a clip, holding a clip
        mkdir((dir + "/FOLDER.KRX").c_str(), 0755);
        small_clip(dir + "/FOLDER.KRX", "INNER.KRX", payload_layout::packed, 2);
        note("FOLDER.KRX");
    }
    {  // files that are not regular files, or cannot be opened
        small_clip(dir, "LOCKED.KRX", payload_layout::packed);
        chmod((dir + "/LOCKED.KRX").c_str(), 0);
        // A pipe blocks whoever opens it until a writer comes: under a
        // clip's name, as its index file and as its chunk file.
        mkfifo((dir + "/FIFO.KRX").c_str(), 0644);
        small_clip(dir, "FIFOIDX.KRX", payload_layout::packed);
        mkfifo((dir + "/FIFOIDX.IDX").c_str(), 0644);
        clip_file c = small_clip(dir, "FIFOCHUNK.KRX", payload_layout::packed, 4, 1);
        std::remove(chunk_path(c.clip.path, 1).c_str());
        mkfifo(chunk_path(c.clip.path, 1).c_str(), 0644);
        EXPECT_EQ(symlink("nowhere.KRX", (dir + "/DANGLING.KRX").c_str()), 0);
        EXPECT_EQ(symlink("LOOP.KRX", (dir + "/LOOP.KRX").c_str()), 0);
        note("LOCKED.KRX");
        note("FIFO.KRX");
        note("FIFOIDX.KRX");
        note("FIFOCHUNK.KRX");
        note("DANGLING.KRX");
        note("LOOP.KRX");
    }
    {  // names: as long as a name may be (the frame names are then too long),
       // and characters a format string would take for its own
        std::string longest(255 - 4, 'L');
        small_clip(dir, longest + ".KRX", payload_layout::packed, 1);
        std::string shorter(240, 'S');
        small_clip(dir, shorter + ".KRX", payload_layout::packed, 1);
        small_clip(dir, "%s%n%x %d.KRX", payload_layout::packed, 1);
        small_clip(dir, "new\nline.KRX", payload_layout::lzma, 1);
        note(longest + ".KRX");
        note(shorter + ".KRX");
        note("%s%n%x %d.KRX");
        note("new\nline.KRX");
    }
    return names;
}

struct entry {
    std::string path;
    bool dir = false;
};

// Lists a directory in a child with a time-out: "O" and names with a
// directory flag, or "E" and the errno.
std::optional<std::string> list_in_child(const std::string& path) {
    return corvex_test::run_in_child(
        [&]() -> std::string {
            DIR* d = opendir(path.c_str());
            if (!d) return "E" + std::to_string(errno);
            std::string s = "O";
            errno = 0;
            while (const dirent* e = readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                bool is_dir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st;
                    is_dir = lstat((path + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                s += is_dir ? 'D' : 'F';
                s += e->d_name;
                s += '\0';
                errno = 0;  // only readdir's own failure counts
            }
            int err = errno;
            closedir(d);
            if (err) return "E" + std::to_string(err);
            return s;
        },
        std::chrono::seconds(20));
}

// How one file read went: errno of open, of the first failing read (0: none), bytes.
struct read_result {
    bool finished = false;
    int open_err = 0;
    int read_err = 0;
    uint64_t bytes = 0;
};

// Reads a file to its end in a child (the first 8 MiB and the last 1 MiB of
// a large one).
read_result read_in_child(const std::string& path) {
    auto text = corvex_test::run_in_child(
        [&]() -> std::string {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) return std::to_string(errno) + " 0 0";
            std::vector<char> buf(1 << 20);
            uint64_t total = 0;
            int err = 0;
            struct stat st {};
            fstat(fd, &st);
            for (int i = 0; i < 8; i++) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n < 0) err = errno;
                if (n <= 0) break;
                total += uint64_t(n);
            }
            if (!err && st.st_size > (8 << 20)) {
                ssize_t n = pread(fd, buf.data(), buf.size(), st.st_size - off_t(buf.size()));
                if (n < 0) err = errno;
                else total += uint64_t(n);
            }
            close(fd);
            return "0 " + std::to_string(err) + " " + std::to_string(total);
        },
        std::chrono::seconds(30));
    read_result r;
    if (!text) return r;
    std::istringstream in(*text);
    in >> r.open_err >> r.read_err >> r.bytes;
    r.finished = true;
    return r;
}

bool clear_errno(int e) { return e == 0 || e == ENOENT || e == EIO || e == ENAMETOOLONG; }

// Walks the mounted tree below root; every listing must finish with a clear
// result. Returns the entries found.
std::vector<entry> walk(const std::string& root) {
    std::vector<entry> out;
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        std::string d = todo.back();
        todo.pop_back();
        auto listing = list_in_child(d);
        EXPECT_TRUE(listing.has_value()) << "listing did not finish: " << d;
        if (!listing || listing->empty()) continue;
        if ((*listing)[0] == 'E') {
            int e = std::stoi(listing->substr(1));
            EXPECT_TRUE(clear_errno(e)) << d << ": " << std::strerror(e);
            continue;
        }
        size_t pos = 1;
        while (pos < listing->size()) {
            size_t end = listing->find('\0', pos);
            bool is_dir = (*listing)[pos] == 'D';
            std::string name = listing->substr(pos + 1, end - pos - 1);
            pos = end + 1;
            out.push_back({d + "/" + name, is_dir});
            if (is_dir) todo.push_back(d + "/" + name);
        }
    }
    return out;
}

// One child per clip directory lists it and reads each of its files (the
// first 8 MiB); every step must finish in time and fail only clearly.
void read_every_clip(const corvex_mount& m, const std::vector<std::string>& clips) {
    for (const std::string& clip : clips) {
        auto report = corvex_test::run_in_child(
            [&]() -> std::string {
                std::string bad;
                DIR* d = opendir(clip.c_str());
                if (!d) return clear_errno(errno) ? "" : std::string("opendir: ") + std::strerror(errno);
                std::vector<std::string> files;
                while (const dirent* e = readdir(d))
                    if (e->d_name[0] != '.') files.push_back(clip + "/" + e->d_name);
                closedir(d);
                std::vector<char> buf(1 << 20);
                for (const std::string& f : files) {
                    int fd = open(f.c_str(), O_RDONLY);
                    if (fd < 0) {
                        if (!clear_errno(errno)) bad += f + ": open: " + std::strerror(errno) + "\n";
                        continue;
                    }
                    for (int k = 0; k < 8; k++) {
                        ssize_t n = read(fd, buf.data(), buf.size());
                        if (n < 0 && !clear_errno(errno)) bad += f + ": read: " + std::strerror(errno) + "\n";
                        if (n <= 0) break;
                    }
                    close(fd);
                }
                return bad;
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(report.has_value()) << clip << ": reading did not finish\n" << m.stderr_text().substr(0, 20000);
        EXPECT_EQ(*report, "") << clip;
        ASSERT_TRUE(alive(m.pid())) << clip << "\n" << m.stderr_text().substr(0, 20000);
    }
}

// The good clip's files read with cat, in a directory of copies.
std::map<std::string, bytes> read_with_cat(const std::string& clip_dir, const std::vector<std::string>& names,
                                           const std::string& copies) {
    std::map<std::string, bytes> out;
    for (const std::string& n : names) {
        std::string copy = copies + "/" + n;
        process_result r = sh("cat " + q(clip_dir + "/" + n) + " > " + q(copy));
        EXPECT_FALSE(r.timed_out) << n;
        EXPECT_EQ(r.exit_code, 0) << n << ": " << r.err;
        out[n] = corvex::test::read_file(copy);
    }
    return out;
}

class DamagedClips : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
        mkdir((tmp_ / "cwd").c_str(), 0755);
        mkdir((tmp_ / "copies").c_str(), 0755);
        simple_clip_options o;
        o.width = 64;
        o.height = 32;
        o.frames = 3;
        good_ = corvex::test::make_simple_clip(src_, "GOOD.KRX", o);
    }

    void mount() {
        mount_options mo;
        mo.cwd = tmp_ / "cwd";
        mo.extra_args = {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    void TearDown() override {
        if (!mount_) return;
        EXPECT_TRUE(alive(mount_->pid())) << "the program ended while serving:\n" << mount_->stderr_text();
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text().substr(0, 20000);
        expect_no_fault_reports(mount_->stderr_text());
    }

    const std::vector<std::string> good_names_{"GOOD.wav", "GOOD.log", "GOOD_000000.dng", "GOOD_000001.dng",
                                               "GOOD_000002.dng", "_PREVIEW.gif"};

    // The good clip reads as before and its frames hold their samples.
    void check_good_clip(const std::map<std::string, bytes>& before) {
        auto after = read_with_cat(mount_->path("GOOD.KRX"), good_names_, tmp_ / "copies");
        for (const auto& [name, b] : before) EXPECT_TRUE(after[name] == b) << name << " changed";
        for (int f = 0; f < 3; f++) {
            bytes want = corvex::test::expected_dng(good_.path, f, "/GOOD.KRX", good_.frames[size_t(f)]);
            const std::string name = corvex_test::frame_name("GOOD", f);
            EXPECT_TRUE(after[name] == want) << name;
        }
        EXPECT_EQ(after["GOOD.log"], bytes(good_.debug_text.begin(), good_.debug_text.end()));
    }

    corvex_test::temp_dir tmp_;
    std::string src_;
    simple_clip good_;
    std::unique_ptr<corvex_mount> mount_;
};

TEST_F(DamagedClips, EveryListingAndReadEndsWithAClearResult) {
    const std::vector<std::string> cases = build_damaged_tree(src_);
    mount();
    const std::string mnt = mount_->mount_point();
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");

    process_result ls = sh("ls -lR " + q(mnt) + " > /dev/null", 60);
    EXPECT_FALSE(ls.timed_out) << "ls -lR did not finish";
    EXPECT_TRUE(ls.exit_code == 0 || ls.exit_code == 1) << ls.err;
    EXPECT_TRUE(only_clear_errors(ls.err)) << ls.err;

    // Each case's directory is listed and every file in it read, with dd and
    // with plain reads, each in time.
    const std::vector<entry> all = walk(mnt);
    std::set<std::string> seen;
    for (const entry& e : all) {
        const std::string rel = e.path.substr(mnt.size() + 1);
        seen.insert(rel.substr(0, rel.find('/')));
    }
    for (const std::string& c : cases) {
        if (c == "DANGLING.KRX" || c == "LOOP.KRX") continue;
        EXPECT_TRUE(seen.count(c)) << c << " not listed";
    }
    for (const entry& e : all) {
        if (e.dir) continue;
        SCOPED_TRACE(e.path);
        read_result r = read_in_child(e.path);
        ASSERT_TRUE(r.finished) << "read did not finish";
        EXPECT_TRUE(clear_errno(r.open_err)) << std::strerror(r.open_err);
        EXPECT_TRUE(clear_errno(r.read_err)) << std::strerror(r.read_err);
        process_result dd = sh("dd if=" + q(e.path) + " of=/dev/null bs=1M count=16", 60);
        EXPECT_FALSE(dd.timed_out);
        EXPECT_TRUE(dd.exit_code == 0 || only_clear_errors(dd.err)) << dd.err;
        ASSERT_TRUE(alive(mount_->pid())) << mount_->stderr_text().substr(0, 20000);
    }
    // The names below the cases, asked for directly (not only as listed).
    for (const std::string& c : cases) {
        struct stat st;
        auto r = corvex_test::stat_path(mnt + "/" + c, &st);
        ASSERT_TRUE(r.has_value()) << c << ": stat did not finish";
        EXPECT_TRUE(clear_errno(*r)) << c << ": " << std::strerror(*r);
    }
    check_good_clip(before);
    // The clip with the longest name keeps its index file like any other.
    EXPECT_TRUE(corvex::test::file_exists(src_ + "/" + std::string(255 - 4, 'L') + ".IDX"));
    // A pipe is refused with a message rather than waited on.
    const std::string err = mount_->stderr_text();
    for (const char* name : {"FIFO.KRX", "FIFOCHUNK.K00"})
        EXPECT_NE(err.find("load_chunks: fopen('" + src_ + "/" + name + "') error: " + std::strerror(ENXIO)),
                  std::string::npos)
            << name;
}

TEST_F(DamagedClips, DamagedFramesReadAsFullSizedFilesOrFailClearly) {
    using namespace corvex::test;
    // A payload that cannot be decoded still gives a frame file of its full
    // size (samples zero), and a frame the index names where there is no
    // frame reads as nothing rather than as stale bytes.
    build_damaged_tree(src_);
    mount();
    struct Case {
        std::string rel;
        uint64_t size;  // 0: no expectation on the size
    };
    const uint64_t dng = 16 * 8 * 2 + 65536;
    const Case cases[] = {
        {"BADLZMA.KRX/BADLZMA_000000.dng", dng}, {"BADLZMA.KRX/BADLZMA_000001.dng", dng},
        {"BADLZMA.KRX/BADLZMA_000002.dng", dng}, {"BADLJ92.KRX/BADLJ92_000000.dng", dng},
        {"BADLJ92.KRX/BADLJ92_000001.dng", dng}, {"BADLJ92.KRX/BADLJ92_000002.dng", dng},
        {"GAP_Z.KRX/GAP_Z_000000.dng", dng},     {"GAP_J.KRX/GAP_J_000000.dng", dng},
        {"BPP0.KRX/BPP0_000000.dng", dng},       {"BPP17.KRX/BPP17_000000.dng", dng},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        process_result r = sh("cat " + q(mount_->path(c.rel)) + " | wc -c");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, std::to_string(c.size) + "\n") << r.err;
        // the samples are zero: only the header area holds anything
        process_result s = sh("dd if=" + q(mount_->path(c.rel)) + " bs=65536 skip=1 2>/dev/null | tr -d '\\000' | wc -c");
        EXPECT_EQ(s.out, "0\n");
    }
    // Frames are listed up to where the container stops making sense.
    const std::pair<const char*, long> listed[] = {
        {"CUT.KRX", 2},      {"CUTHEAD.KRX", 2}, {"NOCHUNK.KRX", 2}, {"CUTCHUNK.KRX", 5}, {"NOFRAMES.KRX", 0},
        {"EMPTY.KRX", 0},    {"GARBAGE.KRX", 0}, {"HUGE_P.KRX", 1},  {"BAD_SIZE.KRX", 0},  {"FIFO.KRX", 0},
        {"FIFOCHUNK.KRX", 2}, {"OTHERCHUNK.KRX", 2}, {"DIRCHUNK.KRX", 3}, {"DIRIDX.KRX", 3}, {"DEVIDX.KRX", 3},
    };
    for (const auto& [clip, frames] : listed) {
        auto names = corvex_test::list_dir(mount_->path(clip));
        ASSERT_TRUE(names.has_value()) << clip;
        EXPECT_EQ(std::count_if(names->begin(), names->end(),
                                [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".dng"; }),
                  frames)
            << clip;
    }
    // Sizes the mount cannot serve are not there at all.
    for (const char* rel : {"WIDE.KRX/WIDE_000000.dng", "WRAP.KRX/WRAP_000000.dng"}) {
        struct stat st;
        auto e = corvex_test::stat_path(mount_->path(rel), &st);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(*e, ENOENT) << rel;
    }
}

// A valid clip mutated a few hundred times with a fixed seed: bytes flipped,
// head fields overwritten with extreme values, files cut. Every variant is
// mounted together and read in full.
// Writes `count` variants "M000.KRX"... of three small clips (one per layout)
// into dir: bytes flipped, head fields set to extremes, files cut, payload
// bytes replaced, all from a fixed seed.
void write_mutated_clips(const std::string& dir, int count, uint32_t seed) {
    using namespace corvex::test;
    std::mt19937 rng(seed);
    const payload_layout layouts[] = {payload_layout::packed, payload_layout::lzma, payload_layout::lj92};
    temp_dir originals;
    std::vector<clip_file> base;
    for (int l = 0; l < 3; l++)
        base.push_back(small_clip(originals.path(), "BASE" + std::to_string(l) + ".KRX", layouts[l], 2));
    const uint32_t extremes[] = {0, 1, 15, 16, 17, 31, 32, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x40000000, 0x40000001};
    for (int i = 0; i < count; i++) {
        const clip_file& b = base[size_t(i) % 3];
        bytes m = b.main;
        const auto& offs = b.clip.file_block_offsets[0];
        int kind = int(rng() % 4);
        if (kind == 0) {  // flipped bytes anywhere
            int n = 1 + int(rng() % 8);
            for (int k = 0; k < n; k++) m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
        } else if (kind == 1) {  // a field of a block head or body set to an extreme
            uint64_t off = offs[rng() % offs.size()] + 4 * (rng() % 12);
            if (off + 4 <= m.size()) poke_le32(m, off, extremes[rng() % std::size(extremes)]);
        } else if (kind == 2) {  // cut anywhere
            m.resize(rng() % m.size());
        } else {  // bytes of a payload replaced
            uint64_t off = offs[rng() % offs.size()] + 32;
            for (int k = 0; k < 16 && off + k < m.size(); k++) m[off + k] = uint8_t(rng());
        }
        char name[32];
        std::snprintf(name, sizeof name, "M%03d.KRX", i);
        write_file(dir + "/" + name, m);
    }
}

TEST_F(DamagedClips, MutatedClipsNeverHangOrCrashTheMount) {
    constexpr int VARIANTS = 600;
    write_mutated_clips(src_, VARIANTS, 20270101);
    mount();
    const std::string mnt = mount_->mount_point();
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");

    process_result ls = sh("ls -lR " + q(mnt) + " > /dev/null", 60);
    EXPECT_FALSE(ls.timed_out) << "ls -lR did not finish";
    EXPECT_TRUE(only_clear_errors(ls.err)) << ls.err;

    // One child per clip reads all of its files.
    std::vector<std::string> clips;
    for (int i = 0; i < VARIANTS; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "M%03d.KRX", i);
        clips.push_back(mnt + "/" + name);
    }
    read_every_clip(*mount_, clips);
    check_good_clip(before);
}

// Index files written with entries pointing anywhere, chunk files mutated, and
// a focus-pixel map with points on and off the frame: mounted with the display
// naming, so that every clip's metadata is read for its name, and with the
// corrections asked for.
TEST_F(DamagedClips, MutatedIndexFilesChunksAndFocusMapsNeverHangOrCrashTheMount) {
    using namespace corvex::test;
    constexpr int VARIANTS = 150;
    std::mt19937 rng(777);
    const payload_layout layouts[] = {payload_layout::packed, payload_layout::lzma, payload_layout::lj92};
    temp_dir originals;
    std::vector<clip_file> base;
    for (int l = 0; l < 3; l++)
        base.push_back(small_clip(originals.path(), "BASE" + std::to_string(l) + ".KRX", layouts[l], 4, 1));
    // The small clips' raw frame is 88 x 36 with the frame at (72, 28).
    {
        std::string map;
        const int32_t xs[] = {0, 1, 71, 72, 73, 74, 75, 76, 80, 85, 86, 87, 88, 89, -1, 2147483647, -2147483647};
        const int32_t ys[] = {0, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, -5, 2147483647};
        for (int32_t x : xs)
            for (int32_t y : ys) map += std::to_string(x) + " " + std::to_string(y) + "\n";
        map += "0x7fffffff 0x80000000 -0 99999999999999999999 12 abc";
        write_file(tmp_ / "cwd/80000285_88x36.fpm", bytes(map.begin(), map.end()));
    }
    for (int i = 0; i < VARIANTS; i++) {
        const clip_file& b = base[size_t(i) % 3];
        char name[32];
        std::snprintf(name, sizeof name, "X%03d.KRX", i);
        const std::string path = src_ + "/" + name;
        bytes m = b.main;
        bytes chunk = read_file(chunk_path(b.clip.path, 1));
        const auto& offs = b.clip.file_block_offsets[0];
        const auto& chunk_offs = b.clip.file_block_offsets[1];
        int kind = int(rng() % 3);
        if (kind == 0) {  // an index of entries near real blocks, at random places and beyond
            std::vector<xref_entry> e;
            int n = 1 + int(rng() % 30);
            for (int k = 0; k < n; k++) {
                uint16_t file = uint16_t(rng() % 3);
                uint8_t type = uint8_t(rng() % 4);
                const auto& o = file == 1 ? chunk_offs : offs;
                uint64_t size = file == 1 ? chunk.size() : m.size();
                uint64_t at = rng() % 3 == 0 ? rng() % (size + 64)
                                             : o[rng() % o.size()] + (rng() % 2 ? 0 : rng() % 40);
                if (rng() % 20 == 0) at = UINT64_MAX - rng() % 100;
                e.push_back({file, type, at});
            }
            write_index_file(path, e);
        } else if (kind == 1) {  // the chunk file's blocks damaged
            for (int k = 0; k < 4; k++) {
                uint64_t off = chunk_offs[rng() % chunk_offs.size()] + 4 * (rng() % 10);
                if (off + 4 <= chunk.size()) poke_le32(chunk, off, uint32_t(rng()));
            }
        } else {  // the frame's place and the raw format's levels and areas
            for (uint64_t off : blocks_of(m, offs, "VIDF")) {
                poke_le16(m, off + 24, uint16_t(rng()));
                poke_le16(m, off + 26, uint16_t(rng()));
            }
            for (uint64_t off : blocks_of(m, offs, "RAWI"))
                for (int k = 0; k < 3; k++) poke_le32(m, off + 28 + 4 * (rng() % 17), uint32_t(rng()));
        }
        write_file(path, m);
        write_file(chunk_path(path, 1), chunk);
    }
    mount_options mo;
    mo.cwd = tmp_ / "cwd";
    mo.extra_args = {"--resolve-naming", "--bad-pix", "--stripes", "--cs3x3", "--fix-pattern-noise",
                     "--deflicker=3000", "-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
    mount_ = std::make_unique<corvex_mount>(src_, mo);
    ASSERT_TRUE(mount_->start()) << mount_->error();
    const std::string mnt = mount_->mount_point();

    process_result ls = sh("ls -lR " + q(mnt) + " > /dev/null", 60);
    EXPECT_FALSE(ls.timed_out) << "ls -lR did not finish";
    EXPECT_TRUE(only_clear_errors(ls.err)) << ls.err;
    auto listing = list_in_child(mnt);
    ASSERT_TRUE(listing.has_value() && !listing->empty() && (*listing)[0] == 'O');
    std::vector<std::string> clips;
    for (size_t pos = 1; pos < listing->size();) {
        size_t end = listing->find('\0', pos);
        clips.push_back(mnt + "/" + listing->substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    EXPECT_EQ(clips.size(), size_t(VARIANTS) + 1);
    read_every_clip(*mount_, clips);
    EXPECT_NE(mount_->stdout_text().find("Loading focus pixel map '80000285_88x36.fpm'"), std::string::npos);
}

// Files and folders the program may not read. Tests run as root, so the
// program runs without the capabilities that let root read anything.
TEST_F(DamagedClips, UnreadableFilesAndFoldersGiveClearErrors) {
    using namespace corvex::test;
    if (!have_program("setpriv")) GTEST_SKIP() << "no setpriv";
    small_clip(src_, "LOCKED.KRX", payload_layout::packed);
    chmod((src_ + "/LOCKED.KRX").c_str(), 0);
    clip_file chunked = small_clip(src_, "LOCKEDCHUNK.KRX", payload_layout::lzma, 4, 1);
    const std::string chunk = chunk_path(chunked.clip.path, 1);
    chmod(chunk.c_str(), 0);
    small_clip(src_, "LOCKEDIDX.KRX", payload_layout::lj92);
    write_index_file(src_ + "/LOCKEDIDX.KRX", {});
    chmod((src_ + "/LOCKEDIDX.IDX").c_str(), 0);
    mkdir((src_ + "/private").c_str(), 0755);
    small_clip(src_ + "/private", "HIDDEN.KRX", payload_layout::packed, 1);
    chmod((src_ + "/private").c_str(), 0);

    mount_options mo;
    mo.cwd = tmp_ / "cwd";
    mo.extra_args = {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
    mo.launcher = {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
    mount_ = std::make_unique<corvex_mount>(src_, mo);
    ASSERT_TRUE(mount_->start()) << mount_->error();
    const std::string mnt = mount_->mount_point();
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");

    process_result ls = sh("ls -lR " + q(mnt) + " > /dev/null", 60);
    EXPECT_FALSE(ls.timed_out) << "ls -lR did not finish";
    EXPECT_TRUE(only_clear_errors(ls.err)) << ls.err;
    read_every_clip(*mount_, {mnt + "/LOCKED.KRX", mnt + "/LOCKEDCHUNK.KRX", mnt + "/LOCKEDIDX.KRX"});
    auto hidden = list_in_child(mnt + "/private");
    ASSERT_TRUE(hidden.has_value());
    // The refusal is ENOENT, which the kernel shows as an empty folder.
    EXPECT_TRUE(*hidden == "O" || *hidden == "E" + std::to_string(ENOENT)) << *hidden;

    // The frames of the readable files show; the clip with the unreadable
    // index is indexed anew in memory.
    auto frames = corvex_test::list_dir(mnt + "/LOCKEDCHUNK.KRX");
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(std::count_if(frames->begin(), frames->end(),
                            [](const std::string& n) { return n.find(".dng") != std::string::npos; }),
              2);
    process_result lj = sh("cat " + q(mnt + "/LOCKEDIDX.KRX/LOCKEDIDX_000002.dng") + " | wc -c");
    EXPECT_EQ(lj.out, std::to_string(16 * 8 * 2 + 65536) + "\n");
    const std::string err = mount_->stderr_text();
    for (const std::string& f : {src_ + "/LOCKED.KRX", chunk})
        EXPECT_NE(err.find("load_chunks: fopen('" + f + "') error: " + std::strerror(EACCES)), std::string::npos)
            << err;
    // A set cut short by a file that would not open is not written down as
    // the clip's index: once the file is readable its frames are there.
    chmod(chunk.c_str(), 0644);
    frames = corvex_test::list_dir(mnt + "/LOCKEDCHUNK.KRX");
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(std::count_if(frames->begin(), frames->end(),
                            [](const std::string& n) { return n.find(".dng") != std::string::npos; }),
              4);
    check_good_clip(before);
    chmod((src_ + "/private").c_str(), 0755);
}

// Several readers at once on a tree that nobody read before: the index files
// are built while others already walk the same clips.
TEST_F(DamagedClips, ParallelFirstReadersOfMutatedClips) {
    write_mutated_clips(src_, 90, 4242);
    mount();
    const std::string mnt = mount_->mount_point();
    process_result r = sh("for i in 1 2 3 4 5 6; do (find " + q(mnt) +
                              " -type f -exec cat {} + > /dev/null 2>&1; ls -lR " + q(mnt) +
                              " > /dev/null 2>&1) & done; wait",
                          90);
    EXPECT_FALSE(r.timed_out) << "readers did not finish";
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");
    check_good_clip(before);
}

// The card pulled or rewritten while mounted: clips removed, cut short or
// replaced by garbage after their index files and attributes were taken.
TEST_F(DamagedClips, ClipsRemovedCutOrReplacedWhileMountedGiveClearResults) {
    using namespace corvex::test;
    clip_file gone = small_clip(src_, "GONE.KRX", payload_layout::lzma, 4, 1);
    clip_file cut = small_clip(src_, "SHORTER.KRX", payload_layout::lj92, 4);
    clip_file swapped = small_clip(src_, "SWAPPED.KRX", payload_layout::packed, 4);
    mkdir((src_ + "/card").c_str(), 0755);
    small_clip(src_ + "/card", "DEEP.KRX", payload_layout::packed, 2);
    mount();
    const std::string mnt = mount_->mount_point();
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");
    process_result first = sh("ls -lR " + q(mnt) + " > /dev/null && cat " + q(mnt) + "/*.KRX/* > /dev/null", 60);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Index files are there now; the containers change underneath.
    ASSERT_TRUE(file_exists(src_ + "/SHORTER.IDX"));
    std::remove(gone.clip.path.c_str());
    std::remove(chunk_path(gone.clip.path, 1).c_str());
    cut_file(cut.clip.path, 200);
    bytes junk(swapped.main.size());
    std::mt19937 rng(3);
    for (auto& b : junk) b = uint8_t(rng());
    write_file(swapped.clip.path, junk);
    std::filesystem::remove_all(src_ + "/card");

    for (const std::string c : {"GONE.KRX", "SHORTER.KRX", "SWAPPED.KRX"}) {
        SCOPED_TRACE(c);
        for (int f = 0; f < 4; f++) {
            const std::string name = c + "/" + corvex_test::frame_name(c.substr(0, c.size() - 4), f);
            read_result r = read_in_child(mnt + "/" + name);
            ASSERT_TRUE(r.finished) << name;
            EXPECT_TRUE(clear_errno(r.open_err)) << name << ": " << std::strerror(r.open_err);
            EXPECT_TRUE(clear_errno(r.read_err)) << name << ": " << std::strerror(r.read_err);
        }
    }
    process_result ls = sh("ls -lR " + q(mnt) + " > /dev/null", 60);
    EXPECT_FALSE(ls.timed_out);
    EXPECT_TRUE(only_clear_errors(ls.err)) << ls.err;
    for (const entry& e : walk(mnt)) {
        if (e.dir) continue;
        read_result r = read_in_child(e.path);
        ASSERT_TRUE(r.finished) << e.path;
        EXPECT_TRUE(clear_errno(r.open_err) && clear_errno(r.read_err)) << e.path;
    }
    struct stat st;
    auto deep = corvex_test::stat_path(mnt + "/card/DEEP.KRX/DEEP_000000.dng", &st);
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(*deep, ENOENT);
    check_good_clip(before);
}

// Something other than a folder where a clip's data directory would be: the
// clip must stay a directory of its frames.
TEST_F(DamagedClips, DataDirectoryNameTakenByAFileOrPipeKeepsTheClipADirectory) {
    using namespace corvex::test;
    small_clip(src_, "KRDFILE.KRX", payload_layout::packed, 2);
    write_file(src_ + "/KRDFILE.KRD", {'x'});
    small_clip(src_, "KRDPIPE.KRX", payload_layout::packed, 2);
    ASSERT_EQ(mkfifo((src_ + "/KRDPIPE.KRD").c_str(), 0644), 0);
    mount();
    for (const char* clip : {"KRDFILE", "KRDPIPE"}) {
        SCOPED_TRACE(clip);
        const std::string dir = mount_->path(std::string(clip) + ".KRX");
        struct stat st;
        auto e = corvex_test::stat_path(dir, &st);
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(*e, 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << std::oct << st.st_mode;
        process_result r = sh("cat " + q(dir + "/" + clip + "_000001.dng") + " | wc -c");
        EXPECT_EQ(r.out, std::to_string(16 * 8 * 2 + 65536) + "\n") << r.err;
        // Creating a file there cannot work; it must fail, and in time.
        process_result t = sh("echo x > " + q(dir + "/notes.txt"));
        EXPECT_FALSE(t.timed_out);
        EXPECT_NE(t.exit_code, 0);
    }
}

// One request at a time ("-s"): a single request that never ends would stop
// the whole tree, so the damaged tree is read through such a mount too.
TEST_F(DamagedClips, SingleThreadedMountServesTheDamagedTree) {
    build_damaged_tree(src_);
    mount_options mo;
    mo.cwd = tmp_ / "cwd";
    mo.extra_args = {"-s"};
    mount_ = std::make_unique<corvex_mount>(src_, mo);
    ASSERT_TRUE(mount_->start()) << mount_->error();
    const std::string mnt = mount_->mount_point();
    process_result r = sh("ls -lR " + q(mnt) + " > /dev/null 2>&1; find " + q(mnt) +
                              " -type f -exec dd of=/dev/null bs=1M count=16 if={} \\; > /dev/null 2>&1",
                          120);
    EXPECT_FALSE(r.timed_out) << "the tree was not read in time";
    auto before = read_with_cat(mnt + "/GOOD.KRX", good_names_, tmp_ / "copies");
    check_good_clip(before);
}

}  // namespace
