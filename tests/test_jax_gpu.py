"""The CUDA flavour on a real GPU, called from JAX as users do. Skipped where
JAX has no GPU (as on every machine here)."""

import pytest

import cuda_flavour

# The start of a script for cuda_flavour.run: `gpus`, or "no gpu" printed.
FIND_GPUS = """
        import jax
        try:
            gpus = jax.devices("gpu")
        except RuntimeError:
            gpus = []
        if not gpus:
            print(json.dumps("no gpu"))
            raise SystemExit
"""


def test_direct_pair_summation_from_jax():
    cuda_flavour.installed_module("corvane")
    result = cuda_flavour.run(FIND_GPUS + """
        jax.config.update("jax_enable_x64", True)
        import corvane
        from pair_reference import direct_sums, random_points

        jax.ffi.register_ffi_target("corvane_direct", corvane.DirectPairSummation(),
                                    platform="CUDA")

        def direct(pos_mass, eps, kind, block_size):
            call = jax.ffi.ffi_call("corvane_direct",
                                    jax.ShapeDtypeStruct(pos_mass.shape, pos_mass.dtype))
            return np.asarray(call(
                jax.device_put(pos_mass, gpus[0]),
                jax.device_put(np.array([eps], pos_mass.dtype), gpus[0]),
                remove_self_interaction=np.bool_(True), kahan=np.bool_(True),
                radial_kernel_kind=np.int32(kind), block_size=np.uint64(block_size)))

        failures = []
        for dtype in (np.float32, np.float64):
            for kind in (0, 1, 2):
                pos_mass = random_points(np.random.default_rng(kind), 500, 3, dtype)
                outs = [direct(pos_mass, 0.05, kind, b) for b in (32, 128, 1000)]
                if not all((o == outs[0]).all() for o in outs):
                    failures.append(f"{dtype.__name__} kind {kind}: block size changes bits")
                phi, grad, phi_scale, grad_scale = direct_sums(pos_mass, 0.05, kind, True)
                # Also for InverseDistance in double, whose approximate
                # reciprocal square root must not lose half its bits.
                tol = 64 * np.finfo(dtype).eps
                if not ((abs(outs[0][:, 0] - phi) <= tol * phi_scale).all()
                        and (abs(outs[0][:, 1:] - grad) <= tol * grad_scale).all()):
                    failures.append(f"{dtype.__name__} kind {kind}: far from the reference")
        print(json.dumps(failures))
    """)
    if result == "no gpu":
        pytest.skip("JAX sees no GPU here")
    assert result == []


def test_multipole_passes_from_jax_as_the_readme_shows():
    cuda_flavour.installed_module("mistrel")
    result = cuda_flavour.run(FIND_GPUS + """
        import re
        import multipole_reference as ref
        from multipole_calls import README_PATH
        namespace = {}
        for block in re.findall(r"```python\\n(.*?)```", open(README_PATH).read(), re.S):
            exec(block, namespace)
        jnp = namespace["jnp"]
        failures = []
        rng = np.random.default_rng(0)
        offsets, parents, children = ref.random_tree(rng, 3, np.float64, [3, 0, 4])
        masses = rng.uniform(size=len(children))
        for kahan in (True, False):
            got = np.asarray(namespace["summarize_multipoles"](
                jnp.asarray(offsets), jnp.asarray(masses), jnp.asarray(parents),
                jnp.asarray(children), 5, 0, kahan))
            if got.tobytes() != ref.summarize(offsets, masses, parents, children, 5, 0,
                                              kahan).tobytes():
                failures.append(f"summaries differ from the reference (kahan {kahan})")
        coeffs = rng.normal(size=(3, ref.ncoef(4, 3)))
        translate = namespace["translate_local_to_local"]
        out = np.asarray(translate(jnp.asarray(offsets), coeffs, parents, children, 4, 4))
        expected = ref.translate(offsets, coeffs.ravel(), parents, children, 4, 4,
                                 np.zeros_like(out))
        if out.tobytes() != expected.tobytes():
            failures.append("translation differs from the reference")
        loss = lambda c, P, C: jnp.sum(translate(jnp.asarray(offsets), c, P, C, 4, 3) ** 2)
        grads = jax.grad(loss, argnums=(0, 1, 2))(coeffs, parents, children)
        for k, x in enumerate((coeffs, parents, children)):
            direction = rng.normal(size=x.shape) * (np.arange(x.shape[-1]) < 3 if k else 1)
            h = 1e-6
            args = [coeffs, parents, children]
            plus, minus = list(args), list(args)
            plus[k], minus[k] = x + h * direction, x - h * direction
            slope = (loss(*plus) - loss(*minus)) / (2 * h)
            if abs(float(np.sum(np.asarray(grads[k]) * direction)) - float(slope)) > 1e-5 * (
                    1 + abs(float(slope))):
                failures.append(f"gradient {k} disagrees with central differences")
        print(json.dumps(failures))
    """)
    if result == "no gpu":
        pytest.skip("JAX sees no GPU here")
    assert result == []
