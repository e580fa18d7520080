/*
 * Looks up matrices and sensor resolutions by model, and turns a recorded white balance into the
 * DNG neutral as three fractions. For a temperature, the daylight colour in linear sRGB is carried
 * into camera space through the second colour matrix, and each channel's multiplier is the inverse
 * of the camera's response, scaled to green. Custom gains skip that path. The tables are constant
 * and no state is kept between calls. Unknown names and unusable temperatures have fallbacks, so
 * callers get a result either way.
 */
#include "writers/camera_tables.h"

#include <cmath>
#include <cstring>

// Nine numerators of a row-major matrix; every denominator is 10000.
#define M(a, b, c, d, e, f, g, h, i)                                                   \
    {{a, 10000}, {b, 10000}, {c, 10000}, {d, 10000}, {e, 10000}, {f, 10000}, {g, 10000}, \
     {h, 10000}, {i, 10000}}

// Data as recorded for each model, duplicates included (6D = 70D, 650D = 700D).
const camera_matrix_entry camera_matrices[CAMERA_MATRIX_COUNT] = {
    {"Canon EOS 5D Mark III",
     M(7234, -1413, -600, -3631, 11150, 2850, -382, 1335, 6437),
     M(6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668),
     M(7868, 92, 1683, 2291, 8615, -906, 27, -4752, 12976),
     M(7637, 805, 1201, 2649, 9179, -1828, 137, -2456, 10570),
    },
    {"Canon EOS 5D Mark II",
     M(5309, -229, -336, -6241, 13265, 3337, -817, 1215, 6664),
     M(4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651),
     M(8924, -1041, 1760, 4351, 6621, -972, 505, -1562, 9308),
     M(8924, -1041, 1760, 4351, 6621, -972, 505, -1562, 9308),
    },
    {"Canon EOS 7D",
     M(11620, -6350, 5, -2558, 10146, 2813, 24, 858, 6926),
     M(6844, -996, -856, -3876, 11761, 2396, -593, 1772, 6198),
     M(5445, 3536, 662, 1106, 10136, -1242, -374, -3559, 12184),
     M(7415, 1533, 695, 2499, 9997, -2497, -22, -1933, 10207),
    },
    {"Canon EOS 6D",
     M(7546, -1435, -929, -3846, 11488, 2692, -332, 1209, 6370),
     M(7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758),
     M(7763, 65, 1815, 2364, 8351, -715, -59, -4228, 12538),
     M(7464, 1044, 1135, 2648, 9173, -1820, 113, -2154, 10292),
    },
    {"Canon EOS 70D",
     M(7546, -1435, -929, -3846, 11488, 2692, -332, 1209, 6370),
     M(7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758),
     M(7763, 65, 1815, 2364, 8351, -715, -59, -4228, 12538),
     M(7464, 1044, 1135, 2648, 9173, -1820, 113, -2154, 10292),
    },
    {"Canon EOS 60D",
     M(7428, -1897, -491, -3505, 10963, 2929, -337, 1242, 6413),
     M(6719, -994, -925, -4408, 12426, 2211, -887, 2129, 6051),
     M(7550, 645, 1448, 2138, 8936, -1075, -5, -4306, 12562),
     M(7286, 1385, 972, 2600, 9468, -2068, 93, -2268, 10426),
    },
    {"Canon EOS 50D",
     M(5852, -578, -41, -4691, 11696, 3427, -886, 2323, 6879),
     M(4920, 616, -593, -6493, 13964, 2784, -1774, 3178, 7005),
     M(8716, -692, 1618, 3408, 8077, -1486, -13, -6583, 14847),
     M(9485, -1150, 1308, 4313, 7807, -2120, 293, -2826, 10785),
    },
    {"Canon EOS 550D",
     M(7755, -2449, -349, -3106, 10222, 3362, -156, 986, 6409),
     M(6941, -1164, -857, -3825, 11597, 2534, -416, 1540, 6039),
     M(7163, 1301, 1179, 1926, 9543, -1469, -278, -3830, 12359),
     M(7239, 1838, 566, 2467, 10246, -2713, -112, -1754, 10117),
    },
    {"Canon EOS 600D",
     M(7164, -1916, -431, -3361, 10600, 3200, -272, 1058, 6442),
     M(6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931),
     M(7486, 835, 1322, 2099, 9147, -1245, -12, -3822, 12085),
     M(7359, 1365, 918, 2610, 9687, -2297, 98, -2155, 10309),
    },
    {"Canon EOS 650D",
     M(6985, -1611, -397, -3596, 10749, 3295, -349, 1136, 6512),
     M(6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148),
     M(7747, 485, 1411, 2340, 8840, -1180, 105, -4147, 12293),
     M(7397, 1199, 1047, 2650, 9355, -2005, 193, -2113, 10171),
    },
    {"Canon EOS 700D",
     M(6985, -1611, -397, -3596, 10749, 3295, -349, 1136, 6512),
     M(6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148),
     M(7747, 485, 1411, 2340, 8840, -1180, 105, -4147, 12293),
     M(7397, 1199, 1047, 2650, 9355, -2005, 193, -2113, 10171),
    },
    {"Canon EOS 1100D",
     M(6873, -1696, -529, -3659, 10795, 3313, -362, 1165, 7234),
     M(6444, -904, -893, -4563, 12308, 2535, -903, 2016, 6728),
     M(7607, 647, 1389, 2337, 8876, -1213, 93, -3625, 11783),
     M(7357, 1377, 909, 2729, 9630, -2359, 104, -1940, 10087),
    },
    {"Canon EOS M",
     M(7357, 1377, 909, 2729, 9630, -2359, 104, -1940, 10087),
     M(6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148),
     M(7747, 485, 1411, 2340, 8840, -1180, 105, -4147, 12293),
     M(7397, 1199, 1047, 2650, 9355, -2005, 193, -2113, 10171),
    },
};

#undef M

// Orders 60D before 70D and has a 500D, unlike the matrix table.
const focal_plane_entry camera_focal_planes[CAMERA_FOCAL_PLANE_COUNT] = {
    {"Canon EOS 5D Mark III", {5760000, 1461}, {3840000, 972}, 2, 0},
    {"Canon EOS 5D Mark II", {5616000, 1459}, {3744000, 958}, 2, 0},
    {"Canon EOS 7D", {5184000, 907}, {3456000, 595}, 2, 0},
    {"Canon EOS 6D", {5472000, 1436}, {3648000, 956}, 2, 0},
    {"Canon EOS 60D", {5184000, 905}, {3456000, 595}, 2, 0},
    {"Canon EOS 70D", {5472000, 899}, {3648000, 599}, 2, 0},
    {"Canon EOS 50D", {4752000, 894}, {3168000, 597}, 2, 0},
    {"Canon EOS 500D", {4752000, 894}, {3168000, 593}, 2, 0},
    {"Canon EOS 550D", {5184000, 905}, {3456000, 595}, 2, 0},
    {"Canon EOS 600D", {5184000, 905}, {3456000, 595}, 2, 0},
    {"Canon EOS 650D", {5184000, 894}, {3456000, 597}, 2, 0},
    {"Canon EOS 700D", {5184000, 894}, {3456000, 597}, 2, 0},
    {"Canon EOS 1100D", {4272000, 905}, {2848000, 595}, 2, 0},
    {"Canon EOS M", {5184000, 894}, {3456000, 597}, 2, 0},
};

namespace {

constexpr size_t CAMERA_NAME_FIELD = 32;

template <typename Entry, size_t N>
const Entry* find_entry(const Entry (&table)[N], const char* camera_name) {
    if (camera_name == nullptr) return &table[0];
    size_t length = strnlen(camera_name, CAMERA_NAME_FIELD);
    for (const Entry& e : table) {
        // Equal lengths are required before the bytes are compared; otherwise "Canon EOS 5D Mark
        // II" would match the Mark III entry, which stands first.
        if (std::strlen(e.model) == length && std::memcmp(e.model, camera_name, length) == 0) return &e;
    }
    return &table[0];
}

// Temperature used for presets without their own and when a preset gives no usable result.
constexpr double DEFAULT_KELVIN = 5500.0;

// Modes 0 and 9 take the temperature stored in the block, unchecked here; neutral_from_kelvin
// rejects unusable ones. Modes not listed, such as 1 or 5, give 5500.
double temperature_of_mode(const wbal_block& wbal) {
    switch (wbal.wb_mode) {
        case 0:
        case 9: return static_cast<double>(wbal.kelvin);
        case 2: return 6000.0;
        case 3: return 3200.0;
        case 4: return 4000.0;
        case 8: return 7000.0;
        default: return DEFAULT_KELVIN;
    }
}

// 1000000 / floor(1e6 * m) per channel; false when a channel has no positive
// finite multiplier or its denominator would not fit a signed 32-bit integer.
bool neutral_from_kelvin(double kelvin, const camera_matrix_entry& entry, rational out[3]) {
    double m[3];
    kelvin_to_multipliers(kelvin, entry, m);
    int32_t den[3];
    for (int c = 0; c < 3; c++) {
        double scaled = 1000000.0 * m[c];
        // The range is tested before the cast, which would be undefined for NaN or huge values. A
        // stored temperature of 0 ends here: daylight_rgb divides by it, and the resulting NaN
        // reaches the multipliers. A multiplier of 2.0 passes and gives 1000000/2000000, a neutral
        // of 0.5.
        if (!std::isfinite(scaled) || scaled < 1.0 || scaled >= 2147483648.0) return false;
        den[c] = static_cast<int32_t>(scaled);
    }
    // Written only after all three channels passed, so a failed attempt leaves out untouched.
    for (int c = 0; c < 3; c++) out[c] = rational{1000000, static_cast<uint32_t>(den[c])};
    return true;
}

}  // namespace

// "Canon EOS 500D" has a focal-plane entry but no matrices here, so it gets those of the "Canon
// EOS 5D Mark III".
const camera_matrix_entry* find_camera_matrix(const char* camera_name) {
    return find_entry(camera_matrices, camera_name);
}

const focal_plane_entry* find_focal_plane(const char* camera_name) {
    return find_entry(camera_focal_planes, camera_name);
}

// Tries the stored gains, then a temperature, then plain 1/1; each step is used only when the one
// before gives nothing usable, so the denominators written are nonzero.
void get_as_shot_neutral(const wbal_block& wbal, const camera_matrix_entry& entry, rational out[3]) {
    // Green is the common denominator: gains of 500, 1000 and 700 give 500/1000, 1000/1000 and
    // 700/1000.
    if (wbal.wb_mode == 6 && wbal.gain_r != 0 && wbal.gain_g != 0 && wbal.gain_b != 0) {
        // Custom gains are written as stored, unreduced.
        out[0] = rational{wbal.gain_r, wbal.gain_g};
        out[1] = rational{wbal.gain_g, wbal.gain_g};
        out[2] = rational{wbal.gain_b, wbal.gain_g};
        return;
    }
    // A zero gain or a temperature the model cannot use would give a zero or
    // undefined denominator: such a block is taken as the default daylight.
    double kelvin = wbal.wb_mode == 6 ? DEFAULT_KELVIN : temperature_of_mode(wbal);
    if (neutral_from_kelvin(kelvin, entry, out) || neutral_from_kelvin(DEFAULT_KELVIN, entry, out)) return;
    for (int c = 0; c < 3; c++) out[c] = rational{1, 1};  // a matrix no temperature works with
}

// Only color_matrix2 is used, whatever the temperature. Bad input is not caught here; it surfaces
// as infinite or NaN multipliers, which neutral_from_kelvin rejects.
void kelvin_to_multipliers(double kelvin, const camera_matrix_entry& entry, double out[3]) {
    double k[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            const srational& v = entry.color_matrix2[i * 3 + j];
            k[i][j] = static_cast<double>(v.num) / static_cast<double>(v.den);
        }

    float rgb_cam[3][3];
    float pre_mul[3];
    camera_rgb_coefficients(k, rgb_cam, pre_mul);

    double cam_rgb[3][3];
    // pseudo_inverse_3x3 returns a transposed inverse, so the transpose of rgb_cam goes in and b
    // comes out as the plain inverse, from linear sRGB to camera. Without the swapped indices b
    // would be transposed and mix up the channels.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) cam_rgb[i][j] = static_cast<double>(rgb_cam[j][i]);
    double b[3][3];
    pseudo_inverse_3x3(cam_rgb, b);

    double w[3];
    daylight_rgb(kelvin, w);

    // The single-precision steps decide the last digits of the AsShotNeutral denominators.
    double d[3];
    for (int c = 0; c < 3; c++) {
        // pre_mul holds the reciprocal of each row's sum, so t puts back the scale that
        // normalising took out. The sum below is then the raw response of channel c to the light
        // w, and d[c] its reciprocal.
        double t = static_cast<double>(1.0f / pre_mul[c]);
        d[c] = 1.0 / (t * b[c][0] * w[0] + t * b[c][1] * w[1] + t * b[c][2] * w[2]);
    }
    // Scaled to green: a d of 4, 2 and 3 gives 2, 1 and 1.5. Green is set to exactly 1, so its
    // denominator comes out as 1000000.
    out[0] = d[0] * (1.0 / d[1]);
    out[1] = 1.0;
    out[2] = d[2] * (1.0 / d[1]);
}

void camera_rgb_coefficients(const double camera_matrix[3][3], float rgb_cam[3][3], float pre_mul[3]) {
    // sRGB to XYZ for D65.
    static const double xyz_rgb[3][3] = {
        {0.412453, 0.357580, 0.180423},
        {0.212671, 0.715160, 0.072169},
        {0.019334, 0.119193, 0.950227},
    };
    double cam_rgb[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0.0;
            for (int k = 0; k < 3; k++) sum += camera_matrix[i][k] * xyz_rgb[k][j];
            cam_rgb[i][j] = sum;
        }
    // Each row is scaled to sum to 1, so sRGB white (1, 1, 1) gives equal values in the camera
    // channels; the factor is kept in pre_mul, 1.25 for a row sum of 0.8. The inversion below
    // relies on the scaled rows.
    for (int i = 0; i < 3; i++) {
        double sum = cam_rgb[i][0] + cam_rgb[i][1] + cam_rgb[i][2];
        for (int j = 0; j < 3; j++) cam_rgb[i][j] /= sum;
        pre_mul[i] = static_cast<float>(1.0 / sum);
    }
    double inverse[3][3];
    pseudo_inverse_3x3(cam_rgb, inverse);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) rgb_cam[i][j] = static_cast<float>(inverse[j][i]);
}

// Traced for a diagonal of 2, 4, 5: the product with its own transpose has 4, 16, 25, the inverse
// of that 1/4, 1/16, 1/25, and multiplying by the input gives 1/2, 1/4, 1/5.
void pseudo_inverse_3x3(const double in[3][3], double out[3][3]) {
    double work[3][6];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 6; j++) work[i][j] = j == i + 3 ? 1.0 : 0.0;
        for (int j = 0; j < 3; j++) {
            double sum = 0.0;
            for (int k = 0; k < 3; k++) sum += in[k][i] * in[k][j];
            work[i][j] += sum;
        }
    }
    for (int i = 0; i < 3; i++) {
        // The pivot, and the factor below, are copied out first because the loops overwrite the
        // cells they come from. For an invertible input the left half is positive definite, so in
        // exact arithmetic the pivots are positive and no row exchange is needed.
        double pivot = work[i][i];
        for (int j = 0; j < 6; j++) work[i][j] /= pivot;
        for (int k = 0; k < 3; k++) {
            if (k == i) continue;
            double factor = work[k][i];
            for (int j = 0; j < 6; j++) work[k][j] -= factor * work[i][j];
        }
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0.0;
            for (int k = 0; k < 3; k++) sum += work[j][k + 3] * in[i][k];
            out[i][j] = sum;
        }
}

// A formula chosen by temperature gives chromaticity x, y follows from x, and the pair becomes
// linear sRGB at Y = 1. For 6500, x is about 0.3128 and y about 0.3292, and the channels come out
// within 0.002 of 1.
void daylight_rgb(double kelvin, double out[3]) {
    const double t = kelvin;
    const double t2 = t * t;
    const double t3 = t2 * t;
    double x;
    // Both limits belong to the lower branch: 4000 uses the first formula and 7000 the second.
    if (t <= 4000.0) {
        x = 274750000.0 / t3 - 985980.0 / t2 + 1174.44 / t + 0.145986;
    } else if (t <= 7000.0) {
        x = 2967800.0 / t2 - 4607000000.0 / t3 + 99.11 / t + 0.244063;
    } else {
        x = 1901800.0 / t2 - 2006400000.0 / t3 + 247.48 / t + 0.23704;
    }
    const double y = (2.87 - 3.0 * x) * x - 0.275;
    const double cx = x / y;
    const double cz = (1.0 - x - y) / y;  // Y = 1
    const double rgb[3] = {
        3.24071 * cx - 1.53726 - 0.498571 * cz,
        -0.969258 * cx + 1.87599 + 0.0415557 * cz,
        0.0556352 * cx - 0.203996 + 1.05707 * cz,
    };
    // Starting at 0 keeps a negative channel from being the maximum; it keeps its sign after
    // scaling. If the channels are NaN, max stays 0 and the output is NaN too.
    double max = 0.0;
    for (double v : rgb)
        if (v > max) max = v;
    const double scale = 1.0 / max;
    for (int c = 0; c < 3; c++) out[c] = rgb[c] * scale;
}
