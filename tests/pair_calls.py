"""Calls of corvane's handlers with the attributes they bind."""
import numpy as np

import corvane
import xla_ffi

HANDLERS = {
    "DirectPairSummation": corvane.DirectPairSummation,
    "BwdDirectPairSummation": corvane.BwdDirectPairSummation,
}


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
