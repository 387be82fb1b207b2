"""The peers' INT8 models of an exported network, calibrated on the benchmark's input tensor.

  quantize.py onnxruntime|openvino --onnx F --input RAW --side N --out F.int8.onnx|F.int8.xml

ONNX Runtime: quantize_static, QDQ, per-channel s8 weights, u8 activations (MinMax). OpenVINO:
nncf's quantize with the PERFORMANCE preset. Both on the same image as libkorvane's INT8 plan.
"""

import argparse

import numpy as np


def onnxruntime_int8(fp32, out, tensors, method="MinMax"):
    from onnxruntime.quantization import (CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType,
                                          quantize_static)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.tensors = iter(tensors)

        def get_next(self):
            x = next(self.tensors, None)
            return None if x is None else {"images": x}

    quantize_static(fp32, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8,
                    calibrate_method=getattr(CalibrationMethod, method))


def openvino_int8(fp32, out, tensors):
    import nncf
    import openvino as ov

    model = ov.Core().read_model(fp32)
    quantised = nncf.quantize(model, nncf.Dataset(tensors), preset=nncf.QuantizationPreset.PERFORMANCE,
                              subset_size=len(tensors))
    # The layers left in floating point keep their f32 weights, as in libkorvane's plan.
    ov.save_model(quantised, out, compress_to_fp16=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["onnxruntime", "openvino"])
    p.add_argument("--onnx", required=True)
    p.add_argument("--input", required=True, help="the calibration tensor, raw floats")
    p.add_argument("--side", type=int, required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    tensors = [np.fromfile(args.input, dtype=np.float32).reshape(1, 3, args.side, args.side)]
    (onnxruntime_int8 if args.peer == "onnxruntime" else openvino_int8)(args.onnx, args.out, tensors)


if __name__ == "__main__":
    main()
