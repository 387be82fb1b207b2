#pragma once

#include <opencv2/core.hpp>

// The memory of the segmentation masks. A mask of the input's size takes 1.6 MB, of which a box
// writes a band of rows; the system's fresh pages cost about a microsecond each to provide and
// a quarter of one to take back, several times what clearing a page that is still mapped costs.
// So released masks keep their mapping for the next ones, up to a bound, and a mapping handed out
// again is given back to the system outside the rows that its new user writes.

// A rows x cols CV_32FC1 matrix that reads as zero outside its rows [begin, end). Those rows are
// resident and hold anything: the caller writes them whole. Its other pages take memory only
// when first written. It is an ordinary matrix otherwise (copies, views). With its last
// reference its mapping is kept for a later matrix of the same size, whatever was written into
// it, or, beyond the bound of kept mappings, returned to the system.
cv::Mat zeros_but_rows(int rows, int cols, int begin, int end);
