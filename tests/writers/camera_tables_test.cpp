/*
 * Checks the white balance arithmetic and the camera tables against fixed reference numbers. A
 * white balance block and a camera entry go into get_as_shot_neutral, which returns three
 * fractions, made either from custom gains or from a colour temperature; further tests check the
 * supporting colour functions one at a time. The table tests fix how a name finds its entry, then
 * the data itself through weighted sums and a few spot values. Entry 0 matters twice: it is the
 * camera behind the reference numbers and the answer for a name that is not found.
 */
#include "writers/camera_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Taken by index, so the white balance tests do not depend on the name lookup.
const camera_matrix_entry& mark3() { return camera_matrices[0]; }

// Gains default to 0 because only the custom mode, 6, needs them.
wbal_block wbal_of(uint32_t mode, uint32_t kelvin, uint32_t r = 0, uint32_t g = 0, uint32_t b = 0) {
    wbal_block w{};
    w.wb_mode = mode;
    w.kelvin = kelvin;
    w.gain_r = r;
    w.gain_g = g;
    w.gain_b = b;
    return w;
}

bool same_matrix(const srational* a, const srational* b) {
    // Compares the stored fractions byte for byte, so equal values written differently, such as
    // 1/2 and 2/4, count as different.
    return std::memcmp(a, b, 9 * sizeof(srational)) == 0;
}

// Denominators of 1000000 / floor(1e6 * multiplier) for the 5D Mark III, from an
// independent double-precision model with the same single-precision steps.
struct KelvinRef {
    // The multiplier times one million, rounded down: 2.083038 is kept as 2083038. Green needs no
    // field because its multiplier is 1.
    uint32_t red;
    uint32_t blue;
};
// As neutral values this is 1000000/2083038 = 0.4801 for red and 1000000/1571058 = 0.6365 for
// blue. A lower temperature raises red and lowers blue: 3200 K gives 0.6869 and 0.4116.
constexpr KelvinRef K5500{2083038, 1571058};
constexpr KelvinRef K3200{1455835, 2429454};
constexpr KelvinRef K7000{2319980, 1364585};
constexpr KelvinRef K4000{1721801, 1999762};
constexpr KelvinRef K6000{2172967, 1486701};

}  // namespace

TEST(WhiteBalance, EveryPresetGivesItsTemperatureNeutral) {
    struct Case {
        const char* what;
        wbal_block wbal;
        KelvinRef expected;
    };
    // Modes 0 and 9 use the kelvin field. Modes 2, 3, 4 and 8 have a fixed temperature and ignore
    // it, as mode 3 with 9000 shows. Mode 6 uses the gains, and the other modes listed mean 5500
    // K. Input that cannot give a usable result also ends at 5500 K: a kelvin of 0, one so low
    // that a multiplier turns negative, or a single zero gain.
    const Case cases[] = {
        {"mode 0 with kelvin", wbal_of(0, 5500), K5500},
        {"mode 9 with kelvin", wbal_of(9, 3200), K3200},
        {"mode 9 at 7000", wbal_of(9, 7000), K7000},
        {"mode 1 default", wbal_of(1, 3200), K5500},
        {"mode 2 is 6000 K", wbal_of(2, 3200), K6000},
        {"mode 3 is 3200 K", wbal_of(3, 9000), K3200},
        {"mode 4 is 4000 K", wbal_of(4, 0), K4000},
        {"mode 5 default", wbal_of(5, 3200), K5500},
        {"mode 7 default", wbal_of(7, 3200), K5500},
        {"mode 8 is 7000 K", wbal_of(8, 3200), K7000},
        {"mode 10 default", wbal_of(10, 3200), K5500},
        {"mode 2^32-1 default", wbal_of(0xFFFFFFFFu, 3200), K5500},
        {"kelvin 0 falls back to 5500 K (mode 0)", wbal_of(0, 0), K5500},
        {"kelvin 0 falls back to 5500 K (mode 9)", wbal_of(9, 0), K5500},
        {"negative multipliers fall back to 5500 K", wbal_of(9, 500), K5500},
        {"custom with zero green gain falls back", wbal_of(6, 3200, 2100, 0, 1500), K5500},
        {"custom with zero red gain falls back", wbal_of(6, 3200, 0, 1024, 1500), K5500},
        {"custom with zero blue gain falls back", wbal_of(6, 3200, 2100, 1024, 0), K5500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rational n[3];
        get_as_shot_neutral(c.wbal, mark3(), n);
        // The multiplier goes into the denominator, so the fraction is its reciprocal and the
        // numerator stays at one million.
        EXPECT_EQ(n[0].num, 1000000u);
        EXPECT_EQ(n[1].num, 1000000u);
        EXPECT_EQ(n[1].den, 1000000u);
        EXPECT_EQ(n[2].num, 1000000u);
        // The builds may differ in the last floating-point bits.
        EXPECT_LE(std::abs(int64_t(n[0].den) - int64_t(c.expected.red)), 1);
        // Both sides are widened first, because an unsigned difference that should be -1 would
        // wrap to a huge number.
        EXPECT_LE(std::abs(int64_t(n[2].den) - int64_t(c.expected.blue)), 1);
    }
}

TEST(WhiteBalance, TemperatureNeutralsApproximateTheRecordedValues) {
    struct Case {
        uint32_t mode;
        double red, blue;
    };
    // The recorded values have four decimals, and the tolerance is half a unit of the last one.
    // Mode 1 gives 0.48007 against 0.4801. The kelvin argument is 0 because these modes bring
    // their own temperature.
    const Case cases[] = {{1, 0.4801, 0.6365}, {3, 0.6869, 0.4116}, {8, 0.4310, 0.7328}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        rational n[3];
        get_as_shot_neutral(wbal_of(c.mode, 0), mark3(), n);
        // The numerator is converted first, as dividing the two integers would give 0.
        EXPECT_NEAR(double(n[0].num) / n[0].den, c.red, 5e-5);
        EXPECT_NEAR(double(n[2].num) / n[2].den, c.blue, 5e-5);
    }
}

TEST(WhiteBalance, CustomGainsAreWrittenUnreduced) {
    rational n[3];
    // 2100/1024 could be reduced to 525/256 but must stay as it is. Here the gain is the
    // numerator, unlike the temperature modes, where the multiplier is the denominator. The 5500 K
    // in the block has no effect.
    get_as_shot_neutral(wbal_of(6, 5500, 2100, 1024, 1500), mark3(), n);
    EXPECT_EQ(n[0].num, 2100u);
    EXPECT_EQ(n[0].den, 1024u);
    EXPECT_EQ(n[1].num, 1024u);
    EXPECT_EQ(n[1].den, 1024u);
    EXPECT_EQ(n[2].num, 1500u);
    EXPECT_EQ(n[2].den, 1024u);
}

TEST(WhiteBalance, KelvinMultipliersOfMark3At5500) {
    double m[3];
    kelvin_to_multipliers(5500, mark3(), m);
    EXPECT_NEAR(m[0], 2.0830, 5e-5);
    // The multipliers are scaled to green, so this one is exactly 1 and needs no tolerance.
    EXPECT_EQ(m[1], 1.0);
    EXPECT_NEAR(m[2], 1.5711, 5e-5);
}

TEST(WhiteBalance, DaylightRgbFollowsTheLocusInEveryRange) {
    struct Case {
        double kelvin;
        double r, g, b;
    };
    // Each result is scaled so that its largest part is 1: red up to 5500 K, blue from 9000 K in
    // these rows.
    const Case cases[] = {
        {2500, 1.0, 0.370074, 0.072744},   // at or below 4000 K
        {3200, 1.0, 0.521892, 0.183309},
        {5500, 1.0, 0.894269, 0.744703},   // 4000 to 7000 K
        {9000, 0.652791, 0.769223, 1.0},   // above 7000 K: blue is the largest
        {12000, 0.504241, 0.656404, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kelvin);
        double w[3];
        daylight_rgb(c.kelvin, w);
        EXPECT_NEAR(w[0], c.r, 1e-6);
        EXPECT_NEAR(w[1], c.g, 1e-6);
        EXPECT_NEAR(w[2], c.b, 1e-6);
    }
}

TEST(WhiteBalance, PseudoInverseIsTransposedInverse) {
    // Not symmetric on purpose: with a symmetric matrix, the inverse and its transpose would be
    // the same and a mix-up would pass.
    const double a[3][3] = {{2, 1, 0}, {0.5, 3, 1}, {1, 0, 4}};
    double p[3][3];
    pseudo_inverse_3x3(a, p);
    // A^T x P = I when P is the transpose of A's inverse.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0;
            // Using k as the row index of both matrices multiplies by the transpose of a, so p
            // needs no transposing here.
            for (int k = 0; k < 3; k++) sum += a[k][i] * p[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
    // The reciprocals 0.5, 0.25 and 2 are exact in binary, so they can be compared with EXPECT_EQ.
    const double d[3][3] = {{2, 0, 0}, {0, 4, 0}, {0, 0, 0.5}};
    pseudo_inverse_3x3(d, p);
    EXPECT_EQ(p[0][0], 0.5);
    EXPECT_EQ(p[1][1], 0.25);
    EXPECT_EQ(p[2][2], 2.0);
    EXPECT_EQ(p[0][1], 0.0);
}

TEST(WhiteBalance, CameraRgbCoefficientsInvertTheRowNormalisedMatrix) {
    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float s[3][3];
    float pre[3];
    camera_rgb_coefficients(identity, s, pre);
    // With an identity camera matrix the rows are those of sRGB-to-XYZ (D65 white).
    EXPECT_FLOAT_EQ(pre[0], float(1 / 0.950456));
    // Each factor is one over the sum of its matrix row. For this row, 0.212671 + 0.715160 +
    // 0.072169 = 1, so the factor is 1.
    EXPECT_FLOAT_EQ(pre[1], float(1 / 1.0));
    EXPECT_FLOAT_EQ(pre[2], float(1 / 1.088754));
    const double m[3][3] = {{0.412453, 0.357580, 0.180423},
                            {0.212671, 0.715160, 0.072169},
                            {0.019334, 0.119193, 0.950227}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0;
            // pre[k] scales row k of m to a sum of 1, and s must be the inverse of that scaled
            // matrix, not of m itself. The result is only float precise, hence the wider
            // tolerance.
            for (int k = 0; k < 3; k++) sum += double(s[i][k]) * m[k][j] * pre[k];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
        }
}

TEST(CameraTables, LookupMatchesWholeNameAndFallsBackToEntryZero) {
    struct Case {
        std::string name;
        const char* matrix_model;
        const char* focal_model;
    };
    // Case, a trailing space and a shortened name each prevent a match. One name is in the focal
    // table but not in the matrix table, so the two lookups can fall back independently.
    const Case cases[] = {
        {"Canon EOS 5D Mark III", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"Canon EOS 5D Mark II", "Canon EOS 5D Mark II", "Canon EOS 5D Mark II"},
        {"Canon EOS 7D", "Canon EOS 7D", "Canon EOS 7D"},
        {"Canon EOS 60D", "Canon EOS 60D", "Canon EOS 60D"},
        {"Canon EOS 70D", "Canon EOS 70D", "Canon EOS 70D"},
        {"Canon EOS M", "Canon EOS M", "Canon EOS M"},
        {"Canon EOS 500D", "Canon EOS 5D Mark III", "Canon EOS 500D"},
        {"canon eos 5d mark iii", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"Canon EOS 7D ", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"Canon EOS 5D", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"Canon", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
        {"Nikon D800", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(find_camera_matrix(c.name.c_str())->model, c.matrix_model);
        EXPECT_STREQ(find_focal_plane(c.name.c_str())->model, c.focal_model);
    }
    EXPECT_EQ(find_camera_matrix(nullptr), &camera_matrices[0]);
    EXPECT_EQ(find_focal_plane("Canon EOS 500D"), &camera_focal_planes[7]);
    // The same camera sits at index 4 here and at 5 in the matrix table, so an index from one
    // table must not be used in the other.
    EXPECT_EQ(find_focal_plane("Canon EOS 60D"), &camera_focal_planes[4]);
    EXPECT_EQ(find_camera_matrix("Canon EOS 60D"), &camera_matrices[5]);
}

TEST(CameraTables, NameIsReadAtMostThirtyTwoBytes) {
    // "Canon EOS 7D" followed by filler up to 32 bytes and then more: no NUL within
    // the field, so the compared name is the 32 bytes, which match nothing.
    char name[40];
    std::memset(name, 'x', sizeof name);
    // Copies the 12 letters without their NUL, so the filler follows the name directly.
    std::memcpy(name, "Canon EOS 7D", 12);
    // Ends the buffer as a proper string, but beyond the 32 bytes that are read.
    name[39] = '\0';
    EXPECT_EQ(find_camera_matrix(name), &camera_matrices[0]);
    EXPECT_EQ(find_focal_plane(name), &camera_focal_planes[0]);
}

TEST(CameraTables, DataIsKeptAsRecorded) {
    // Weighted sums over every numerator and resolution, from the recorded tables.
    int64_t matrix_sum = 0;
    for (size_t e = 0; e < CAMERA_MATRIX_COUNT; e++) {
        const srational* m[4] = {camera_matrices[e].color_matrix1, camera_matrices[e].color_matrix2,
                                 camera_matrices[e].forward_matrix1, camera_matrices[e].forward_matrix2};
        for (int k = 0; k < 4; k++)
            for (int c = 0; c < 9; c++) {
                EXPECT_EQ(m[k][c].den, 10000);
                // The weight is the number's position counted from 1, with 36 numbers per entry:
                // entry 1, matrix 2, element 3 has weight 36 + 18 + 3 + 1 = 58. Two different
                // numbers that change places therefore change the sum, which a plain total would
                // miss.
                matrix_sum += int64_t(m[k][c].num) * int64_t(e * 36 + k * 9 + c + 1);
            }
    }
    EXPECT_EQ(matrix_sum, 311867920);
    int64_t focal_sum = 0;
    for (size_t e = 0; e < CAMERA_FOCAL_PLANE_COUNT; e++) {
        const focal_plane_entry& f = camera_focal_planes[e];
        const uint32_t v[5] = {f.x_resolution.num, f.x_resolution.den, f.y_resolution.num, f.y_resolution.den,
                               f.resolution_unit};
        // Five numbers per entry are weighted the same way. The total is beyond the range of a
        // signed 32-bit integer, so the factors are widened before they are multiplied.
        for (int k = 0; k < 5; k++) focal_sum += int64_t(v[k]) * int64_t(e * 5 + k + 1);
        EXPECT_EQ(f.resolution_unit, 2u);
        // Not part of the sum, so it is checked here by itself.
        EXPECT_EQ(f.reserved, 0u);
    }
    EXPECT_EQ(focal_sum, 4033917498);

    // The spot values touch all four matrices, so a failure here points to a place in the table,
    // which the sums cannot do.
    const camera_matrix_entry& m3 = camera_matrices[0];
    EXPECT_EQ(m3.color_matrix1[0].num, 7234);
    EXPECT_EQ(m3.color_matrix2[8].num, 5668);
    EXPECT_EQ(m3.forward_matrix1[7].num, -4752);
    EXPECT_EQ(m3.forward_matrix2[4].num, 9179);
    EXPECT_EQ(camera_focal_planes[0].x_resolution.num, 5760000u);
    EXPECT_EQ(camera_focal_planes[0].x_resolution.den, 1461u);
    EXPECT_EQ(camera_focal_planes[0].y_resolution.den, 972u);
    EXPECT_EQ(camera_focal_planes[7].y_resolution.den, 593u);
}

TEST(CameraTables, DuplicateEntriesStayIdentical) {
    const camera_matrix_entry* d6 = find_camera_matrix("Canon EOS 6D");
    const camera_matrix_entry* d70 = find_camera_matrix("Canon EOS 70D");
    const camera_matrix_entry* d650 = find_camera_matrix("Canon EOS 650D");
    const camera_matrix_entry* d700 = find_camera_matrix("Canon EOS 700D");
    const camera_matrix_entry* m2 = find_camera_matrix("Canon EOS 5D Mark II");
    const camera_matrix_entry* m = find_camera_matrix("Canon EOS M");
    const camera_matrix_entry* d1100 = find_camera_matrix("Canon EOS 1100D");
    // Compares 36 fractions starting at color_matrix1, which relies on the four matrices lying
    // next to each other in the entry. Moving a field in between would break this check.
    EXPECT_TRUE(std::memcmp(d6->color_matrix1, d70->color_matrix1, 4 * 9 * sizeof(srational)) == 0);
    EXPECT_TRUE(std::memcmp(d650->color_matrix1, d700->color_matrix1, 4 * 9 * sizeof(srational)) == 0);
    // For this camera the two forward matrices are the same data, so changing one means changing
    // the other.
    EXPECT_TRUE(same_matrix(m2->forward_matrix1, m2->forward_matrix2));
    // The EOS M colour matrix 1 is recorded equal to the 1100D forward matrix 2; its
    // other matrices are those of the 650D.
    EXPECT_TRUE(same_matrix(m->color_matrix1, d1100->forward_matrix2));
    EXPECT_TRUE(same_matrix(m->color_matrix2, d650->color_matrix2));
    EXPECT_TRUE(same_matrix(m->forward_matrix2, d650->forward_matrix2));
}
