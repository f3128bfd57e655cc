"""Calls of corvane's handlers with the attributes they bind."""
import numpy as np

import corvane
import xla_ffi


def pair_attrs(kind=0, block_size=128, kahan=True, remove_self_interaction=False):
    """The four attributes, with the XLA types the handlers bind."""
    return {
        "remove_self_interaction": np.bool_(remove_self_interaction),
        "kahan": np.bool_(kahan),
        "radial_kernel_kind": np.int32(kind),
        "block_size": np.uint64(block_size),
    }


def call_with_points(function, inputs, pos_mass, eps, out=None, **attrs):
    """Calls a direct handler (its module function) with the buffers `inputs`,
    then the softening eps; the result has the shape of pos_mass and starts as
    NaN unless `out` is given. Returns (code, message, result)."""
    if out is None:
        out = np.full(pos_mass.shape, np.nan, dtype=pos_mass.dtype)
    softening = np.array([eps], dtype=pos_mass.dtype)
    code, message = xla_ffi.call(function(), [*inputs, softening], [out],
                                 pair_attrs(**attrs))
    return code, message, out


def direct(pos_mass, eps, out=None, **attrs):
    """Runs DirectPairSummation; returns (code, message, local_exp)."""
    return call_with_points(corvane.DirectPairSummation, [pos_mass], pos_mass, eps,
                            out, **attrs)


def bwd_direct(cotangent, pos_mass, eps, out=None, **attrs):
    """Runs BwdDirectPairSummation; returns (code, message, pos_mass_grad)."""
    return call_with_points(corvane.BwdDirectPairSummation, [cotangent, pos_mass],
                            pos_mass, eps, out, **attrs)


def tree_args(tree, eps, leaf_range=None):
    """The eight arguments that both leaf-leaf handlers start with, for a
    leaf_reference.LeafTree: the leaf range, the leaf structures, the points
    and the softening. A tree without interaction_list passes a null one. The
    range defaults to every target leaf."""
    if leaf_range is None:
        leaf_range = (0, tree.num_target_leaves)
    interaction_list = (xla_ffi.raw_buffer(np.int32, 0, [0]) if tree.interaction_list is None
                        else tree.interaction_list)
    return [np.array(leaf_range, dtype=np.int32), tree.target_leaf_offsets,
            tree.source_leaf_offsets, tree.interaction_offsets, interaction_list,
            tree.targets, tree.sources, np.array([eps], dtype=tree.targets.dtype)]


def leaf_leaf_args(tree, eps, local_exp_in, leaf_range=None):
    """The nine arguments of LeafLeafPairSummation."""
    return [*tree_args(tree, eps, leaf_range), local_exp_in]


def bwd_leaf_leaf_args(tree, eps, target_cotangent, source_cotangent, leaf_range=None):
    """The ten arguments of BwdLeafLeafPairSummation."""
    return [*tree_args(tree, eps, leaf_range), target_cotangent, source_cotangent]


def leaf_leaf(tree, eps, local_exp_in, out=None, leaf_range=None, **attrs):
    """Runs LeafLeafPairSummation; returns (code, message, local_exp_out).
    `out` may be local_exp_in itself, for an update in place."""
    if out is None:
        out = np.full(local_exp_in.shape, np.nan, dtype=local_exp_in.dtype)
    code, message = xla_ffi.call(corvane.LeafLeafPairSummation(),
                                 leaf_leaf_args(tree, eps, local_exp_in, leaf_range), [out],
                                 pair_attrs(**attrs))
    return code, message, out


def bwd_leaf_leaf(tree, eps, target_cotangent, source_cotangent, out=None, leaf_range=None,
                  **attrs):
    """Runs BwdLeafLeafPairSummation; returns (code, message,
    target_pos_mass_grad), which starts as NaN unless `out` is given."""
    if out is None:
        out = np.full(tree.targets.shape, np.nan, dtype=tree.targets.dtype)
    code, message = xla_ffi.call(
        corvane.BwdLeafLeafPairSummation(),
        bwd_leaf_leaf_args(tree, eps, target_cotangent, source_cotangent, leaf_range), [out],
        pair_attrs(**attrs))
    return code, message, out
