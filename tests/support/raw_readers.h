// What the independent raw readers print, parsed for tests: dcraw's 16-bit
// PGM output and exiftool's tag listing.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvex::test {

// A 16-bit binary PGM (big-endian samples), as "dcraw -D -4 -c" writes it.
struct pgm {
    int width = 0, height = 0;
    std::vector<uint16_t> samples;
};

// False when data is no complete 16-bit P5 image.
bool parse_pgm(const std::string& data, pgm* out);

// "Name : value" lines of `exiftool -s -a` (with -n when numeric) of a file.
std::map<std::string, std::string> exif_tags(const std::string& path, bool numeric);

}  // namespace corvex::test
