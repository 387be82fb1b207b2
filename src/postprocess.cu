#include <cmath>

#include "cuda_utils.h"
#include "postprocess.h"
#include "types.h"

__device__ float box_iou(float aleft, float atop, float aright, float abottom, float bleft, float btop, float bright,
                         float bbottom) {
  float cleft = fmaxf(aleft, bleft);
  float ctop = fmaxf(atop, btop);
  float cright = fminf(aright, bright);
  float cbottom = fminf(abottom, bbottom);
  float c_area = fmaxf(cright - cleft, 0.0f) * fmaxf(cbottom - ctop, 0.0f);
  if (c_area == 0.0f) return 0.0f;
  float a_area = fmaxf(0.0f, aright - aleft) * fmaxf(0.0f, abottom - atop);
  float b_area = fmaxf(0.0f, bright - bleft) * fmaxf(0.0f, bbottom - btop);
  return c_area / (a_area + b_area - c_area);
}

// One thread per candidate record of the detection output. A thread takes its slot before looking
// at the confidence, so a rejected candidate leaves an empty record behind.
__global__ void decode_kernel(float* predict, int num_bboxes, float confidence_threshold, float* parray,
                              int max_objects) {
  (void)num_bboxes;  // sizes the grid only
  int position = blockIdx.x * blockDim.x + threadIdx.x;
  // Written as "not below" so that a NaN count decodes nothing.
  if (!(float(position) < predict[0]) || position >= kMaxNumOutputBbox) return;

  int index = int(atomicAdd(parray, 1.0f));
  if (index >= max_objects) return;
  const Detection* candidate = reinterpret_cast<const Detection*>(predict + 1) + position;
  float confidence = candidate->conf;
  if (confidence < confidence_threshold) return;

  float* slot = parray + 1 + index * bbox_element;
  slot[0] = candidate->bbox[0];
  slot[1] = candidate->bbox[1];
  slot[2] = candidate->bbox[2];
  slot[3] = candidate->bbox[3];
  slot[4] = confidence;
  slot[5] = float(candidate->class_id);
  slot[6] = 1.0f;
}

// One thread per decode slot; each writes only its own keep flag and reads no keep flag, so the
// threads need no synchronisation.
__global__ void nms_kernel(float* bboxes, int max_objects, float threshold) {
  int position = blockIdx.x * blockDim.x + threadIdx.x;
  float stored = bboxes[0];
  int count = stored < float(max_objects) ? int(stored) : max_objects;
  if (position >= count) return;

  float* own = bboxes + 1 + position * bbox_element;
  for (int i = 0; i < count; ++i) {
    const float* other = bboxes + 1 + i * bbox_element;
    if (i == position || other[5] != own[5]) continue;
    if (other[4] < own[4]) continue;
    // Between equal confidences only the later slot suppresses.
    if (other[4] == own[4] && i < position) continue;
    if (box_iou(own[0], own[1], own[2], own[3], other[0], other[1], other[2], other[3]) > threshold) {
      own[6] = 0.0f;
      return;
    }
  }
}

void cuda_decode(float* predict, int num_bboxes, float confidence_threshold, float* parray, int max_objects,
                 cudaStream_t stream) {
  if (num_bboxes <= 0) return;  // no thread to launch; the zeroed buffer already says "nothing"
  int block = 256;
  int grid = int(std::ceil(num_bboxes / float(block)));
  launch_kernel(decode_kernel, dim3(grid), dim3(block), 0, stream, predict, num_bboxes, confidence_threshold, parray,
                max_objects);
}

void cuda_nms(float* parray, float nms_threshold, int max_objects, cudaStream_t stream) {
  if (max_objects <= 0) return;  // no slot to look at
  int block = max_objects < 256 ? max_objects : 256;
  int grid = int(std::ceil(max_objects / float(block)));
  launch_kernel(nms_kernel, dim3(grid), dim3(block), 0, stream, parray, max_objects, nms_threshold);
}
