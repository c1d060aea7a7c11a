import pytest

import vekton

C, K = vekton.Cluster, vekton.Core
Mode, Policy = vekton.CoreMode, vekton.CoreAllocationPolicy
LOCAL = [(c, k) for c in (C.Cluster0, C.Cluster1) for k in (K.Core0, K.Core1, K.Core2, K.Core3)]


def cores_of(*clusters):
    return [(c, k) for c in clusters for k in (K.Core0, K.Core1, K.Core2, K.Core3, K.GlobalCore)]


def ids(pairs):
    out = []
    for cluster, core in pairs:
        i = vekton.CoreId()
        i.cluster, i.core = cluster, core
        out.append(i)
    return out


def state(cfg):
    return (cfg.get_core_mode(), cfg.get_core_allocation_policy(),
            [(i.cluster, i.core) for i in cfg.core_ids], cfg.get_num_cores())


DEFAULT = (Mode.Single, Policy.Manual, LOCAL, 8)

W_CTOR = ("`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use "
          "`ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.")
W_INCLUDE = ("`ModelConfig::include` is deprecated and will be removed in a future release. Please use "
             "`ModelConfig::setSingleCoreMode` instead.")
W_EXCLUDE = ("`ModelConfig::exclude` is deprecated and will be removed in a future release. Please use "
             "`ModelConfig::setSingleCoreMode` instead.")
W_GLOBAL = ("`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or "
            "`setGlobal4CoreMode` instead.")
W_AUTO = ("`ModelConfig::setAutoMode(int num_cores)` is deprecated and will be removed in a future release. "
          "Please use `ModelConfig::setSingleCoreMode(int num_cores)` instead.")
W_MANUAL = ("`ModelConfig::setManualMode()` is deprecated and will be removed in a future release. Please use "
            "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead.")


def e_num_cores(n):
    return ("E", f"Invalid `num_cores` value: {n}. The value must be between 1 and 8 (inclusive) to enable "
                 "single-core mode. Please specify a valid number within this range. Note that there are 8 "
                 "available local cores.")


def w(text, times=1):
    return [("W", text)] * times


# (id, set-up, call, result, state afterwards, log lines of the call)
MUTATORS = [
    ("single 0", None, lambda c: c.set_single_core_mode(0), False, DEFAULT, [e_num_cores(0)]),
    ("single 9", None, lambda c: c.set_single_core_mode(9), False, DEFAULT, [e_num_cores(9)]),
    ("single 3", None, lambda c: c.set_single_core_mode(3), True, (Mode.Single, Policy.Auto, [], 3), []),
    ("single []", None, lambda c: c.set_single_core_mode([]), False, DEFAULT,
     [("E", "Invalid core IDs: `core_ids` must not be empty.")]),
    ("single [default id]", None, lambda c: c.set_single_core_mode(ids([(C.Error, K.Error)])), False, DEFAULT,
     [("E", "Invalid core ID: `Cluster::Error` is not a valid cluster.")]),
    ("single [global core]", None, lambda c: c.set_single_core_mode(ids([(C.Cluster0, K.GlobalCore)])), False,
     DEFAULT, [("E", "Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.")]),
    ("single repeated", None,
     lambda c: c.set_single_core_mode(ids([(C.Cluster1, K.Core2), (C.Cluster0, K.Core1), (C.Cluster1, K.Core2)])),
     True, (Mode.Single, Policy.Manual, [(C.Cluster0, K.Core1), (C.Cluster1, K.Core2)], 2), []),
    ("single tuple of ids", None, lambda c: c.set_single_core_mode(tuple(ids([(C.Cluster0, K.Core3)]))), True,
     (Mode.Single, Policy.Manual, [(C.Cluster0, K.Core3)], 1), []),
    ("multi []", None, lambda c: c.set_multi_core_mode([]), False, DEFAULT,
     [("E", "Invalid clusters: `clusters` must not be empty.")]),
    ("multi [Error]", None, lambda c: c.set_multi_core_mode([C.Error]), False, DEFAULT,
     [("E", "Invalid cluster: `Cluster::Error` is not a valid cluster.")]),
    ("multi [0]", None, lambda c: c.set_multi_core_mode([C.Cluster0]), True,
     (Mode.Multi, Policy.Manual, cores_of(C.Cluster0), 5), []),
    ("global4 [1]", None, lambda c: c.set_global4_core_mode([C.Cluster1]), True,
     (Mode.Global4, Policy.Manual, cores_of(C.Cluster1), 5), []),
    ("global [1, 0]", None, lambda c: c.set_global_core_mode([C.Cluster1, C.Cluster0]), True,
     (Mode.Global, Policy.Manual, cores_of(C.Cluster0, C.Cluster1), 10), w(W_GLOBAL)),
    ("global8", None, lambda c: c.set_global8_core_mode(), True,
     (Mode.Global8, Policy.Manual, cores_of(C.Cluster0, C.Cluster1), 10), []),
    ("auto 2", None, lambda c: c.set_auto_mode(2), True, (Mode.Single, Policy.Auto, [], 2), w(W_AUTO)),
    ("auto 0", None, lambda c: c.set_auto_mode(0), False, DEFAULT, w(W_AUTO) + [e_num_cores(0)]),
    # One warning per cluster and one per core the cluster form touches (four local cores
    # and the global core of each cluster).
    ("manual", None, lambda c: c.set_manual_mode(), True, (Mode.Single, Policy.Manual, [], 0),
     w(W_MANUAL) + w(W_EXCLUDE, 12)),
    ("exclude cluster 1", None, lambda c: c.exclude(C.Cluster1), True,
     (Mode.Single, Policy.Manual, LOCAL[:4], 4), w(W_EXCLUDE, 6)),
    ("exclude core 0", None, lambda c: c.exclude(K.Core0), True, (Mode.Single, Policy.Manual, LOCAL[1:], 7),
     w(W_EXCLUDE)),
    ("exclude absent pair", None, lambda c: c.exclude(C.Cluster0, K.GlobalCore), True, DEFAULT, w(W_EXCLUDE)),
    ("include core 0", lambda c: c.exclude_all_cores(), lambda c: c.include(K.Core0), True,
     (Mode.Single, Policy.Manual, [(C.Cluster0, K.Core0)], 1), w(W_INCLUDE)),
    ("include pair", lambda c: c.exclude_all_cores(), lambda c: c.include(C.Cluster1, K.Core3), True,
     (Mode.Single, Policy.Manual, [(C.Cluster1, K.Core3)], 1), w(W_INCLUDE)),
    ("include cluster", lambda c: c.exclude_all_cores(), lambda c: c.include(C.Cluster1), True,
     (Mode.Single, Policy.Manual, LOCAL[4:], 4), w(W_INCLUDE, 5)),
    ("include all", None, lambda c: c.include_all_cores(), True, DEFAULT, w(W_INCLUDE, 10)),
    ("include Error cluster", None, lambda c: c.include(C.Error), False, DEFAULT, w(W_INCLUDE)),
    ("include Error core", None, lambda c: c.include(C.Cluster0, K.Error), False, DEFAULT, w(W_INCLUDE)),
    ("force -2", None, lambda c: c.force_single_npu_bundle(-2), False, DEFAULT,
     [("E", "Invalid `npu_bundle_index` value: -2. It must be a non-negative integer to specify an NPU bundle or "
            "-1 to indicate that no single NPU bundle is enforced.")]),
]


@pytest.mark.parametrize("setup,call,result,after,logged", [m[1:] for m in MUTATORS], ids=[m[0] for m in MUTATORS])
def test_mutator(logs, setup, call, result, after, logged):
    cfg = vekton.ModelConfig()
    if setup:
        setup(cfg)
    logs.take()
    got = call(cfg)
    assert type(got) is bool and got == result
    assert state(cfg) == after
    assert logs.take() == logged


@pytest.mark.parametrize("n,after,logged", [
    (3, (Mode.Single, Policy.Auto, [], 3), w(W_CTOR)),
    (9, (Mode.Single, Policy.Manual, [], 0), w(W_CTOR) + [e_num_cores(9)]),
])
def test_deprecated_constructor(logs, n, after, logged):
    cfg = vekton.ModelConfig(n)
    assert state(cfg) == after
    assert cfg.get_forced_npu_bundle_index() == -1 and cfg.get_async_pipeline_enabled() is False
    assert logs.take() == logged


def test_defaults():
    cfg = vekton.ModelConfig()
    assert state(cfg) == DEFAULT
    assert cfg.get_forced_npu_bundle_index() == -1
    assert cfg.get_async_pipeline_enabled() is False
    assert (cfg.schedule_policy, cfg.latency_set_policy, cfg.maintenance_policy) == (
        vekton.SchedulePolicy.FIFO, vekton.LatencySetPolicy.Auto, vekton.MaintenancePolicy.Maintain)
    assert (cfg.early_latencies, cfg.finish_latencies) == ([], [])


def test_core_ids_are_copies_that_outlive_changes_of_the_selection():
    cfg = vekton.ModelConfig()
    before = cfg.core_ids
    cfg.set_global8_core_mode()
    cfg.set_single_core_mode(2)
    del cfg
    assert [(i.cluster, i.core) for i in before] == LOCAL
    cfg = vekton.ModelConfig()
    cfg.core_ids[0].core = K.Core3
    assert state(cfg) == DEFAULT


@pytest.mark.parametrize("index,result,stored", [(-2, False, -1), (-1, True, -1), (0, True, 0), (7, True, 7)])
def test_force_single_npu_bundle(index, result, stored):
    cfg = vekton.ModelConfig()
    assert cfg.force_single_npu_bundle(index) is result
    assert cfg.get_forced_npu_bundle_index() == stored


@pytest.mark.parametrize("value,stored", [(True, True), (None, False), (1, True), (0.0, False)])
def test_async_pipeline_flag(value, stored):
    cfg = vekton.ModelConfig()
    cfg.set_async_pipeline_enabled(True)
    assert cfg.set_async_pipeline_enabled(value) is None
    assert cfg.get_async_pipeline_enabled() is stored


def test_latency_lists():
    cfg = vekton.ModelConfig()
    with pytest.raises(TypeError):
        cfg.early_latencies = [1, -1]
    with pytest.raises(TypeError):
        cfg.early_latencies = [1, None]
    with pytest.raises(TypeError):
        cfg.finish_latencies = "12"
    assert cfg.early_latencies == []
    cfg.early_latencies = (1, 2**64 - 1)
    cfg.early_latencies.append(3)
    assert (cfg.early_latencies, cfg.finish_latencies) == ([1, 2**64 - 1], [])


def test_policies_take_their_own_enumeration_only():
    cfg = vekton.ModelConfig()
    cfg.schedule_policy = vekton.SchedulePolicy.ByPriority
    cfg.latency_set_policy = vekton.LatencySetPolicy.Manual
    cfg.maintenance_policy = vekton.MaintenancePolicy.DropExpired
    for attr, bad in [("schedule_policy", 1), ("latency_set_policy", vekton.CoreAllocationPolicy.Manual),
                      ("maintenance_policy", None)]:
        with pytest.raises(TypeError):
            setattr(cfg, attr, bad)
    assert (cfg.schedule_policy, cfg.latency_set_policy, cfg.maintenance_policy) == (
        vekton.SchedulePolicy.ByPriority, vekton.LatencySetPolicy.Manual, vekton.MaintenancePolicy.DropExpired)
    with pytest.raises(AttributeError):
        cfg.core_ids = []


@pytest.mark.parametrize("call", [
    lambda c: c.set_single_core_mode([1, 2]),
    lambda c: c.set_single_core_mode(2.0),
    lambda c: c.set_single_core_mode(2**31),
    lambda c: c.set_single_core_mode([vekton.CoreId(), None]),
    lambda c: c.set_multi_core_mode([C.Cluster0, None]),
    lambda c: c.set_multi_core_mode([0x10000]),
    lambda c: c.set_multi_core_mode(C.Cluster0),
    lambda c: c.include(vekton.CoreId()),
    lambda c: c.include(1),
    lambda c: c.include(C.Cluster0, K.Core0, K.Core1),
    lambda c: c.include(cluster=C.Cluster0),
    lambda c: c.exclude(),
    lambda c: c.force_single_npu_bundle(0.0),
    lambda c: c.force_single_npu_bundle(index=0),
    lambda c: c.get_num_cores(1),
    lambda c: vekton.ModelConfig(2**31),
    lambda c: vekton.ModelConfig(3.0),
    lambda c: vekton.ModelConfig(num_cores=3),
], ids=lambda f: "")
def test_arguments_that_match_no_overload_call_nothing(logs, call):
    cfg = vekton.ModelConfig()
    logs.take()
    with pytest.raises(TypeError, match="incompatible"):
        call(cfg)
    assert state(cfg) == DEFAULT
    assert logs.take() == []
