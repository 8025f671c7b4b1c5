#!/usr/bin/python3
"""Writes a random-weight stand-in of the real speech model for benchmarks: the same file names,
metadata and tensor interfaces as a NeMo TDT transducer with 8192 tokens, 128 features, subsampling 8,
a 2 x 640 predictor and 5 durations, and an int8 encoder of about the real one's size (default
580 MB) built from quantized feed-forward blocks, so load time, memory and decode cost per second of
audio are of the real model's order. It recognizes nothing.

Usage: make_large_model.py OUTPUT_DIR [ENCODER_MEGABYTES]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FEAT = 128
DIM = 1024
HIDDEN = 4096
VOCAB = 8192
PRED = 640
LAYERS = 2
DURATIONS = 5
rng = np.random.default_rng(7)


def init(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


def save(graph, path, metadata=None):
    model = helper.make_model(graph, producer_name="quorel-bench", opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    with open(path, "wb") as out:
        out.write(model.SerializeToString())


def quantized_matmul(nodes, inits, x, name, rows, cols):
    """x (float) @ W (int8 rows x cols), with x quantized per call as the real *.int8.onnx files do."""
    inits.append(init(name + "_w", rng.integers(-127, 128, size=(rows, cols), dtype=np.int8)))
    inits.append(init(name + "_ws", np.array(0.02 / np.sqrt(rows), np.float32)))
    nodes += [
        helper.make_node("DynamicQuantizeLinear", [x], [name + "_q", name + "_s", name + "_z"]),
        helper.make_node("MatMulInteger", [name + "_q", name + "_w", name + "_z"], [name + "_acc"]),
        helper.make_node("Cast", [name + "_acc"], [name + "_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [name + "_s", name + "_ws"], [name + "_scale"]),
        helper.make_node("Mul", [name + "_f", name + "_scale"], [name]),
    ]
    return name


def encoder(megabytes):
    blocks = max(1, round(megabytes * 1e6 / (2 * DIM * HIDDEN)))
    nodes, inits = [], []
    inits.append(init("sub_w", (rng.standard_normal((DIM, FEAT, 8)) * 0.01).astype(np.float32)))
    inits.append(init("eight", np.array(8, np.int64)))
    nodes += [
        helper.make_node("Conv", ["audio_signal", "sub_w"], ["sub"], kernel_shape=[8], strides=[8]),
        helper.make_node("Transpose", ["sub"], ["x0"], perm=[0, 2, 1]),
        helper.make_node("Div", ["length", "eight"], ["encoded_lengths"]),
    ]
    x = "x0"
    for i in range(blocks):
        up = quantized_matmul(nodes, inits, x, f"b{i}_up", DIM, HIDDEN)
        nodes.append(helper.make_node("Relu", [up], [f"b{i}_act"]))
        down = quantized_matmul(nodes, inits, f"b{i}_act", f"b{i}_down", HIDDEN, DIM)
        nodes.append(helper.make_node("Add", [x, down], [f"x{i + 1}"]))
        x = f"x{i + 1}"
    nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", DIM, "T2"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])], inits)
    return graph, blocks


def decoder():
    inits = [init("embedding", (rng.standard_normal((VOCAB + 1, PRED)) * 0.1).astype(np.float32))]
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"]),
        helper.make_node("Transpose", ["embedded"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states_in_1"], ["states_out_1"]),
        helper.make_node("Identity", ["states_in_2"], ["states_out_2"]),
    ]
    return helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("states_in_1", TensorProto.FLOAT, [LAYERS, "N", PRED]),
         helper.make_tensor_value_info("states_in_2", TensorProto.FLOAT, [LAYERS, "N", PRED])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", PRED, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("states_out_1", TensorProto.FLOAT, [LAYERS, "N", PRED]),
         helper.make_tensor_value_info("states_out_2", TensorProto.FLOAT, [LAYERS, "N", PRED])], inits)


def joiner():
    width = VOCAB + 1 + DURATIONS
    bias = np.zeros(width, np.float32)
    bias[VOCAB] = 1000.0  # blank wins, as it does on most frames of real speech
    bias[VOCAB + 2] = 1000.0  # advance one frame
    nodes, inits = [], [
        init("enc_shape", np.array([1, DIM], np.int64)),
        init("dec_shape", np.array([1, PRED], np.int64)),
        init("out_shape", np.array([1, 1, 1, width], np.int64)),
        init("enc_w", (rng.standard_normal((DIM, PRED)) * 0.02).astype(np.float32)),
        init("dec_w", (rng.standard_normal((PRED, PRED)) * 0.02).astype(np.float32)),
        init("bias", bias),
    ]
    nodes += [
        helper.make_node("Reshape", ["encoder_outputs", "enc_shape"], ["enc"]),
        helper.make_node("Reshape", ["decoder_outputs", "dec_shape"], ["dec"]),
        helper.make_node("MatMul", ["enc", "enc_w"], ["enc_p"]),
        helper.make_node("MatMul", ["dec", "dec_w"], ["dec_p"]),
        helper.make_node("Add", ["enc_p", "dec_p"], ["sum"]),
        # Bounded, so each token's logit stays below 70 and the blank's bias wins on every frame. A Relu
        # here passed on the random encoder's outputs, which grow block by block: the stand-in then
        # emitted tokens at 30 to 60 a second (speech has a few), as many as chance gave, and a
        # recording decoded in pieces chanced on a different count than the whole, so the two
        # decodes did different work (bench/README.md).
        helper.make_node("Tanh", ["sum"], ["hidden"]),
    ]
    logits = quantized_matmul(nodes, inits, "hidden", "out", PRED, width)
    nodes += [
        helper.make_node("Add", [logits, "bias"], ["biased"]),
        helper.make_node("Reshape", ["biased", "out_shape"], ["outputs"]),
    ]
    return helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", DIM, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", PRED, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, width])], inits)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) == 3 else 580
    os.makedirs(out, exist_ok=True)
    graph, blocks = encoder(megabytes)
    save(graph, os.path.join(out, "encoder.int8.onnx"), {
        "model_type": "EncDecRNNTBPEModel", "version": "2", "vocab_size": str(VOCAB), "normalize_type": "per_feature",
        "subsampling_factor": "8", "pred_rnn_layers": str(LAYERS), "pred_hidden": str(PRED), "feat_dim": str(FEAT),
        "url": "random-weight-tdt-stand-in"})
    save(decoder(), os.path.join(out, "decoder.int8.onnx"))
    save(joiner(), os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8", newline="\n") as tokens:
        for i in range(VOCAB):
            tokens.write(f"\u2581t{i} {i}\n")
        tokens.write(f"<blk> {VOCAB}\n")
    print(f"{out}: encoder of {blocks} blocks")


if __name__ == "__main__":
    main()
