#!/usr/bin/python3
"""Writes a tiny model shaped like a sentence encoder, for tests of the inference bridge.

Inputs input_ids, attention_mask and token_type_ids are int64 [batch, seq]. The one output,
last_hidden_state, is float [batch, seq, 4]: per token, the id, the mask, the type and id * mask.
With --sentence the one output is sentence_embedding, float [batch, 3 * seq]: the ids, then the
mask, then the types, so a test reads back exactly what the engine sent.
Run with Debian's /usr/bin/python3 (python3-onnx).
"""

import sys

import onnx
from onnx import TensorProto, helper

INPUTS = ["input_ids", "attention_mask", "token_type_ids"]


def build():
    nodes = []
    axes = helper.make_tensor("axes", TensorProto.INT64, [1], [2])
    features = []
    for name in INPUTS:
        nodes.append(helper.make_node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("Unsqueeze", [name + "_f", "axes"], [name + "_col"]))
        features.append(name + "_col")
    nodes.append(helper.make_node("Mul", ["input_ids_col", "attention_mask_col"], ["masked_col"]))
    features.append("masked_col")
    nodes.append(helper.make_node("Concat", features, ["last_hidden_state"], axis=2))

    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in INPUTS]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", 4])
    graph = helper.make_graph(nodes, "tiny_encoder", inputs, [output], initializer=[axes])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tarnwell-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def build_sentence():
    nodes = [helper.make_node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT) for name in INPUTS]
    nodes.append(helper.make_node("Concat", [name + "_f" for name in INPUTS], ["sentence_embedding"], axis=1))
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in INPUTS]
    output = helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", "width"])
    graph = helper.make_graph(nodes, "tiny_sentence_encoder", inputs, [output])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tarnwell-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    args = sys.argv[1:]
    sentence = args[:1] == ["--sentence"]
    if sentence:
        args = args[1:]
    if len(args) != 1:
        sys.exit("usage: make_tiny_onnx.py [--sentence] OUTPUT.onnx")
    onnx.save(build_sentence() if sentence else build(), args[0])


if __name__ == "__main__":
    main()
