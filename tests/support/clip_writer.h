// Writer of synthetic KRX clips for tests: a main file plus numbered chunk files,
// every block type with chosen field values, filler, unknown and hostile blocks,
// and frames in the three payload layouts.
//
// Usage:
//   corvex::test::temp_dir dir;
//   corvex::test::clip_writer w(dir.file("A001.KRX"));
//   w.add_krxi(krxi);                       // main file (file 0)
//   w.add_rawi(rawi);
//   w.add_vidf_packed(1000, samples, 14);   // timestamp, samples, bits per sample
//   w.add_raw_block(krx_fourcc("ABCD"), 15, 0);   // any type, any declared size
//   w.file(1).add_krxi(chunk_krxi);         // first chunk file, A001.K00
//   w.write();
//
// Block encoders take the decoded structs of krx_blocks.h. In a head, block_type 0
// means the block's own type and block_size 0 its natural size; any other block_size
// cuts or zero-pads the written image to exactly that many bytes (use add_raw_block
// for a size that lies about the bytes that follow). Bytes that the system does not
// read are zero; patch them in the returned image (poke_le* below) before add().
//
// For a whole typical clip use make_simple_clip, which also returns the frames a
// decoder must produce.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "container/krx_blocks.h"
#include "support/temp_dir.h"

namespace corvex::test {

using bytes = std::vector<uint8_t>;

// ---- block images ----------------------------------------------------------
bytes encode_head(uint32_t type, uint32_t block_size, uint64_t timestamp);
bytes encode_krxi(const krxi_block& b);
bytes encode_rawi(const rawi_block& b);
bytes encode_rtci(const rtci_block& b);
bytes encode_idnt(const idnt_block& b);
bytes encode_expo(const expo_block& b);
bytes encode_lens(const lens_block& b);
bytes encode_wbal(const wbal_block& b);
bytes encode_wavi(const wavi_block& b);
// Variable blocks: head, payload_gap bytes of gap_fill (never read by the system,
// so a non-zero fill shows a reader that takes them), then the payload.
bytes encode_vidf(const vidf_block& b, const bytes& payload, uint8_t gap_fill = 0xEE);
bytes encode_audf(const audf_block& b, const bytes& payload, uint8_t gap_fill = 0xEE);
// text_length is written as given (it need not match the text).
bytes encode_debg(const debg_block& b, const std::string& text);
// An XREF block with the given entries (entry_count and block_size from entries).
bytes encode_xref(const std::vector<xref_entry>& entries);

inline void poke_le16(bytes& b, size_t off, uint16_t v) { put_le16(b.data() + off, v); }
inline void poke_le32(bytes& b, size_t off, uint32_t v) { put_le32(b.data() + off, v); }
inline void poke_le64(bytes& b, size_t off, uint64_t v) { put_le64(b.data() + off, v); }

// ---- frame payloads --------------------------------------------------------
enum class payload_layout { packed, lzma, lj92 };

// Samples of bpp bits (1..16), most significant bit first, in a stream of 16-bit
// little-endian words; the last word is zero-padded. Sample bits above bpp are dropped.
bytes pack_bits(const std::vector<uint16_t>& samples, int bpp);
// u32 unpacked size, 5 property bytes, LZMA stream (SDK encoder).
bytes lzma_payload(const bytes& unpacked, bool end_mark = false);
// u32 expected size, then a lossless-JPEG stream.
bytes lj92_payload_from_stream(uint32_t expected_size, const bytes& stream);
// Frame (w x h, row order) put into the split order the lossless-JPEG layout stores.
std::vector<uint16_t> to_split_order(const std::vector<uint16_t>& frame, int w, int h);
// What a decoder puts back from a split-order image: rows and columns that no
// decoded sample reaches (odd sizes) stay 0.
std::vector<uint16_t> from_split_order(const std::vector<uint16_t>& decoded, int w, int h);
// u32 w*h*2, then the encoded split-order image (precision bits, predictor 1..7).
bytes lj92_payload(const std::vector<uint16_t>& frame, int w, int h, int precision, int predictor = 1);
// The payload of one frame in the given layout (lzma packs at bpp first).
bytes frame_payload(payload_layout layout, const std::vector<uint16_t>& frame, int w, int h, int bpp,
                    int predictor = 1);

// ---- clip files ------------------------------------------------------------
// Chunk file k (k >= 1) of a main path: its last two characters become "%02d" of k - 1.
std::string chunk_path(const std::string& main_path, int k);
// Writes the clip index file beside `main_path` with exactly these entries (after a
// zero file header), so a test can point entries where the index builder never would.
void write_index_file(const std::string& main_path, const std::vector<xref_entry>& entries);

class clip_writer {
public:
    explicit clip_writer(std::string main_path);

    const std::string& main_path() const { return main_; }
    std::string path_of(int k) const { return k == 0 ? main_ : chunk_path(main_, k); }
    // Selects the file later blocks go to: 0 the main file, k the k-th chunk file.
    clip_writer& file(int k);
    int current_file() const { return cur_; }
    // Offset at which the next block of the selected file starts.
    uint64_t offset() const;
    // The bytes of file k so far (for cutting or patching after the fact).
    bytes& data(int k) { return files_[k]; }

    // Each add_* appends one block to the selected file and returns its offset.
    uint64_t add(const bytes& block);
    // A head with any type and declared size, followed by exactly `body`.
    uint64_t add_raw_block(uint32_t type, uint32_t block_size, uint64_t timestamp, const bytes& body = {});
    uint64_t add_null(uint32_t block_size = 16);
    uint64_t add_krxi(const krxi_block& b) { return add(encode_krxi(b)); }
    uint64_t add_rawi(const rawi_block& b) { return add(encode_rawi(b)); }
    uint64_t add_rtci(const rtci_block& b) { return add(encode_rtci(b)); }
    uint64_t add_idnt(const idnt_block& b) { return add(encode_idnt(b)); }
    uint64_t add_expo(const expo_block& b) { return add(encode_expo(b)); }
    uint64_t add_lens(const lens_block& b) { return add(encode_lens(b)); }
    uint64_t add_wbal(const wbal_block& b) { return add(encode_wbal(b)); }
    uint64_t add_wavi(const wavi_block& b) { return add(encode_wavi(b)); }
    uint64_t add_vidf(const vidf_block& b, const bytes& payload) { return add(encode_vidf(b, payload)); }
    uint64_t add_vidf_packed(uint64_t timestamp, const std::vector<uint16_t>& samples, int bpp,
                             uint32_t frame_number = 0, uint32_t payload_gap = 0);
    uint64_t add_audf(uint64_t timestamp, const bytes& pcm, uint32_t payload_gap = 0);
    uint64_t add_debg(uint64_t timestamp, const std::string& text);

    // Writes (truncating) every file that was selected or given blocks.
    void write() const;

private:
    std::string main_;
    std::map<int, bytes> files_;
    int cur_ = 0;
};

// ---- typical clip ----------------------------------------------------------
// Frames of a sensor with fixed faults, for frame_source: a flat field `level`
// above black with uniform noise of +-noise, offsets added to whole columns and
// rows, and each column's height above black multiplied by the gain of its
// position modulo 8.
struct planted_faults {
    int level = 2000;
    int noise = 10;
    std::vector<std::pair<int, int>> column_offsets;  // (column, offset)
    std::vector<std::pair<int, int>> row_offsets;     // (row, offset)
    double gains[8] = {1, 1, 1, 1, 1, 1, 1, 1};
};

// One such frame of w x h samples, clamped to 0 .. 2^bpp - 1.
std::vector<uint16_t> planted_frame(int w, int h, int bpp, int black, const planted_faults& faults, uint32_t seed);

struct simple_clip_options {
    int frames = 3;
    uint16_t width = 16;
    uint16_t height = 8;
    int bpp = 14;
    payload_layout layout = payload_layout::packed;
    int lj92_predictor = 1;
    int chunk_files = 0;       // frames are split evenly over the main file and these
    bool audio = true;         // WAVI and one AUDF after every frame
    size_t audio_bytes_per_block = 256;
    uint32_t payload_gap = 0;  // on every VIDF and AUDF
    std::string debug_text = "debug log line\n";
    uint64_t clip_guid = 0x1122334455667788ull;
    uint32_t seed = 1;
    // When set: the samples of frame i (width x height) in place of test_frame,
    // and a last say on the RAWI block (levels, active area).
    std::function<std::vector<uint16_t>(int frame)> frame_source;
    std::function<void(rawi_block&)> edit_rawi;
};

struct simple_clip {
    std::string path;                               // main file
    std::vector<std::vector<uint16_t>> frames;      // decoded frames, in index order
    std::vector<uint64_t> frame_timestamps;
    std::vector<std::vector<uint64_t>> file_block_offsets;  // per file, every block written
    krxi_block krxi{};
    rawi_block rawi{};
    rtci_block rtci{};
    idnt_block idnt{};
    expo_block expo{};
    lens_block lens{};
    wbal_block wbal{};
    wavi_block wavi{};
    bytes audio;                                    // all AUDF payloads in index order
    std::string debug_text;
    int file_count = 1;
};

// Main file: KRXI, RAWI, RTCI, IDNT, EXPO, LENS, WBAL, WAVI, NULL filler, then
// VIDF (+ AUDF) per frame, DEBG last; each chunk file: KRXI (same clip) then its frames.
simple_clip make_simple_clip(const std::string& dir, const std::string& name, const simple_clip_options& opt);
simple_clip make_simple_clip(const std::string& dir, const std::string& name, int frames, uint16_t w,
                             uint16_t h, int bpp, payload_layout layout = payload_layout::packed,
                             int chunk_files = 0);

// Deterministic test samples below 2^bpp.
std::vector<uint16_t> test_frame(int w, int h, int bpp, uint32_t seed);

// ---- files -----------------------------------------------------------------

bytes read_file(const std::string& path);
inline std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }
void write_file(const std::string& path, const bytes& data);
bool file_exists(const std::string& path);

}  // namespace corvex::test
