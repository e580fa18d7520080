/*
 * Turns the output of two external raw tools into values a test can compare: a binary PGM into
 * samples, and a tag listing into a map.
 */
#include "support/raw_readers.h"

#include <cctype>
#include <sstream>

#include "support/run_command.h"

namespace corvex::test {

bool parse_pgm(const std::string& data, pgm* out) {
    size_t pos = 0;
    std::vector<long> fields;
    if (data.compare(0, 2, "P5") != 0) return false;
    pos = 2;
    // Reads width, height and maximum value; anything but whitespace and digits here, a comment
    // line included, fails the parse.
    while (fields.size() < 3) {
        while (pos < data.size() && std::isspace(uint8_t(data[pos]))) pos++;
        size_t start = pos;
        while (pos < data.size() && std::isdigit(uint8_t(data[pos]))) pos++;
        if (start == pos) return false;
        fields.push_back(std::stol(data.substr(start, pos - start)));
    }
    pos++;  // the single whitespace byte before the samples
    out->width = int(fields[0]);
    out->height = int(fields[1]);
    size_t n = size_t(out->width) * out->height;
    // A maximum of 255 or less means one byte per sample, which is refused. A 4 x 2 image needs 16
    // bytes from pos on; extra bytes are ignored.
    if (fields[2] <= 255 || data.size() < pos + 2 * n) return false;
    out->samples.resize(n);
    for (size_t i = 0; i < n; i++)
        out->samples[i] = uint16_t((uint8_t(data[pos + 2 * i]) << 8) | uint8_t(data[pos + 2 * i + 1]));
    return true;
}

std::map<std::string, std::string> exif_tags(const std::string& path, bool numeric) {
    std::map<std::string, std::string> tags;
    std::string out = run_command(std::string("exiftool -s -a ") + (numeric ? "-n " : "") + shell_quote(path)).output;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, line.find(' '));
        // -a lists repeated tags too, and the last one wins here.
        tags[name] = line.substr(colon + 3);
    }
    return tags;
}

}  // namespace corvex::test
