"""The README's JAX examples, run as far as a machine without a GPU can: they
execute, the node layout they build is the kernels' layout, the custom VJP of
the translation traces with cotangents of the right shapes, and, with every
XLA FFI call served by the CPU flavour's handler, it differentiates to the
gradient of the translation's formula. (On a GPU, test_jax_gpu runs them.)"""
import math
import re
from pathlib import Path

import numpy as np
import pytest

import multipole_reference as ref
import xla_ffi
from multipole_calls import README_PATH

README = Path(README_PATH)


def run_examples():
    """The namespace that the README's Python blocks leave, run in order."""
    namespace = {}
    for block in re.findall(r"```python\n(.*?)```", README.read_text(), re.S):
        exec(block, namespace)
    return namespace


@pytest.fixture(scope="module")
def examples():
    return run_examples()


@pytest.fixture
def examples_on_cpu(monkeypatch):
    """The README's examples with each FFI target served by the CPU flavour's
    handler that the README registered under its name, called through
    jax.pure_callback with a real call frame, as XLA calls the CUDA handler on
    a GPU. A result not aliased to an input starts as NaN, so whatever a
    handler leaves unwritten shows; a failed call raises with its message."""
    import jax

    handlers = {}

    def register_ffi_target(name, target, platform="cpu", **_):
        handlers[name] = target

    def ffi_call(target, result_shape_dtypes, input_output_aliases=None, **_):
        aliases = {out: arg for arg, out in (input_output_aliases or {}).items()}

        def call(*args, **attrs):
            def run(*arrays):
                result = (np.array(arrays[aliases[0]]) if 0 in aliases else
                          np.full(result_shape_dtypes.shape, np.nan, result_shape_dtypes.dtype))
                code, message = xla_ffi.call(handlers[target],
                                             [np.ascontiguousarray(a) for a in arrays],
                                             [result], attrs)
                if code != 0:
                    raise RuntimeError(f"{target} failed with code {code}: {message}")
                return result
            return jax.pure_callback(run, result_shape_dtypes, *args)
        return call

    monkeypatch.setattr(jax.ffi, "register_ffi_target", register_ffi_target)
    monkeypatch.setattr(jax.ffi, "ffi_call", ffi_call)
    return run_examples()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_make_nodes_builds_the_kernels_node_layout(examples, dtype):
    jnp = examples["jnp"]
    rng = np.random.default_rng(0)
    centers = rng.normal(size=(5, 3)).astype(dtype)
    levels = np.array([-7, 0, 3, 254, -2**31], np.int32)
    built = np.asarray(examples["make_nodes"](jnp.asarray(centers), jnp.asarray(levels)))
    assert built.dtype == dtype
    assert built.tobytes() == ref.make_nodes(centers, levels, dtype).tobytes()


def test_translation_vjp_traces_with_cotangents_of_every_input(examples):
    jax, jnp = examples["jax"], examples["jnp"]
    translate = examples["translate_local_to_local"]
    rng = np.random.default_rng(1)
    offsets, parents, children = ref.random_tree(rng, 3, np.float64, [2, 3])
    coeffs = rng.normal(size=(2, ref.ncoef(3, 3)))

    def gradients(coeffs, parents, children):
        out, pullback = jax.vjp(lambda c, P, C: translate(jnp.asarray(offsets), c, P, C, 3, 2),
                                coeffs, parents, children)
        return pullback(jnp.ones_like(out))

    shapes = jax.eval_shape(gradients, coeffs, parents, children)
    assert [(s.shape, s.dtype) for s in shapes] == [
        (coeffs.shape, np.float64), (parents.shape, np.float64), (children.shape, np.float64)]


def translation_by_its_formula(jnp, offsets, coeffs, parent_centers, child_centers,
                               parent_levels, child_levels, p, pout):
    """The children's rows of order pout, in float64 jax.numpy straight from
    the mathematics: l'_alpha = 2^(|alpha| dL) sum over beta >= alpha of
    C(beta, alpha) l_beta d^(beta - alpha), d = (c_C - c_P) 2^-L_P; zeros for
    an invalid parent, for children in no range and above degree p."""
    dim = parent_centers.shape[1]
    alphas = ref.multi_indices(p, dim)
    width = ref.ncoef(pout, dim) if pout >= 0 else 0
    rows = [jnp.zeros(width)] * len(child_centers)
    for i in range(len(offsets) - 1):
        if not ref.parent_is_valid(parent_levels[i], dim, np.float64):
            continue
        parent_L = ref.scale_exponent(parent_levels[i], dim, np.float64)
        for j in range(offsets[i], offsets[i + 1]):
            dL = ref.scale_exponent(child_levels[j], dim, np.float64) - parent_L
            d = (child_centers[j] - parent_centers[i]) * math.ldexp(1.0, -parent_L)
            translated = []
            for alpha in alphas:
                t = 0.0
                for k, beta in enumerate(alphas):
                    if all(b >= a for a, b in zip(alpha, beta)):
                        weight = math.prod(math.comb(b, a) for a, b in zip(alpha, beta))
                        t = t + weight * coeffs[i, k] * jnp.prod(
                            d ** jnp.array([b - a for a, b in zip(alpha, beta)]))
                translated.append(t * math.ldexp(1.0, sum(alpha) * dL))
            row = jnp.stack(translated)[:width]
            rows[j] = jnp.concatenate([row, jnp.zeros(width - len(row))])
    return jnp.stack(rows)


@pytest.mark.parametrize("pout", [-1, 2, 3, 5], ids=["pout -1", "below p", "p", "above p"])
def test_translation_vjp_is_the_gradient_of_the_translation(examples_on_cpu, pout):
    jax, jnp = examples_on_cpu["jax"], examples_on_cpu["jnp"]
    translate = examples_on_cpu["translate_local_to_local"]
    p, dim = 3, 3
    rng = np.random.default_rng(20 + pout)
    # Three parents, the last invalid, and a child in no range (the last).
    offsets, parents, children = ref.random_tree(rng, dim, np.float64, [2, 3, 1],
                                                 parent_levels=[-2, 4, 3 * 1023 + 1],
                                                 child_level_offsets=[-dim, 0])
    children = np.concatenate([children, children[:1]])
    coeffs = rng.normal(size=(3, ref.ncoef(p, dim)))
    weights = rng.normal(size=(len(children), ref.ncoef(pout, dim) if pout >= 0 else 0))

    def loss(coeffs, parents, children):
        return jnp.sum(weights * translate(jnp.asarray(offsets), coeffs, parents, children,
                                           p, pout))

    got = jax.grad(loss, argnums=(0, 1, 2))(coeffs, parents, children)

    def formula_loss(coeffs, parent_centers, child_centers):
        return jnp.sum(weights * translation_by_its_formula(
            jnp, offsets, coeffs, parent_centers, child_centers, ref.node_levels(parents),
            ref.node_levels(children), p, pout))

    expected = jax.grad(formula_loss, argnums=(0, 1, 2))(
        coeffs, ref.node_centers(parents), ref.node_centers(children))
    for name, value, wanted in zip(["coeffs", "parents", "children"], got, expected):
        value = np.asarray(value)
        np.testing.assert_allclose(value[:, :wanted.shape[1]], wanted, rtol=1e-11, atol=1e-12,
                                   err_msg=name)
        if name != "coeffs":  # levels are not differentiable
            assert np.all(value[:, dim] == 0), name
    if pout < 0:
        assert not any(np.any(np.asarray(value)) for value in got)
