"""Calls of mistrel's three handlers with the attributes they bind, and what
the tests know of their call frames (operand numbering, default arguments,
unsupported texts)."""
from typing import NamedTuple

from pathlib import Path

import numpy as np

import mistrel
import xla_ffi
from multipole_reference import make_nodes as nodes, ncoef

README_PATH = str(Path(__file__).resolve().parent.parent / "README.md")

# The supported (p, dim) of every multipole kernel, in key order; each comes
# in float32 and float64.
ORDERS = [(p, dim) for p in range(1, 8) for dim in (2, 3) if p <= {2: 5, 3: 7}[dim]]
INSTANCES = [(p, dim, dtype) for p, dim in ORDERS for dtype in (np.float32, np.float64)]


def row_length(order, dim):
    """ncoef(order, dim), and no coefficients for a negative order."""
    return ncoef(order, dim) if order >= 0 else 0


def summarize(offsets, coeffs_in, parents, children, p, p_in, kahan=True, out=None):
    """Runs SummarizeMultipoles; returns (code, message, coeffs_out), which
    starts as NaN unless `out` is given."""
    if out is None:
        dim = parents.shape[1] - 1
        out = np.full((len(offsets) - 1, ncoef(p, dim)), np.nan, dtype=coeffs_in.dtype)
    code, message = xla_ffi.call(
        mistrel.SummarizeMultipoles(), [offsets, coeffs_in, parents, children], [out],
        {"p_in": np.int32(p_in), "kahan": np.bool_(kahan), "p": np.int32(p)})
    return code, message, out


def translation_attrs(p, pout, block_size=64):
    return {"pout": np.int32(pout), "p": np.int32(p), "block_size": np.uint64(block_size)}


def translate(offsets, coeffs_in, parents, children, p, pout, out=None, block_size=64):
    """Runs TranslateLocalToLocal; returns (code, message, coeffs_out), which
    starts as NaN unless `out` is given (one row of ncoef(pout) per child)."""
    if out is None:
        dim = parents.shape[1] - 1
        out = np.full((len(children), row_length(pout, dim)), np.nan, dtype=coeffs_in.dtype)
    code, message = xla_ffi.call(
        mistrel.TranslateLocalToLocal(), [offsets, coeffs_in, parents, children], [out],
        translation_attrs(p, pout, block_size))
    return code, message, out


def translate_xvjp(offsets, coeffs_in, parents, children, cotangent, p, pout, out=None,
                   block_size=64):
    """Runs TranslateLocalToLocal_XVJP; returns (code, message, centers_cot),
    which starts as NaN unless `out` is given (one Vec per child)."""
    if out is None:
        out = np.full((len(children), parents.shape[1] - 1), np.nan, dtype=coeffs_in.dtype)
    code, message = xla_ffi.call(
        mistrel.TranslateLocalToLocal_XVJP(),
        [offsets, coeffs_in, parents, children, cotangent], [out],
        translation_attrs(p, pout, block_size))
    return code, message, out


# A small well-formed call: two parents of dim 3 with three and two children.
OFFSETS = np.array([0, 3, 5], dtype=np.int32)
PARENT_CENTERS = [[0.0, 0.0, 0.0], [4.0, 4.0, 4.0]]
CHILD_CENTERS = [[0.5, 0.5, 0.5], [-0.5, 0.5, 0.5], [0.5, -0.5, 0.5], [4.5, 4.5, 4.5],
                 [3.5, 3.5, 4.5]]


class MultipoleHandler(NamedTuple):
    """A mistrel handler's call frame: the stream, `buffer_names` buffer
    arguments, the result, then `attribute_names` in binding order. A
    successful call makes `runtime_calls` CUDA runtime calls."""
    name: str
    buffer_names: tuple
    attribute_names: tuple
    attribute_types: tuple  # numpy scalar types of the attributes
    unsupported_length: int
    runtime_calls: int

    @property
    def host_function(self):
        return self.name + "FFIHost"

    def operands(self):
        """Operand numbers by role: stream 0, then buffers, result, attributes."""
        numbers = {"buffers": len(self.buffer_names), "result": len(self.buffer_names) + 1}
        numbers.update((name, k + 1) for k, name in enumerate(self.buffer_names))
        numbers.update((name, len(self.buffer_names) + 2 + k)
                       for k, name in enumerate(self.attribute_names))
        return numbers

    def default_attrs(self, p=2):
        values = {"p_in": 0, "kahan": True, "p": p, "pout": p, "block_size": 32}
        return {name: kind(values[name])
                for name, kind in zip(self.attribute_names, self.attribute_types)}

    def attrs(self, **changes):
        """The default attributes with `changes`; a value None drops one."""
        return xla_ffi.changed(self.default_attrs(), **changes)

    def default_args(self, dtype=np.float32):
        """Buffers for the default call (p 2, dim 3) in `dtype`."""
        coeffs = {
            "offsets": OFFSETS,
            # children's masses (p_in 0) or the parents' order-2 rows
            "coeffs_in": (np.arange(1, 6, dtype=dtype) if self.name == "SummarizeMultipoles"
                          else np.linspace(-1, 1, 2 * 10).astype(dtype)),
            "parents": nodes(PARENT_CENTERS, [3, 3], dtype),
            "children": nodes(CHILD_CENTERS, [0] * 5, dtype),
            "coeffs_out_cot": np.linspace(-1, 1, 5 * 10).astype(dtype),
        }
        return [coeffs[name] for name in self.buffer_names]

    def default_result(self, dtype=np.float32):
        if self.name == "SummarizeMultipoles":
            return np.full((2, 10), 3, dtype)
        if self.name == "TranslateLocalToLocal":
            return np.full((5, 10), 3, dtype)
        return np.full((5, 3), 3, dtype)

    def call(self, args=None, rets=None, attrs=None, **frame):
        args = self.default_args() if args is None else list(args)
        rets = [self.default_result()] if rets is None else list(rets)
        return xla_ffi.call(getattr(mistrel, self.name)(), args, rets,
                            self.default_attrs() if attrs is None else attrs, **frame)


BUFFERS = ("offsets", "coeffs_in", "parents", "children")
SUMMARIZE = MultipoleHandler("SummarizeMultipoles", BUFFERS, ("p_in", "kahan", "p"),
                             (np.int32, np.bool_, np.int32), 483, 2)
TRANSLATE = MultipoleHandler("TranslateLocalToLocal", BUFFERS, ("pout", "p", "block_size"),
                             (np.int32, np.int32, np.uint64), 485, 3)
TRANSLATE_XVJP = MultipoleHandler("TranslateLocalToLocal_XVJP", BUFFERS + ("coeffs_out_cot",),
                                  ("pout", "p", "block_size"),
                                  (np.int32, np.int32, np.uint64), 490, 2)
HANDLERS = [SUMMARIZE, TRANSLATE, TRANSLATE_XVJP]


def unsupported_text(host_function):
    """The unsupported-combination text, built from its rules."""
    keys = [f"({p}, {dim}, {tvec})" for p, dim in ORDERS for tvec in ("float", "double")]
    return ("\nUnsupported template parameter combination for (p, dim, tvec) in "
            f"{host_function} -- Only supporting:\n" + ", ".join(keys))


def assert_same_bits(actual, expected, message=""):
    """Equal bit for bit, zeros' signs included, except that a NaN only has to
    be a NaN: its payload is the platform's."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan, err_msg=message)
    np.testing.assert_array_equal(np.where(nan, 0, actual).view(np.uint8),
                                  np.where(nan, 0, expected).view(np.uint8), err_msg=message)
