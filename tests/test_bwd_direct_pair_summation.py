"""Numbers of the all-pairs summation's reverse mode, run on the CPU stand-in."""
import numpy as np
import pytest

from cpu_device import sentinel_like
from pair_calls import bwd_direct, direct
from pair_reference import backward_gradients, potential, random_points

DTYPES = [np.float32, np.float64]
KINDS = [0, 1, 2]


def random_cotangents(rng, n, dim, dtype):
    return rng.normal(size=(n, dim + 1)).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", [2, 3, 4, 5, 6])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_matches_reference(kind, dim, dtype, remove):
    rng = np.random.default_rng([kind, dim, remove])
    n = 45  # three tiles of 16, the last one short
    pos_mass = random_points(rng, n, dim, dtype)
    # Two distinct points at the same place: their pair has dx = 0 but is no
    # self pair, and still contributes.
    pos_mass[20, :dim] = pos_mass[3, :dim]
    cotangent = random_cotangents(rng, n, dim, dtype)
    out = sentinel_like((n + 3, dim + 1), dtype)
    code, message, out = bwd_direct(cotangent, pos_mass, 0.05, out, kind=kind,
                                    block_size=16, remove_self_interaction=remove)
    assert (code, message) == (0, "")
    grad, scale = backward_gradients(pos_mass, cotangent, 0.05, kind, remove)
    # Compensated sums of terms that each carry a few roundings.
    assert np.all(np.abs(out[:n] - grad) <= 16 * np.finfo(dtype).eps * scale)
    # Records beyond n are not the kernel's.
    assert np.all(out[n:] == sentinel_like((3, dim + 1), dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", [3, 5])
def test_same_bits_for_every_block_size_and_kahan(kind, dtype, dim):
    # Every thread sums its sources in the same order whatever the tiling, and
    # the sums are compensated whatever kahan says. The self-term removal
    # touches the mass sum only.
    rng = np.random.default_rng(7)
    pos_mass = random_points(rng, 300, dim, dtype)
    cotangent = random_cotangents(rng, 300, dim, dtype)
    results = {}
    for block in (1, 7, 32, 64, 256, 512):  # 512: double dim 5's largest block
        for kahan in (True, False):
            for remove in (False, True):
                code, message, results[block, kahan, remove] = bwd_direct(
                    cotangent, pos_mass, 0.1, kind=kind, block_size=block,
                    kahan=kahan, remove_self_interaction=remove)
                assert (code, message) == (0, "")
    for (block, kahan, remove), out in results.items():
        np.testing.assert_array_equal(out, results[1, True, remove])
        np.testing.assert_array_equal(out[:, :-1], results[1, True, False][:, :-1])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_is_the_gradient_of_the_forward_kernel(kind, remove):
    # Central differences of L through DirectPairSummation itself, in double.
    rng = np.random.default_rng([kind, remove])
    pos_mass = random_points(rng, 5, 2, np.float64)
    cotangent = random_cotangents(rng, 5, 2, np.float64)
    attrs = dict(kind=kind, remove_self_interaction=remove)

    def L(points):
        code, _, local_exp = direct(points, 0.2, **attrs)
        assert code == 0
        return (cotangent * local_exp).sum()

    step = 1e-6
    differences = np.empty_like(pos_mass)
    for index in np.ndindex(pos_mass.shape):
        up, down = pos_mass.copy(), pos_mass.copy()
        up[index] += step
        down[index] -= step
        differences[index] = (L(up) - L(down)) / (2 * step)
    code, _, out = bwd_direct(cotangent, pos_mass, 0.2, **attrs)
    assert code == 0
    np.testing.assert_allclose(out, differences, rtol=1e-6, atol=1e-6 * np.abs(out).max())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_single_point(kind, dtype):
    # Only the self pair: no position gradient, and the mass gradient
    # g G(eps^2), which the removal takes out again.
    pos_mass = np.array([[0.3, -0.2, 1.5]], dtype=dtype)
    cotangent = np.array([[-1.25, 0.5, 2.0]], dtype=dtype)
    eps = 0.75
    mass_gradient = -1.25 * float(potential(kind, eps * eps))
    _, _, kept = bwd_direct(cotangent, pos_mass, eps, kind=kind)
    _, _, removed = bwd_direct(cotangent, pos_mass, eps, kind=kind,
                               remove_self_interaction=True)
    assert np.all(kept[0, :-1] == 0) and np.all(removed[0, :-1] == 0)
    rtol = 4 * np.finfo(dtype).eps
    np.testing.assert_allclose(kept[0, -1], mass_gradient, rtol=rtol)
    assert abs(removed[0, -1]) <= rtol * abs(mass_gradient)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_zero_cotangents_give_zero_gradients(kind, dtype, remove):
    # L is linear in the cotangents.
    pos_mass = random_points(np.random.default_rng(3), 20, 4, dtype)
    code, _, out = bwd_direct(np.zeros_like(pos_mass), pos_mass, 0.1, kind=kind,
                              block_size=8, remove_self_interaction=remove)
    assert code == 0
    assert np.all(out == 0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_zero_softening(kind, dtype, remove):
    # The self pair is singular: its terms multiply an infinite radial value by
    # zero.
    rng = np.random.default_rng(5)
    pos_mass = random_points(rng, 10, 3, dtype)
    cotangent = random_cotangents(rng, 10, 3, dtype)
    _, _, out = bwd_direct(cotangent, pos_mass, 0.0, kind=kind, block_size=4,
                           remove_self_interaction=remove)
    assert np.all(np.isnan(out))


@pytest.mark.parametrize("kahan", [True, False])
def test_sums_are_compensated(kahan):
    # Point 0's mass gradient is sum_j G(s_0j) g_j. With Distance, eps = 1 and
    # every point at the same place, G = 1: its own pair adds 1 first, then
    # each other point 3e-8, less than half an ulp of 1 in float, which a plain
    # float sum would drop every time.
    n = 600
    pos_mass = np.ones((n, 3), np.float32)
    cotangent = np.zeros((n, 3), np.float32)
    cotangent[0, 0] = 1
    cotangent[1:, 0] = 3e-8
    code, _, out = bwd_direct(cotangent, pos_mass, 1.0, kind=2, block_size=128,
                              kahan=kahan)
    assert code == 0
    exact = 1 + (n - 1) * np.float64(np.float32(3e-8))
    assert abs(out[0, -1] - exact) <= 2 * np.finfo(np.float32).eps
