"""Calls of corvane's handlers with the attributes they bind."""
import numpy as np

import corvane
import xla_ffi

HANDLERS = {
    "DirectPairSummation": corvane.DirectPairSummation,
}


def pair_attrs(kind=0, block_size=128, kahan=True, remove_self_interaction=False):
    """The four attributes, with the XLA types the handlers bind."""
    return {
        "remove_self_interaction": np.bool_(remove_self_interaction),
        "kahan": np.bool_(kahan),
        "radial_kernel_kind": np.int32(kind),
        "block_size": np.uint64(block_size),
    }


def direct(pos_mass, eps, out=None, **attrs):
    """Runs DirectPairSummation; returns (code, message, local_exp)."""
    if out is None:
        out = np.full(pos_mass.shape, np.nan, dtype=pos_mass.dtype)
    softening = np.array([eps], dtype=pos_mass.dtype)
    code, message = xla_ffi.call(corvane.DirectPairSummation(), [pos_mass, softening],
                                 [out], pair_attrs(**attrs))
    return code, message, out
