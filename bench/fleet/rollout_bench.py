#!/usr/bin/env python3
"""Figures of the Ansible rollout (deploy/ansible/update.yml) over ssh, against shop PCs made on
this machine (tests/ansible/shophosts.py: network namespaces, each with its own sshd, package
database and emulated printer). Not a test: it prints figures and exits 0.

  sudo ATUALIZA_TEST_IMAGE=1 bench/fleet/rollout_bench.py BUILD_DIR [--hosts 8]

Rows:
  one update alone        the tool run directly in one host's namespace, no Ansible
  rollout, 1 then N-1     fresh hosts: package copied and installed, canary, then the rest
  no-op rollout, 1 host   package installed, printer current: Ansible's cost around the tool
  no-op rollout, N hosts  the same over every host; (N hosts - 1 host) / (N - 1) is the cost
                          of one more host
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "ansible"))
import shophosts  # noqa: E402

PLAYBOOK = os.path.join(SOURCE, "deploy", "ansible", "update.yml")
NEW_VERSION = "02.60.05"


def tool_env():
    env = {"ATUALIZA_TEST_IMAGE": "1", "QT_QPA_PLATFORM": "offscreen"}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def playbook(hosts, inventory, name, extra, limit=None):
    log = os.path.join(hosts.work, f"{name}.log")
    report = os.path.join(hosts.work, f"{name}.json")
    args = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", f"atualiza_report={report}",
            "-e", json.dumps(dict({"atualiza_become": False}, **extra))]
    if limit:  # the report runs on the controller: the limit must take localhost in
        args += ["--limit", limit]
    started = time.monotonic()
    run = subprocess.run(args, env=hosts.ansible_env(log), capture_output=True, text=True,
                         timeout=900)
    wall = time.monotonic() - started
    try:
        with open(report) as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = {}
    if run.returncode != 0:
        print(run.stdout[-3000:], run.stderr[-2000:], file=sys.stderr)
    return wall, run.returncode, result, shophosts.task_times(log)


def outcomes(report):
    counts = {}
    for record in report.values():
        counts[record.get("outcome")] = counts.get(record.get("outcome"), 0) + 1
    return ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="build directory with src/atualiza and tools/sim/atualiza-sim")
    parser.add_argument("--hosts", type=int, default=8)
    opts = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root: it makes network namespaces and mounts")
        return 0
    os.environ["ATUALIZA_TEST_IMAGE"] = "1"
    tool = os.path.join(opts.build, "src", "atualiza")
    sim = os.path.join(opts.build, "tools", "sim", "atualiza-sim")
    n = opts.hosts
    rows, notes = [], []
    with shophosts.ShopHosts(n, sim, prefix="atualiza-rollout-bench-") as hosts:
        package, version = shophosts.make_package(tool, sim, hosts.work)
        inventory = os.path.join(hosts.work, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[printers]\n")
            for host in hosts.hosts:
                f.write(hosts.inventory_line(host, atualiza_port=shophosts.PRINTER_ADDRESS,
                                             atualiza_env=tool_env()) + "\n")

        # One update alone: the tool itself, in the first host's namespace.
        first = hosts.hosts[0]
        hosts.start_sim(first)
        started = time.monotonic()
        run = subprocess.run(first.inside(tool, "update", "--port", shophosts.PRINTER_ADDRESS,
                                          "--yes", "--json"),
                             env=dict(os.environ, **tool_env()), capture_output=True, text=True,
                             timeout=600)
        alone = time.monotonic() - started
        result = [json.loads(line) for line in run.stdout.splitlines() if '"result"' in line]
        outcome = result[-1]["outcome"] if result else f"exit {run.returncode}"
        rows.append(("one update alone (no Ansible)", alone, 1.0, outcome))

        # The rollout: fresh printers, the package installed on every host, 1 then the rest.
        for host in hosts.hosts:
            hosts.start_sim(host)
        wall, rc, report, tasks = playbook(hosts, inventory, "rollout",
                                           {"atualiza_package": package,
                                            "atualiza_batches": [1, "100%"]})
        rows.append((f"rollout, {n} hosts, batches 1 then {n - 1}", wall, wall / alone,
                     outcomes(report)))
        updates = [t for t in tasks if "Update the printer's firmware" in t[1]]
        tool_path = sum(s for s, _ in updates)
        notes.append(f"rollout: exit {rc}; the two update tasks (canary, then {n - 1} at once) "
                     f"took {' + '.join(f'{s:.1f}' for s, _ in updates)} s; everything else "
                     f"{wall - tool_path:.1f} s")
        others = [(s, name) for s, name in tasks if (s, name) not in updates][:5]
        notes.append("rollout, slowest other tasks: " + "; ".join(
            f"{name.replace('TASK [atualiza : ', '').rstrip(']')} {s:.1f} s"
            for s, name in others))

        # No-op rollouts: package installed, printers current; the tool still probes and runs
        # its update, which leaves a current printer alone.
        for host in hosts.hosts:
            hosts.start_sim(host, version=NEW_VERSION)
        one, rc1, rep1, tasks1 = playbook(hosts, inventory, "noop-1",
                                          {"atualiza_package": package,
                                           "atualiza_batches": [1, "100%"]}, limit="shop-1,localhost")
        rows.append(("no-op rollout, 1 host", one, one / alone, outcomes(rep1)))
        many, rcn, repn, tasksn = playbook(hosts, inventory, f"noop-{n}",
                                           {"atualiza_package": package,
                                            "atualiza_batches": [1, "100%"]})
        rows.append((f"no-op rollout, {n} hosts, batches 1 then {n - 1}", many, many / alone,
                     outcomes(repn)))
        tool_once = sum(s for s, name in tasks1
                        if "Update the printer's firmware" in name or "Find the printer" in name
                        or "Read the tool's version" in name)
        notes.append(f"no-op, 1 host: the tool's own tasks (version, probe, update) "
                     f"{tool_once:.1f} s of {one:.1f} s; Ansible around them "
                     f"{one - tool_once:.1f} s")
        notes.append(f"one more host costs ({many:.1f} - {one:.1f}) / {n - 1} = "
                     f"{(many - one) / (n - 1):.2f} s of Ansible's time "
                     f"(the {n - 1} hosts of batch 2 run side by side)")
        notes.append(f"package {os.path.basename(package)}, {os.path.getsize(package) // 1024} KiB")

    print(f"{'run':46} {'wall (s)':>9} {'ratio':>7}  outcomes")
    print("-" * 100)
    for name, wall, ratio, what in rows:
        print(f"{name:46} {wall:9.1f} {ratio:7.2f}  {what}")
    print("\nnotes:")
    for note in notes:
        print("  -", note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
