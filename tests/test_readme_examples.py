"""The README's JAX examples, run as far as a machine without a GPU can: they
execute, the node layout they build is the kernels' layout, and the custom VJP
of the translation traces with cotangents of the right shapes. (On a GPU,
test_jax_gpu runs them.)"""
import re
from pathlib import Path

import numpy as np
import pytest

import multipole_reference as ref
from multipole_calls import README_PATH

README = Path(README_PATH)


@pytest.fixture(scope="module")
def examples():
    namespace = {}
    for block in re.findall(r"```python\n(.*?)```", README.read_text(), re.S):
        exec(block, namespace)
    return namespace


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
