// Calling the file-system operations directly, as the FUSE layer would, from
// in-process tests: a source tree in a temporary directory, settings and
// caches reset around each test, and small wrappers for listing and reading.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "support/clip_writer.h"
#include "support/saved_settings.h"

namespace corvex::test {

// Source directory = a fresh temporary directory; name scheme 0; empty caches;
// focus-pixel maps looked for in the temporary directory (there are none).
class operations_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& src() const { return dir_.path(); }
    std::string real(const std::string& rel) const { return dir_.path() + rel; }

    temp_dir dir_;

private:
    std::optional<saved_settings> saved_;
    std::string root_;
};

// Names corvex_readdir gives, in its order; {"<error N>"} when it returns N != 0.
std::vector<std::string> op_list(const std::string& path);
// getattr's result, the record in st.
int op_stat(const std::string& path, struct stat* st);
// open, read from offset until a read gives 0 (in pieces of `piece`), release.
// Negative: the first error. The bytes in *out.
int op_read_all(const std::string& path, bytes* out, uint64_t piece = 128 * 1024);
// open, one read of size at offset, release; the read's result.
int op_read_range(const std::string& path, uint64_t offset, uint64_t size, bytes* out);

// The bytes a frame file must hold: the header area built from the frame's
// record with the clip directory's path as reel name, then the samples. When
// `correct` is given it first runs on the record and the samples, as a
// correction step of the producer would, and the header is built after it.
using frame_correction = std::function<void(frame_headers* record, std::vector<uint16_t>* samples)>;
bytes expected_dng(const std::string& krx_path, int frame, const std::string& reel,
                   const std::vector<uint16_t>& samples, const frame_correction& correct = {});

// Number of open descriptors of this process.
int open_descriptor_count();

}  // namespace corvex::test
