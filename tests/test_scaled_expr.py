"""CpVarAffine chains of scaled CP-SAT models: exact integer scaling and the helper functions."""
import pytest
from ortools.sat.python import cp_model
from ortools.util.python.sorted_interval_list import Domain



@pytest.fixture(autouse=True, scope="module")
def _load_variable_module():
    # Loaded when these tests run, not when pytest collects them: loading installs read-only
    # properties on every OR-Tools linear variable of the process.
    global CpVar, CpVarAffine, custom_gcd, custom_lcm_multiple, scale_constr, update_infos
    from zarn.variable import CpVar, CpVarAffine, custom_gcd, custom_lcm_multiple, scale_constr, update_infos


@pytest.fixture
def cp():
    """x = 3, y = 7 (unscaled) and z (factor 10, engine value 30, real value 3), all fixed."""
    model = cp_model.CpModel()

    def var(value, name, factor=None):
        return CpVar(model.model_proto, Domain(value, value), False, name, None, True, factor, True)

    x, y, z = var(3, "x"), var(7, "y"), var(30, "z", 10)
    solver = cp_model.CpSolver()
    assert solver.solve(model) == cp_model.OPTIMAL
    solver.var = var
    return x, y, z, solver


def terms(bounded):
    return {v.name: c for v, c in zip(bounded.vars, bounded.coeffs)}, bounded.offset


def named(infos):
    return [named(i) if isinstance(i, list) else (i.name if isinstance(i, CpVar) else i) for i in infos]


# ---------------------------------------------------------------------------------------------
# gcd, lcm, update_infos, scale_constr


@pytest.mark.parametrize("a, b, g", [(12, 18, 6), (-12, 18, 6), (12, -18, 6), (0, 5, 5), (7, 0, 7), (2**80, 2**70 * 3, 2**70)])
def test_custom_gcd(a, b, g):
    assert custom_gcd(a, b) == g


@pytest.mark.parametrize("numbers, result", [([4], 4), ([4, 6], 12), ([2, 3, 5, 4], 60), ([10**6, 999983], 10**6 * 999983)])
def test_custom_lcm_multiple(numbers, result):
    assert custom_lcm_multiple(numbers) == result


@pytest.mark.parametrize("call", [
    lambda: custom_gcd(float("nan"), 3),
    lambda: custom_gcd(3, float("inf")),
    lambda: custom_gcd(float("-inf"), float("inf")),
    lambda: custom_lcm_multiple([2, float("nan")]),
    lambda: custom_lcm_multiple([float("inf")]),
    lambda: custom_lcm_multiple([4, 6, float("-inf")]),
])
def test_non_finite_arguments_are_refused(call):
    # Euclid's loop never ends on these.
    with pytest.raises(ValueError, match="finite"):
        call()


@pytest.mark.parametrize("infos", [(1, "+", 2), None])
def test_update_infos_needs_a_list(infos):
    with pytest.raises(TypeError, match="列表"):
        update_infos(infos, 3)


def test_custom_lcm_multiple_of_nothing():
    with pytest.raises(TypeError):
        custom_lcm_multiple([])


def test_update_infos_rewrites_numbers_in_place(cp):
    x, y, _, solver = cp
    nested = [1.25, "*", y]
    infos = [0.5, "*", x, "+", nested, "-", 0.29]
    update_infos(infos, 100)
    assert named(infos) == [50, "*", "x", "+", [125, "*", "y"], "-", 29]
    assert infos[4] is nested
    assert solver.value(scale_constr(infos)) == 50 * 3 + 125 * 7 - 29


@pytest.mark.parametrize(
    "infos, value",
    [
        (lambda x, y: [0.5, "*", x, "+", 1.25], 0.5 * 3 + 1.25),
        (lambda x, y: [5, "-", [x, "*", 2]], 5 - 6),
        (lambda x, y: [x, "*", 2, "/", 3, "+", 1], 7),  # an unknown operator is passed over
        (lambda x, y: [3, "-", 1], 2),
    ],
)
def test_scale_constr_folds_left_to_right(cp, infos, value):
    x, y, _, solver = cp
    e = scale_constr(infos(x, y))
    assert (e if isinstance(e, (int, float)) else solver.float_value(e)) == value


def test_scale_constr_without_operator(cp):
    x, _, _, _ = cp
    assert scale_constr([x, "/", 3]) is None


# ---------------------------------------------------------------------------------------------
# Chains: structure


@pytest.mark.parametrize(
    "build, infos, numbers",
    [
        (lambda x, y, z: 0.5 * x + 1.25, [0.5, "*", "x", "+", 1.25], [1.25, 0.5]),
        (lambda x, y, z: z + 1, ["z", "*", 0.1, "+", 1], [1, 0.1]),
        (lambda x, y, z: 0.5 * z, [0.05, "*", "z"], [0.05]),
        (lambda x, y, z: 5 - (x + 1), [5, "-", ["x", "*", 1, "+", 1]], [5, 1, 1]),
        (lambda x, y, z: (x + 1) / 4, [0.25, "*", ["x", "*", 1, "+", 1]], [0.25, 1, 1]),
        (lambda x, y, z: x * y, ["x", "*", "y"], []),
    ],
)
def test_chain_infos_and_numbers(cp, build, infos, numbers):
    x, y, z, _ = cp
    c = build(x, y, z)
    assert named(c._infos) == infos
    assert c._get_number() == c._number == numbers


def test_worked_example(cp):
    x, _, _, solver = cp
    y = solver.var(14, "y2", 2)
    c = 0.5 * x + 1.25 <= y
    # 4 * (0.5 x + 1.25 - y'/2): 2x + 5 - 2y'
    assert terms(c) == ({"x": 2, "y2": -2}, 5)


@pytest.mark.parametrize(
    "build, factor, coeffs, offset",
    [
        (lambda x, y, z: 0.29 * x <= 1, 100, {"x": 29}, -100),
        (lambda x, y, z: x * (1 / 3) + y <= 2, 3, {"x": 1, "y": 3}, -6),
        (lambda x, y, z: 0.30000000000000004 * x >= 0, 10, {"x": 3}, 0),
        (lambda x, y, z: 6e-7 * x <= 1, 10**6, {"x": 1}, -(10**6)),
        (lambda x, y, z: -0.5 * x + 2.0 <= 0, 2, {"x": -1}, 4),
        (lambda x, y, z: 1e20 / 1e20 * x <= 3, 1, {"x": 1}, -3),
        (lambda x, y, z: 0.5 * z <= 2, 20, {"z": 1}, -40),
        # several numeric factors in one term: each one counts once
        (lambda x, y, z: (x + y) / 2 <= 3, 2, {"x": 1, "y": 1}, -6),
        (lambda x, y, z: 0.5 * (0.5 * x) <= 1, 4, {"x": 1}, -4),
        (lambda x, y, z: 2 * (x + 0.5) <= 3, 2, {"x": 4}, -4),
    ],
)
def test_comparisons_scale_exactly(cp, build, factor, coeffs, offset):
    x, y, z, _ = cp
    c = build(x, y, z)
    assert terms(c) == (coeffs, offset)


@pytest.mark.parametrize(
    "build, factor",
    [
        (lambda x, y, z: 0.29 * x + 1, 100),
        (lambda x, y, z: (x + y) / 2 - 3, 2),
        (lambda x, y, z: 0.5 * (0.5 * x), 4),
        (lambda x, y, z: 0.5 * x + 0.5 * x, 2),
        (lambda x, y, z: 0.5 * z + 1.25, 20),
        (lambda x, y, z: x + y, 1),
    ],
)
def test_new_constr_is_factor_times_chain(cp, build, factor):
    x, y, z, solver = cp
    c = build(x, y, z)
    assert c.get_scale_factor() == factor
    real = solver.float_value(c.new_constr(False))
    scaled = c.new_constr(True)
    assert scaled.is_integer()
    assert solver.value(scaled) == pytest.approx(factor * real)


def test_unscaled_new_constr_keeps_numbers(cp):
    _, _, z, solver = cp
    c = 0.5 * z
    e = c.new_constr(False)
    assert solver.float_value(e) == pytest.approx(1.5)  # engine value 30 times 0.05
    assert not e.is_integer()


def test_chain_used_twice_is_scaled_once(cp):
    x, y, _, _ = cp
    c = 0.5 * x + 0.25
    inner = (x + y) / 2
    first = terms(c <= 1)
    assert terms(c <= 1) == first == ({"x": 2}, -3)
    assert c.new_constr().offset == c.new_constr(True).offset == 1
    assert named(c._infos) == [0.5, "*", "x", "+", 0.25]
    # a chain nested in a compared chain keeps its own numbers too
    assert terms(1 - inner >= 0) == ({"x": -1, "y": -1}, 2)
    assert terms(inner <= 3) == ({"x": 1, "y": 1}, -6)
    assert named(inner._infos) == [0.5, "*", ["x", "*", 1, "+", ["y", "*", 1]]]


def test_chain_operators_and_errors(cp):
    x, _, _, _ = cp
    c = x + 1
    assert named((c / 4)._infos) == [0.25, "*", ["x", "*", 1, "+", 1]]
    with pytest.raises(ZeroDivisionError):
        c / 0
    with pytest.raises(AssertionError, match="被除数必须是数字"):
        c / x
    with pytest.raises(TypeError):
        hash(c)
    for undefined in (lambda: -c, lambda: c < 1, lambda: 1 / c):
        with pytest.raises(TypeError):
            undefined()


# ---------------------------------------------------------------------------------------------
# Refused scalings


def test_scale_factor_beyond_64_bits_is_refused(cp):
    x, y, _, _ = cp
    primes = [999983, 999979, 999961, 999959]
    c = sum((x * (1 / p) for p in primes), 0)
    with pytest.raises(OverflowError, match="64位"):
        c.get_scale_factor()
    with pytest.raises(OverflowError, match="64位"):
        c <= 1


def test_coefficient_beyond_64_bits_is_refused(cp):
    x, _, _, _ = cp
    c = 1e20 * x
    assert c.get_scale_factor() == 1
    with pytest.raises(OverflowError, match="64位"):
        c <= 1


@pytest.mark.parametrize("build", [lambda x, z: 1e-9 * x <= 1, lambda x, z: z * 1e-9, lambda x, z: 5e-7 * x >= 0])
def test_coefficient_lost_by_scaling_is_refused(cp, build):
    x, _, z, _ = cp
    with pytest.raises(ValueError, match="为0"):
        build(x, z)


def test_zero_coefficients_are_fine(cp):
    x, y, _, _ = cp
    coeffs, offset = terms(0.0 * x + y <= 1)
    assert (coeffs.get("x", 0), coeffs["y"], offset) == (0, 1, -1)


@pytest.mark.parametrize("number", [float("inf"), float("nan"), True])
def test_non_decimal_numbers_are_refused(cp, number):
    x, _, z, _ = cp
    c = CpVarAffine(x, "*", number)
    with pytest.raises(ValueError):
        c <= 1
    with pytest.raises(ValueError):
        z * number


@pytest.mark.parametrize(
    "number, coefficient",
    [
        (lambda: __import__("numpy").int64(3), 0.3),
        (lambda: __import__("numpy").float32(0.5), 0.05),
        (lambda: __import__("fractions").Fraction(1, 3), 1 / 30),
        (lambda: __import__("decimal").Decimal("0.5"), 0.05),
    ],
)
def test_other_numbers_times_a_scaled_variable_count_by_their_text(cp, number, coefficient):
    _, _, z, _ = cp
    for chain in (z * number(), number() * z):
        infos = [i for i in chain._infos if i is not z]
        assert infos in (["*", coefficient], [coefficient, "*"])
        assert chain.get_scale_factor() >= 1


def test_scaled_product_with_a_non_number_is_refused(cp):
    x, _, z, _ = cp
    with pytest.raises(ValueError):
        z * x
    with pytest.raises(ValueError):
        z * (x + 1)


def test_chain_without_numbers_has_no_factor(cp):
    x, y, _, _ = cp
    with pytest.raises(TypeError):
        CpVarAffine(x, "*", y).get_scale_factor()
    with pytest.raises(TypeError):
        x * y <= 1  # the engine refuses the product of two variables


def test_unknown_operator_is_passed_over(cp):
    x, _, _, solver = cp
    c = CpVarAffine(x, "/", 3)
    assert named(c._infos) == ["x", "*", 1, "/", 3]
    assert solver.value(c.new_constr(False)) == 3
    assert CpVarAffine(2, "/", 3).new_constr(False) is None


# ---------------------------------------------------------------------------------------------
# Long chains


def test_long_chains_build_and_fold_without_recursion(cp):
    x, y, _, solver = cp
    n = 20000
    left = x * 0.5
    for _ in range(n):
        left = left + 0.5 * y
    right = x * 0.5
    for _ in range(n):
        right = 0.25 * y + right  # nests the running chain on the right
    assert left.get_scale_factor() == 2 and right.get_scale_factor() == 4
    assert solver.value(left.new_constr()) == 3 + 7 * n
    assert solver.value(right.new_constr()) == 6 + 7 * n
    assert len(left._infos) == 2 * n + 3
    del left, right  # freed without recursion


def test_deeply_nested_constants_and_products(cp):
    x, _, _, solver = cp
    n = 200000
    const = CpVarAffine(1, "*", 2)
    for _ in range(n):
        const = 1 * const  # a constant nested on the right, level by level
    assert solver.value((x + const).new_constr(False)) == 5
    assert terms(x * const <= 1) == ({"x": 2}, -1)
    product = x + 1
    for _ in range(n):
        product = (x + 1) * product
    with pytest.raises(RecursionError):
        product <= 1
