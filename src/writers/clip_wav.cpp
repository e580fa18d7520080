#include "writers/clip_wav.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "container/clip_index.h"
#include "common/malloc_ptr.h"
#include "common/fault_cleanup.h"

using corvex::put_le16;
using corvex::put_le32;
using corvex::put_le64;

namespace {

using index_ptr = malloc_ptr<uint8_t>;

bool read_at(FILE* f, uint64_t offset, void* out, size_t n, size_t* got) {
    *got = 0;
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
    *got = fread(out, 1, n, f);
    return true;
}

// One audio payload's place in the clip's audio stream.
struct audio_segment {
    uint32_t file_number;
    uint64_t file_offset;   // first payload byte in its file
    uint64_t stream_start;  // payload's position in the joined stream
    uint64_t length;
};

std::vector<audio_segment> scan_audio(FILE** chunks, uint32_t chunk_count, const uint8_t* index) {
    std::vector<audio_segment> segs;
    uint64_t stream = 0;
    uint32_t n = krx_index_entry_count(index);
    for (uint32_t i = 0; i < n; i++) {
        xref_entry e = krx_index_entry(index, i);
        if (e.entry_type != 2 || e.file_number >= chunk_count) continue;
        uint8_t head[AUDF_HEAD_SIZE] = {};
        size_t got = 0;
        if (!read_at(chunks[e.file_number], e.block_offset, head, sizeof head, &got) || got != sizeof head)
            continue;
        audf_block a = krx_decode_audf(head);
        if (a.head.block_type != KRX_AUDF) continue;
        int64_t p = int64_t(a.head.block_size) - int64_t(a.payload_gap) - int64_t(AUDF_HEAD_SIZE);
        if (p <= 0) continue;
        segs.push_back({e.file_number, e.block_offset + AUDF_HEAD_SIZE + a.payload_gap, stream, uint64_t(p)});
        stream += uint64_t(p);
    }
    return segs;
}

// Copies stream bytes [a, a + count) from the segments; bytes no payload supplies stay as they are (zero).
void copy_audio(FILE** chunks, uint32_t chunk_count, const std::vector<audio_segment>& segs, uint64_t a,
                uint8_t* out, uint64_t count) {
    auto it = std::upper_bound(segs.begin(), segs.end(), a,
                               [](uint64_t v, const audio_segment& s) { return v < s.stream_start; });
    if (it != segs.begin()) --it;
    uint64_t end = a + count;
    for (; it != segs.end() && it->stream_start < end; ++it) {
        uint64_t s0 = std::max(a, it->stream_start);
        uint64_t s1 = std::min(end, it->stream_start + it->length);
        if (s1 <= s0 || it->file_number >= chunk_count) continue;
        size_t got = 0;
        read_at(chunks[it->file_number], it->file_offset + (s0 - it->stream_start), out + (s0 - a),
                size_t(s1 - s0), &got);
    }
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
    krxi_block krxi;
    wavi_block wavi;
    rtci_block rtci;
    idnt_block idnt;
    uint64_t total;
    int originator;
    std::vector<audio_segment> segments;
};

std::mutex g_lock;
std::map<std::string, int> g_originator;
std::map<std::string, std::shared_ptr<const clip_wav_info>> g_clips;

uint64_t size_from_blocks(const krxi_block& krxi, const wavi_block& wavi, uint32_t frames) {
    if (krxi.fps_numerator == 0) return 0;
    unsigned __int128 bytes = (unsigned __int128)frames * krxi.fps_denominator * wavi.bytes_per_second /
                              krxi.fps_numerator;
    uint64_t align = block_align(&wavi);
    bytes -= bytes % align;  // whole sample frames only
    if (bytes > (unsigned __int128)(UINT64_MAX - WAV_HEADER_SIZE)) return 0;
    return uint64_t(bytes) + WAV_HEADER_SIZE;
}

bool main_header_is_krxi(const char* path) {
    FILE* f = krx_open(path);
    if (!f) return false;
    fault_guarded_stream stream(f);
    uint8_t b[KRXI_SIZE];
    return fread(b, 1, sizeof b, f) == sizeof b && krx_decode_head(b).block_type == KRX_KRXI;
}

// The clip's KRXI, WAVI, RTCI and IDNT blocks (zero when absent); 1 when a WAVI was found.
int read_clip_blocks(FILE** chunks, uint32_t chunk_count, const uint8_t* index, krxi_block* krxi,
                     wavi_block* wavi, rtci_block* rtci, idnt_block* idnt) {
    // Byte copies per type: a short block fills only the start of its copy.
    uint8_t kb[KRXI_SIZE] = {}, wb[WAVI_SIZE] = {}, rb[RTCI_SIZE] = {}, ib[IDNT_SIZE] = {};
    unsigned seen = 0;
    uint32_t n = krx_index_entry_count(index);
    for (uint32_t i = 0; i < n && seen != 15; i++) {
        xref_entry e = krx_index_entry(index, i);
        if (e.file_number >= chunk_count) continue;
        FILE* f = chunks[e.file_number];
        uint8_t head[KRX_HEAD_SIZE];
        size_t got = 0;
        if (!read_at(f, e.block_offset, head, sizeof head, &got) || got != sizeof head) continue;
        krx_block_header h = krx_decode_head(head);
        uint8_t* copy = nullptr;
        size_t cap = 0;
        unsigned bit = 0;
        if (h.block_type == KRX_KRXI) { copy = kb; cap = KRXI_SIZE; bit = 1; }
        else if (h.block_type == KRX_WAVI) { copy = wb; cap = WAVI_SIZE; bit = 2; }
        else if (h.block_type == KRX_RTCI) { copy = rb; cap = RTCI_SIZE; bit = 4; }
        else if (h.block_type == KRX_IDNT) { copy = ib; cap = IDNT_SIZE; bit = 8; }
        if (!copy) continue;
        read_at(f, e.block_offset, copy, std::min<size_t>(h.block_size, cap), &got);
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
    if (fread(b, 1, sizeof b, main) == sizeof b) {
        krxi_block k = krx_decode_krxi(b);
        result = k.head.block_type == KRX_KRXI && k.audio_class == 1;
    }
    fclose(main);
    return result;
}

int wav_read_clip_blocks(const char* path, krxi_block* krxi, wavi_block* wavi, rtci_block* rtci,
                         idnt_block* idnt) {
    *krxi = {}; *wavi = {}; *rtci = {}; *idnt = {};
    chunk_set_closer cs;
    cs.files = load_chunks(path, &cs.count);
    if (!cs.files || cs.count == 0) return 0;
    index_ptr index(load_or_create_index(path));
    if (!index) return 0;
    return read_clip_blocks(cs.files, cs.count, index.get(), krxi, wavi, rtci, idnt);
}

uint64_t wav_file_size(const char* path) {
    if (!main_header_is_krxi(path)) return 0;
    krxi_block krxi; wavi_block wavi; rtci_block rtci; idnt_block idnt;
    if (!wav_read_clip_blocks(path, &krxi, &wavi, &rtci, &idnt)) return 0;
    return size_from_blocks(krxi, wavi, count_indexed_video_frames(path));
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

static uint64_t fill_range(FILE** chunks, uint32_t chunk_count, const std::vector<audio_segment>& segs, const krxi_block* krxi,
                           const wavi_block* wavi, const rtci_block* rtci, const idnt_block* idnt,
                           uint64_t total, int originator_number, uint8_t* out, uint64_t position,
                           uint64_t count) {
    std::memset(out, 0, count);
    uint64_t done = 0;
    if (position < WAV_HEADER_SIZE) {
        uint8_t header[WAV_HEADER_SIZE];
        wav_build_header(header, krxi, wavi, rtci, idnt, total, originator_number);
        done = std::min(WAV_HEADER_SIZE - position, count);
        std::memcpy(out, header + position, done);
        position += done;
    }
    if (done < count) copy_audio(chunks, chunk_count, segs, position - WAV_HEADER_SIZE, out + done, count - done);
    return count;
}

uint64_t wav_fill_range(FILE** chunks, uint32_t chunk_count, const uint8_t* index, const krxi_block* krxi,
                        const wavi_block* wavi, const rtci_block* rtci, const idnt_block* idnt,
                        uint64_t total, int originator_number, uint8_t* out, uint64_t position,
                        uint64_t count) {
    std::vector<audio_segment> segs;
    if (position + count > WAV_HEADER_SIZE) segs = scan_audio(chunks, chunk_count, index);
    return fill_range(chunks, chunk_count, segs, krxi, wavi, rtci, idnt, total, originator_number, out, position, count);
}

// The clip's blocks, size and audio table, read once per clip for the run: a
// sequential read of a long clip must not rescan every earlier audio block.
static std::shared_ptr<const clip_wav_info> clip_info(const char* path, FILE** chunks, uint32_t chunk_count) {
    {
        fault_guarded_lock lock(g_lock);
        auto it = g_clips.find(path);
        if (it != g_clips.end()) return it->second;
    }
    auto info = std::make_shared<clip_wav_info>();
    index_ptr index(load_or_create_index(path));
    if (!index || !read_clip_blocks(chunks, chunk_count, index.get(), &info->krxi, &info->wavi, &info->rtci,
                                    &info->idnt))
        return nullptr;
    info->total = main_header_is_krxi(path)
                      ? size_from_blocks(info->krxi, info->wavi, count_indexed_video_frames(path))
                      : 0;
    info->segments = scan_audio(chunks, chunk_count, index.get());
    info->originator = wav_originator_number(path);
    fault_guarded_lock lock(g_lock);
    return g_clips.emplace(path, std::move(info)).first->second;
}

uint64_t wav_read(const char* path, uint8_t* out, uint64_t offset, uint64_t size) {
    chunk_set_closer cs;
    cs.files = load_chunks(path, &cs.count);
    if (!cs.files || cs.count == 0) return 0;
    std::shared_ptr<const clip_wav_info> info = clip_info(path, cs.files, cs.count);
    if (!info || offset >= info->total) return 0;
    uint64_t count = std::min(size, info->total - offset);
    return fill_range(cs.files, cs.count, info->segments, &info->krxi, &info->wavi, &info->rtci, &info->idnt, info->total,
                      info->originator, out, offset, count);
}

void wav_free_all() {
    fault_guarded_lock lock(g_lock);
    g_clips.clear();
    g_originator.clear();
}
