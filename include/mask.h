#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

#include "types.h"

// The soft masks of segmentation, built only where a detection's box reaches: a mask is zero
// outside its box's region on the prototype grid, and the bilinear upsampling of the grid leaves
// it zero a little way beyond, so nothing there is computed, cleared or even made resident.

// The cells of one detection's region on the prototype grid, its 32 mask coefficients, and where
// its values go: region.width * region.height floats, row by row.
struct MaskRegion {
  cv::Rect region;
  const float* coefficients;
  float* values;
};

// For each cell (x, y) of each region, writes the sigmoid of the sum over j of
// proto[j * plane + grid_w * y + x] * coefficients[j], j = 0 ... planes - 1, accumulated in float in
// increasing j. Regions may overlap; each grid row is read once for all the regions it crosses.
void combine_prototypes(const float* proto, size_t plane, int grid_w, int grid_h, int planes,
                        const std::vector<MaskRegion>& regions);

// One mask of mask_size per region: what cv::resize (bilinear) of a grid of grid_size gives, where
// the grid holds regions[i].values (row by row) inside regions[i].region and zeros elsewhere. Only
// the rows that the region's cells reach are written, and only they take memory (see
// zeros_but_rows). Regions lie inside the grid. The masks are taken on the calling thread and
// written in bands of rows spread over the host's threads.
std::vector<cv::Mat> upsample_regions(const std::vector<MaskRegion>& regions, cv::Size grid_size, cv::Size mask_size);

// The region of a box (corners in pixels of an input of `input` size) on a grid `scale` times
// coarser: the box clamped to the input, divided by scale, truncated to whole cells.
cv::Rect get_downscale_rect(const float* bbox, float scale, cv::Size input);

// One soft mask per detection, in order, from one image's prototypes (proto_size floats, 32 planes
// at a quarter of `input`): a CV_32FC1 of `input` size holding the sigmoid of the combination of
// the prototypes with the detection's coefficients, upsampled, within its box's region; 0 outside.
std::vector<cv::Mat> process_mask(const float* proto, int proto_size, const std::vector<Detection>& dets,
                                  cv::Size input);
