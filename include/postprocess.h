#pragma once

#include <cuda_runtime_api.h>

#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "types.h"

// Host-side turning of detection output into results. Boxes stay corners (left, top, right, bottom)
// in pixels of the letterboxed network input; get_rect and get_rect_adapt_landmark map them to a
// source image on request.
//
// Detection output buffer of one image: float 0 is the candidate count, then up to kMaxNumOutputBbox
// records laid out exactly as Detection. The count may exceed kMaxNumOutputBbox; only that many
// records are read.
//
// Decode buffer of one image (written by the device decoder): float 0 is a count, then records of
// bbox_element floats: left, top, right, bottom, confidence, class as a float value, keep flag.

// Drops the records whose confidence is not above conf_thresh, suppresses per class every record
// whose IoU with a better one of its class exceeds nms_thresh, and appends the survivors to res,
// grouped by ascending class id and by descending confidence within a class.
void nms(std::vector<Detection>& res, float* output, float conf_thresh, float nms_thresh);

// Resizes res_batch to batch_size (existing lists stay) and runs nms for image i on the buffer at
// output + i * output_size. output_size must hold a whole detection output buffer.
void batch_nms(std::vector<std::vector<Detection>>& res_batch, float* output, int batch_size, int output_size,
               float conf_thresh, float nms_thresh);

// Appends one Detection (box, confidence, class) for each of the first count decode records whose
// keep flag is 1. img is not consulted; mask and keypoints are left unfilled.
void process_decode_ptr_host(std::vector<Detection>& res, const float* decode_ptr_host, int bbox_element, cv::Mat& img,
                             int count);

// Resizes res_batch to batch_size and collects the kept records of each image. Image i has a whole
// decode buffer of its own, with its own count, at decode_ptr_host + i * (1 + kMaxNumOutputBbox *
// bbox_element); its count is limited to kMaxNumOutputBbox. img_batch holds at least batch_size images.
void batch_process(std::vector<std::vector<Detection>>& res_batch, const float* decode_ptr_host, int batch_size,
                   int bbox_element, const std::vector<cv::Mat>& img_batch);

// Maps a network-input corner box to a rectangle in pixels of img, rounding halves away from zero.
// Reads only img.rows and img.cols; the result is not clamped to the image. The network input is
// input_w x input_h (a plan's own size: PlanInfo).
cv::Rect get_rect(cv::Mat& img, float bbox[4], int input_w = kInputW, int input_h = kInputH);

// As get_rect, truncating toward zero instead of rounding, and rewrites the kNumberOfPoints (x, y,
// score) triples of lmk in place into source-image coordinates; scores are left unchanged.
cv::Rect get_rect_adapt_landmark(cv::Mat& img, float bbox[4], float lmk[kNumberOfPoints * 3], int input_w = kInputW,
                                 int input_h = kInputH);

// Device path, queued on stream without waiting. parray is a device decode buffer of
// 1 + max_objects * bbox_element floats, zeroed beforehand. cuda_decode gives every candidate of
// predict (one image's detection output on the device; num_bboxes, its length in floats, sizes the
// grid) a slot in turn and fills the slot when the confidence is at least confidence_threshold;
// the count in parray[0] counts every slot taken. Slot order is not deterministic.
void cuda_decode(float* predict, int num_bboxes, float confidence_threshold, float* parray, int max_objects,
                 cudaStream_t stream);

// Clears the keep flag of every decode record that a record of its class with higher confidence
// (or equal confidence in a later slot) overlaps with IoU above nms_threshold. Keep flags are not
// consulted, so a suppressed record still suppresses others.
void cuda_nms(float* parray, float nms_threshold, int max_objects, cudaStream_t stream);

// Drawing of results onto the caller's 8-bit BGR images, in place. Boxes and keypoints come in
// network-input coordinates, as the front-ends return them, and are mapped to each image here.
// Whatever reaches past an image's edge is clipped.

// For each image i, draws every detection of res_batch[i]: its box and its class number just above
// it. res_batch holds at least one list per image. The network input is input_w x input_h.
void draw_bbox(std::vector<cv::Mat>& img_batch, std::vector<std::vector<Detection>>& res_batch, int input_w = kInputW,
               int input_h = kInputH);

// As draw_bbox, plus the keypoints whose score is above kConfThreshKeypoints and the bones of the
// COCO skeleton between two such keypoints. Rewrites the keypoints in res_batch in place into
// source-image coordinates, so a second call on the same results maps them again.
void draw_bbox_keypoints_line(std::vector<cv::Mat>& img_batch, std::vector<std::vector<Detection>>& res_batch,
                              int input_w = kInputW, int input_h = kInputH);

// The visible keypoints (score above kConfThreshKeypoints) of one detection, already in img's
// pixels, as dots, and the bones of the COCO skeleton between two visible ones.
void draw_keypoints_line(cv::Mat& img, const float* keypoints);

// A class's colour in the drawing palette, in OpenCV (blue, green, red) order.
cv::Scalar class_color(int class_id);

// Each channel of the pixels of r inside img (8-bit BGR) whose value in img_mask (float, img's
// size) is above 0.5 becomes half its value plus half the colour's.
void blend_mask(cv::Mat& img, const cv::Mat& img_mask, const cv::Rect& r, const cv::Scalar& bgr);

// Cuts the letterboxed image area out of an input_w x input_h float mask (the network input's
// size) and resizes it, bilinear, to img's size.
cv::Mat scale_mask(cv::Mat mask, cv::Mat img, int input_w = kInputW, int input_h = kInputH);

// For one image, blends each detection's mask (one per detection, in order) at half strength in
// its class colour within the detection's box, then draws the box and a label of class name and
// confidence. A class id missing from labels_map is added with an empty name. The masks have the
// network input's size, input_w x input_h.
void draw_mask_bbox(cv::Mat& img, std::vector<Detection>& dets, std::vector<cv::Mat>& masks,
                    std::unordered_map<int, std::string>& labels_map, int input_w = kInputW, int input_h = kInputH);
