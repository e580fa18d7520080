#include "writers/clip_wav.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "container/chunk_set.h"
#include "container/clip_index.h"
#include "common/malloc_ptr.h"
#include "common/fault_cleanup.h"

using corvex::put_le16;
using corvex::put_le32;
using corvex::put_le64;

namespace {


// One audio payload's place in the clip's audio stream.
struct audio_segment {
    uint32_t file_number;
    uint64_t file_offset;   // first payload byte in its file
    uint64_t stream_start;  // payload's position in the joined stream
    uint64_t length;
};

std::vector<audio_segment> scan_audio(const chunk_reader& r, const uint8_t* index) {
    std::vector<audio_segment> segs;
    uint64_t stream = 0;
    uint32_t n = krx_index_entry_count(index);
    for (uint32_t i = 0; i < n; i++) {
        xref_entry e = krx_index_entry(index, i);
        if (e.entry_type != 2 || e.file_number >= r.count()) continue;
        uint8_t head[AUDF_HEAD_SIZE] = {};
        if (!r.read_exact(e.file_number, e.block_offset, head, sizeof head)) continue;
        audf_block a = krx_decode_audf(head);
        if (a.head.block_type != KRX_AUDF) continue;
        int64_t p = int64_t(a.head.block_size) - int64_t(a.payload_gap) - int64_t(AUDF_HEAD_SIZE);
        if (p <= 0) continue;
        segs.push_back({e.file_number, e.block_offset + AUDF_HEAD_SIZE + a.payload_gap, stream, uint64_t(p)});
        stream += uint64_t(p);
    }
    return segs;
}

// Copies stream bytes [a, a + count) from the segments; bytes no payload supplies
// stay as they are (zero). False when a chunk file reported a read error.
bool copy_audio(const chunk_reader& r, const std::vector<audio_segment>& segs, uint64_t a, uint8_t* out,
                uint64_t count) {
    auto it = std::upper_bound(segs.begin(), segs.end(), a,
                               [](uint64_t v, const audio_segment& s) { return v < s.stream_start; });
    if (it != segs.begin()) --it;
    uint64_t end = a + count;
    for (; it != segs.end() && it->stream_start < end; ++it) {
        uint64_t s0 = std::max(a, it->stream_start);
        uint64_t s1 = std::min(end, it->stream_start + it->length);
        if (s1 <= s0 || it->file_number >= r.count()) continue;
        const size_t want = size_t(s1 - s0);
        const uint64_t at = it->file_offset + (s0 - it->stream_start);
        // A payload cut short by the end of its file leaves zeros; a failed read is an error.
        if (r.read(it->file_number, at, out + (s0 - a), want) < r.available(it->file_number, at, want)) return false;
    }
    return true;
}

// Fixed text fields: formatted in a large buffer, then cut to the field's width.
void put_text(uint8_t* field, size_t width, const char* text) {
    size_t n = strnlen(text, width);
    std::memcpy(field, text, n);
}

uint32_t block_align(const wavi_block* wavi) {
    uint32_t align = uint32_t(wavi->channels) * ((uint32_t(wavi->bits_per_sample) + 7) / 8);
    return align ? align : 4;
}

struct clip_wav_info {
    clip_identity identity;  // of the clip's files when the state was made
    chunk_set chunks;        // kept open for the reads of the clip's sound
    krxi_block krxi;
    wavi_block wavi;
    rtci_block rtci;
    idnt_block idnt;
    uint64_t total;
    int originator;
    std::vector<audio_segment> segments;
};

using clip_wav_ref = std::shared_ptr<const clip_wav_info>;

// Clips whose sound was read, with their files kept open. At most this many files
// stay open for them all (the clip read last keeps its files whatever their number).
constexpr uint32_t KEPT_FILES = 256;

struct cached_clip {
    clip_wav_ref info;
    uint64_t last_use;
};

std::mutex g_lock;
std::map<std::string, int> g_originator;
std::map<std::string, cached_clip> g_clips;
uint64_t g_uses = 0;

// Closes the sets of the clips read longest ago until the kept files fit the budget.
void evict_locked(const std::string& keep) {
    for (;;) {
        uint64_t files = 0;
        auto oldest = g_clips.end();
        for (auto it = g_clips.begin(); it != g_clips.end(); ++it) {
            files += it->second.info->chunks.count();
            if (it->first != keep && (oldest == g_clips.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        }
        if (files <= KEPT_FILES || oldest == g_clips.end()) return;
        g_clips.erase(oldest);  // readers still holding it keep it open until they finish
    }
}

// A hold on a clip's sound state for one call: let go at its end, and after a fault.
class held_clip {
public:
    explicit held_clip(clip_wav_ref ref) {
        if (!ref) return;
        ref_ = new (std::nothrow) clip_wav_ref(std::move(ref));
        if (ref_) fault_cleanup_push(drop, ref_);
    }
    ~held_clip() {
        if (!ref_) return;
        fault_cleanup_pop(drop, ref_);
        delete ref_;
    }
    held_clip(const held_clip&) = delete;
    held_clip& operator=(const held_clip&) = delete;
    const clip_wav_info* operator->() const { return ref_->get(); }
    explicit operator bool() const { return ref_ && *ref_; }

private:
    static void drop(void* ref, uint64_t) { delete static_cast<clip_wav_ref*>(ref); }
    clip_wav_ref* ref_ = nullptr;
};

uint64_t size_from_blocks(const krxi_block& krxi, const wavi_block& wavi, uint32_t frames) {
    if (krxi.fps_numerator == 0) return 0;
    unsigned __int128 bytes = (unsigned __int128)frames * krxi.fps_denominator * wavi.bytes_per_second /
                              krxi.fps_numerator;
    uint64_t align = block_align(&wavi);
    bytes -= bytes % align;  // whole sample frames only
    if (bytes > (unsigned __int128)(UINT64_MAX - WAV_HEADER_SIZE)) return 0;
    return uint64_t(bytes) + WAV_HEADER_SIZE;
}

bool main_header_is_krxi(const chunk_reader& r) {
    uint8_t b[KRXI_SIZE];
    return r.read_exact(0, 0, b, sizeof b) && krx_decode_head(b).block_type == KRX_KRXI;
}

// The clip's KRXI, WAVI, RTCI and IDNT blocks (zero when absent); 1 when a WAVI was found.
int read_clip_blocks(const chunk_reader& r, const uint8_t* index, krxi_block* krxi, wavi_block* wavi,
                     rtci_block* rtci, idnt_block* idnt) {
    // Byte copies per type: a short block fills only the start of its copy.
    uint8_t kb[KRXI_SIZE] = {}, wb[WAVI_SIZE] = {}, rb[RTCI_SIZE] = {}, ib[IDNT_SIZE] = {};
    unsigned seen = 0;
    uint32_t n = krx_index_entry_count(index);
    for (uint32_t i = 0; i < n && seen != 15; i++) {
        xref_entry e = krx_index_entry(index, i);
        if (e.file_number >= r.count()) continue;
        uint8_t head[KRX_HEAD_SIZE];
        if (!r.read_exact(e.file_number, e.block_offset, head, sizeof head)) continue;
        krx_block_header h = krx_decode_head(head);
        uint8_t* copy = nullptr;
        size_t cap = 0;
        unsigned bit = 0;
        if (h.block_type == KRX_KRXI) { copy = kb; cap = KRXI_SIZE; bit = 1; }
        else if (h.block_type == KRX_WAVI) { copy = wb; cap = WAVI_SIZE; bit = 2; }
        else if (h.block_type == KRX_RTCI) { copy = rb; cap = RTCI_SIZE; bit = 4; }
        else if (h.block_type == KRX_IDNT) { copy = ib; cap = IDNT_SIZE; bit = 8; }
        if (!copy) continue;
        r.read(e.file_number, e.block_offset, copy, std::min<size_t>(h.block_size, cap));
        seen |= bit;
    }
    *krxi = krx_decode_krxi(kb);
    *wavi = krx_decode_wavi(wb);
    *rtci = krx_decode_rtci(rb);
    *idnt = krx_decode_idnt(ib);
    return (seen & 2) != 0;
}

}  // namespace

int krx_file_has_audio(FILE* main) {
    if (!main) return 0;
    uint8_t b[KRXI_SIZE];
    int result = 0;
    if (chunk_reader(&main, 1).read_exact(0, 0, b, sizeof b)) {
        krxi_block k = krx_decode_krxi(b);
        result = k.head.block_type == KRX_KRXI && k.audio_class == 1;
    }
    fclose(main);
    return result;
}

int wav_read_clip_blocks(const char* path, krxi_block* krxi, wavi_block* wavi, rtci_block* rtci,
                         idnt_block* idnt) {
    *krxi = {}; *wavi = {}; *rtci = {}; *idnt = {};
    krx_clip clip = krx_open_clip(path);
    if (!clip) return 0;
    return read_clip_blocks(clip.chunks.reader(), clip.index.get(), krxi, wavi, rtci, idnt);
}

int wav_originator_number(const char* path) {
    fault_guarded_lock lock(g_lock);
    auto it = g_originator.find(path);
    if (it != g_originator.end()) return it->second;
    int v = rand();
    g_originator.emplace(path, v);
    return v;
}

void wav_build_header(uint8_t out[WAV_HEADER_SIZE], const krxi_block* krxi, const wavi_block* wavi,
                      const rtci_block* rtci, const idnt_block* idnt, uint64_t total, int originator_number) {
    std::memset(out, 0, WAV_HEADER_SIZE);
    char text[1200];
    std::memcpy(out, "RIFF", 4);
    put_le32(out + 4, uint32_t(total - 8));
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "bext", 4);
    put_le32(out + 16, 606);
    put_text(out + 276, 32, idnt->camera_name);
    snprintf(text, sizeof text, "JPCAN%04d%.8s%02d%02d%02d%09d", int(idnt->camera_model), idnt->camera_serial,
             rtci->tm_hour, rtci->tm_min, rtci->tm_sec, originator_number);
    put_text(out + 308, 32, text);
    snprintf(text, sizeof text, "%04d:%02d:%02d", rtci->tm_year + 1900, rtci->tm_mon + 1, rtci->tm_mday);
    put_text(out + 340, 10, text);
    snprintf(text, sizeof text, "%02d:%02d:%02d", rtci->tm_hour, rtci->tm_min, rtci->tm_sec);
    put_text(out + 350, 8, text);
    put_le64(out + 358, 0);
    put_le16(out + 366, 0);
    std::memcpy(out + 626, "iXML", 4);
    put_le32(out + 630, 1024);
    int num = int(krxi->fps_numerator), den = int(krxi->fps_denominator);
    snprintf(text, sizeof text,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.5</IXML_VERSION>"
             "<PROJECT>%s</PROJECT><NOTE>%s</NOTE><CIRCLED>FALSE</CIRCLED>"
             "<BLACKMAGIC-KEYWORDS>%s</BLACKMAGIC-KEYWORDS><TAPE>%d</TAPE><SCENE>%d</SCENE>"
             "<BLACKMAGIC-SHOT>%d</BLACKMAGIC-SHOT><TAKE>%d</TAKE><BLACKMAGIC-ANGLE>ms</BLACKMAGIC-ANGLE>"
             "<SPEED><MASTER_SPEED>%d/%d</MASTER_SPEED><CURRENT_SPEED>%d/%d</CURRENT_SPEED>"
             "<TIMECODE_RATE>%d/%d</TIMECODE_RATE><TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED></BWFXML>",
             "Tessival", "", "", 1, 1, 1, 1, num, den, num, den, num, den);
    put_text(out + 634, 1023, text);
    std::memcpy(out + 1658, "fmt ", 4);
    put_le32(out + 1662, 16);
    put_le16(out + 1666, 1);
    put_le16(out + 1668, wavi->channels);
    put_le32(out + 1670, wavi->sample_rate);
    put_le32(out + 1674, wavi->bytes_per_second);
    put_le16(out + 1678, uint16_t(block_align(wavi)));
    put_le16(out + 1680, wavi->bits_per_sample);
    std::memcpy(out + 1682, "data", 4);
    put_le32(out + 1686, uint32_t(total - WAV_HEADER_SIZE));
}

namespace {

// False when a chunk file reported a read error (the range is then incomplete).
bool fill_range(const chunk_reader& r, const std::vector<audio_segment>& segs, const krxi_block* krxi,
                const wavi_block* wavi, const rtci_block* rtci, const idnt_block* idnt, uint64_t total,
                int originator_number, uint8_t* out, uint64_t position, uint64_t count) {
    std::memset(out, 0, count);
    uint64_t done = 0;
    if (position < WAV_HEADER_SIZE) {
        uint8_t header[WAV_HEADER_SIZE];
        wav_build_header(header, krxi, wavi, rtci, idnt, total, originator_number);
        done = std::min(WAV_HEADER_SIZE - position, count);
        std::memcpy(out, header + position, done);
        position += done;
    }
    return done == count || copy_audio(r, segs, position - WAV_HEADER_SIZE, out + done, count - done);
}

// The clip's blocks, size and audio table, with its files kept open: a
// sequential read of a long clip must neither rescan every earlier audio block
// nor reopen every chunk file. Made again when the clip's files change.
// *failed tells that a chunk file failed to read while the state was made:
// its blocks would be missing from the table, so nothing is made or kept.
clip_wav_ref clip_info(const char* path, bool* failed = nullptr) {
    if (failed) *failed = false;
    clip_identity now;
    if (!clip_identity_of(path, &now)) return nullptr;
    {
        fault_guarded_lock lock(g_lock);
        auto it = g_clips.find(path);
        if (it != g_clips.end() && it->second.info->identity == now) {
            it->second.last_use = ++g_uses;
            return it->second.info;
        }
    }
    krx_clip clip = krx_open_clip(path);
    if (!clip) return nullptr;
    auto info = std::make_shared<clip_wav_info>();
    const chunk_reader& r = clip.chunks.reader();
    const bool found = read_clip_blocks(r, clip.index.get(), &info->krxi, &info->wavi, &info->rtci, &info->idnt);
    if (found) {
        info->total = main_header_is_krxi(r) ? size_from_blocks(info->krxi, info->wavi, krx_clip_video_frames(clip)) : 0;
        info->segments = scan_audio(r, clip.index.get());
    }
    if (r.any_error()) {
        if (failed) *failed = true;
        return nullptr;
    }
    if (!found) return nullptr;
    info->originator = wav_originator_number(path);
    // As the files were found before the set was opened: a file that exists but
    // does not open still counts, so the next read finds the state it made.
    info->identity = std::move(now);
    info->chunks = std::move(clip.chunks);
    info->chunks.keep_beyond_request();
    fault_guarded_lock lock(g_lock);
    cached_clip& slot = g_clips[path];
    slot.info = std::move(info);
    slot.last_use = ++g_uses;
    evict_locked(path);
    return slot.info;
}

}  // namespace

uint64_t wav_fill_range(FILE** chunks, uint32_t chunk_count, const uint8_t* index, const krxi_block* krxi,
                        const wavi_block* wavi, const rtci_block* rtci, const idnt_block* idnt,
                        uint64_t total, int originator_number, uint8_t* out, uint64_t position,
                        uint64_t count) {
    const chunk_reader r(chunks, chunk_count);
    std::vector<audio_segment> segs;
    if (position + count > WAV_HEADER_SIZE) segs = scan_audio(r, index);
    fill_range(r, segs, krxi, wavi, rtci, idnt, total, originator_number, out, position, count);
    return count;
}

uint64_t wav_file_size(const char* path) {
    held_clip info(clip_info(path));
    return info ? info->total : 0;
}

uint64_t wav_read(const char* path, uint8_t* out, uint64_t offset, uint64_t size, int* error) {
    if (error) *error = 0;
    bool failed = false;
    held_clip info(clip_info(path, &failed));
    if (failed && error) *error = EIO;
    if (!info || offset >= info->total) return 0;
    uint64_t count = std::min(size, info->total - offset);
    if (!fill_range(info->chunks.reader(), info->segments, &info->krxi, &info->wavi, &info->rtci, &info->idnt,
                    info->total, info->originator, out, offset, count)) {
        if (error) *error = EIO;
        return 0;
    }
    return count;
}

void wav_free_all() {
    fault_guarded_lock lock(g_lock);
    g_clips.clear();
    g_originator.clear();
}
