"""What the tests know of corvane's four handlers: their call frames (operand
numbering, default arguments), kernels' tile arrays and unsupported texts,
shared by the handler tests."""
from typing import NamedTuple

import numpy as np

import corvane
import xla_ffi
from leaf_reference import random_field, tree
from pair_calls import call_with_points, pair_attrs, tree_args

POS_MASS = np.zeros((8, 4), dtype=np.float32)
SOFTENING = np.ones(1, dtype=np.float32)
LOCAL_EXP = np.zeros((8, 4), dtype=np.float32)
ATTRIBUTES = ["remove_self_interaction", "kahan", "radial_kernel_kind", "block_size"]
BAD_OPERANDS = "[execute] Failed to decode all FFI handler operands (bad operands at: "


def operand_indices(buffers):
    """The operand numbers of a pair handler's call frame: the stream is 0,
    the buffer arguments 1 to `buffers`, then come the result and the
    attributes."""
    indices = {"buffers": buffers, "last_argument": buffers, "result": buffers + 1}
    indices.update((name, buffers + 2 + k) for k, name in enumerate(ATTRIBUTES))
    return indices


class DirectHandler(NamedTuple):
    """What a direct handler's call frame and launch look like.

    Its frame: the stream, its buffer arguments (`input_names`, pos_mass last,
    then softening), the result `result_name`, then the attributes. Its
    kernel keeps `tile_arrays` block-sized arrays of records in shared memory.
    """
    name: str
    input_names: tuple
    result_name: str
    tile_arrays: int
    unsupported_length: int

    @property
    def host_function(self):
        return self.name + "FFIHost"

    @property
    def argument_names(self):
        return self.input_names + ("softening",)

    @property
    def buffers(self):
        return len(self.argument_names)

    def inputs(self, pos_mass):
        """The buffers before softening; the points serve as any other input
        (the cotangent), which has their shape."""
        return [pos_mass] * (self.buffers - 1)

    def operands(self):
        return operand_indices(self.buffers)

    def default_args(self):
        return [*self.inputs(POS_MASS), SOFTENING]

    def call(self, pos_mass=POS_MASS, softening=SOFTENING, rets=(LOCAL_EXP,),
             attrs=None, args=None, **frame):
        args = [*self.inputs(pos_mass), softening] if args is None else list(args)
        return xla_ffi.call(getattr(corvane, self.name)(), args, list(rets),
                            pair_attrs() if attrs is None else attrs, **frame)

    def run(self, pos_mass, eps, **attrs):
        """(code, message, result) of a call that runs the kernel."""
        return call_with_points(getattr(corvane, self.name), self.inputs(pos_mass),
                                pos_mass, eps, **attrs)


DIRECT = DirectHandler("DirectPairSummation", ("pos_mass",), "local_exp", tile_arrays=1,
                       unsupported_length=1455)
BWD_DIRECT = DirectHandler("BwdDirectPairSummation", ("cotangent", "pos_mass"), "pos_mass_grad",
                           tile_arrays=2, unsupported_length=1458)


# Ten target leaves of four particles, each listing one of five source leaves.
LEAVES = tree(np.random.default_rng(0), 3, np.float32, [4] * 10, [3] * 5,
              [[leaf % 5] for leaf in range(10)])
LEAF_FIELD = random_field(np.random.default_rng(1), 40, 3, np.float32)


class LeafLeafHandler(NamedTuple):
    """A leaf-leaf handler's call frame: the stream, its buffer arguments (by
    default LEAVES' leaf range, leaf structures, points and softening, then
    the handler's `inputs`, named `input_names`), the result, then the
    attributes. Its kernel keeps `tile_arrays` block-sized arrays of records
    in shared memory."""
    name: str
    input_names: tuple
    inputs: tuple
    tile_arrays: int
    unsupported_length: int

    @property
    def host_function(self):
        return self.name + "FFIHost"

    @property
    def argument_names(self):
        return TREE_ARGUMENTS + self.input_names

    @property
    def buffers(self):
        return len(self.argument_names)

    def operands(self):
        return operand_indices(self.buffers)

    def default_args(self):
        return [*tree_args(LEAVES, 0.1), *self.inputs]

    def call(self, args=None, rets=None, attrs=None, **frame):
        args = self.default_args() if args is None else list(args)
        rets = [np.zeros_like(LEAF_FIELD)] if rets is None else list(rets)
        return xla_ffi.call(getattr(corvane, self.name)(), args, rets,
                            pair_attrs() if attrs is None else attrs, **frame)


# The arguments that both leaf-leaf handlers start with.
TREE_ARGUMENTS = ("leaf_range", "target_leaf_offsets", "source_leaf_offsets",
                  "interaction_offsets", "interaction_list", "targets", "sources", "softening")
LEAF_LEAF = LeafLeafHandler("LeafLeafPairSummation", ("local_exp_in",), (LEAF_FIELD,),
                            tile_arrays=1, unsupported_length=665)
BWD_LEAF_LEAF = LeafLeafHandler(
    "BwdLeafLeafPairSummation", ("target_cotangent", "source_cotangent"),
    (LEAF_FIELD, random_field(np.random.default_rng(2), 15, 3, np.float32)),
    tile_arrays=2, unsupported_length=668)


def with_attrs(**changes):
    return xla_ffi.changed(pair_attrs(), **changes)


def unsupported_text(host_function, dims=range(2, 7)):
    """The unsupported-combination text, built from its rules."""
    keys = [f"({'true' if kahan else 'false'}, {kind}, {dim}, {tvec})"
            for kahan in (True, False) for kind in (0, 1, 2) for dim in dims
            for tvec in ("float", "double")]
    return ("\nUnsupported template parameter combination for "
            f"(kahan, radial_kernel_kind, dim, tvec) in {host_function} -- Only supporting:\n"
            + ", ".join(keys))
