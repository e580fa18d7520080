// Per-camera colour matrices and focal-plane resolutions, and the as-shot white
// balance in camera space (the DNG AsShotNeutral) derived from a WBAL block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "container/krx_blocks.h"

// The TIFF RATIONAL and SRATIONAL pairs: numerator, then denominator.
struct rational {
    uint32_t num;
    uint32_t den;
};
struct srational {
    int32_t num;
    int32_t den;
};

// Row-major 3x3 matrices over 10000. Matrix 1 is for standard light A, matrix 2
// for D65; colour matrices map XYZ to camera, forward matrices camera to XYZ.
struct camera_matrix_entry {
    const char* model;
    srational color_matrix1[9];
    srational color_matrix2[9];
    srational forward_matrix1[9];
    srational forward_matrix2[9];
};

// Pixels per `resolution_unit` (2 = inch) of the full sensor.
struct focal_plane_entry {
    const char* model;
    rational x_resolution;
    rational y_resolution;
    uint32_t resolution_unit;
    uint32_t reserved;  // always 0
};

constexpr size_t CAMERA_MATRIX_COUNT = 13;
constexpr size_t CAMERA_FOCAL_PLANE_COUNT = 14;
extern const camera_matrix_entry camera_matrices[CAMERA_MATRIX_COUNT];
extern const focal_plane_entry camera_focal_planes[CAMERA_FOCAL_PLANE_COUNT];

// First entry whose model equals `camera_name` byte for byte (read up to its NUL,
// at most 32 bytes); entry 0 when none does. The two tables are searched
// independently: a camera may have a focal-plane entry but no matrix entry.
const camera_matrix_entry* find_camera_matrix(const char* camera_name);
const focal_plane_entry* find_focal_plane(const char* camera_name);

// AsShotNeutral (red, green, blue) for the block's white-balance mode.
void get_as_shot_neutral(const wbal_block& wbal, const camera_matrix_entry& entry, rational out[3]);

// Channel multipliers (green = 1) for a colour temperature.
void kelvin_to_multipliers(double kelvin, const camera_matrix_entry& entry, double out[3]);

// sRGB-from-camera matrix and per-row pre-multipliers for a camera matrix.
void camera_rgb_coefficients(const double camera_matrix[3][3], float rgb_cam[3][3], float pre_mul[3]);

// A (A^T A)^-1 by Gauss-Jordan without pivoting: the transposed inverse of an invertible A.
void pseudo_inverse_3x3(const double in[3][3], double out[3][3]);

// Linear sRGB of the daylight illuminant at a temperature, largest channel 1.
void daylight_rgb(double kelvin, double out[3]);
