#!/usr/bin/env python3
"""The Ansible role end to end on local hosts, each with its own emulated printer: two healthy
ones (one on the role's default port), one that refuses a block, one too slow to confirm within
its deadline, and hosts whose tool crashes in the middle of its result line, hangs, finishes past
its time limit, or is missing. Checks each host's outcome and exit code, the images the printers
received, that check mode probes without updating, and that no run of the tool can be killed.
Then the rollout's stop rule, batch by batch, on its own small fleets."""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shophosts  # noqa: E402

BUILD, SOURCE = sys.argv[1], sys.argv[2]
TOOL = os.path.join(BUILD, "src", "atualiza")
SIM = os.path.join(BUILD, "tools", "sim", "atualiza-sim")
PLAYBOOK = os.path.join(SOURCE, "deploy", "ansible", "update.yml")
BLOCK = 1020


def padded_image():
    with open(os.path.join(SOURCE, "src", "firmware", "placeholder.bin"), "rb") as f:
        image = f.read()
    blocks = -(-len(image) // BLOCK)
    return image + b"\xff" * (blocks * BLOCK - len(image))


def start_sim(work, name, scenario):
    out = os.path.join(work, name)
    os.mkdir(out)
    args = [SIM, "--listen", "127.0.0.1:0", "--timeout", "300",
            "--image-out", os.path.join(out, "image.bin"),
            "--report", os.path.join(out, "report.json")]
    if scenario:
        path = os.path.join(out, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        args += ["--scenario", path]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=shophosts.printer_priority)
    address = proc.stdout.readline().strip()
    if not address.startswith("rfc2217://"):
        raise SystemExit(f"emulator {name} did not start: {address!r}")
    return proc, address, out


# Stand-ins for a broken tool: they probe with the real one and misbehave in the update.
CRASHES = """#!/bin/sh
if [ "$1" = update ]; then
    printf '{"event":"detected","port":"COM1","version":"02.10.00"}\\n'
    printf '{"event":"result","command":"update","outcome":"upd'
    kill -SEGV $$
fi
exec %s "$@"
"""
HANGS = """#!/bin/sh
[ "$1" = update ] && exec sleep 120
exec %s "$@"
"""
# Past its confirmation the tool refuses TERM and finishes, however late.
LATE = """#!/bin/sh
if [ "$1" = update ]; then
    trap '' TERM
    sleep 4
    printf '{"event":"result","command":"update","outcome":"updated","exit":0,'
    printf '"version_before":"02.10.00","error_code":null,"printer_state":"update-mode",'
    printf '"detail":""}\\n'
    exit 0
fi
exec %s "$@"
"""
# For the stop rule: probes with the real tool; the update only notes that it ran, in
# $FAKE_LOG, and ends as $FAKE_OUTCOME and $FAKE_EXIT say.
FAKE_UPDATE = """#!/bin/sh
if [ "$1" = update ]; then
    echo "$*" >> "$FAKE_LOG"
    printf '{"event":"result","command":"update","outcome":"%%s","exit":%%s,' "$FAKE_OUTCOME" "$FAKE_EXIT"
    printf '"version_before":"02.10.00","error_code":null,"printer_state":"update-mode",'
    printf '"detail":""}\\n'
    exit "$FAKE_EXIT"
fi
exec %s "$@"
"""
# On PATH ahead of the real one: notes how the role calls `timeout`, then runs it.
TIMEOUT_LOGGER = """#!%s
import json, os, sys
with open(%r, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
os.execv(%r, ["timeout"] + sys.argv[1:])
"""


def stand_in(work, name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text % TOOL)
    os.chmod(path, 0o755)
    return path


def tool_env():
    # Never the machine's logind: a system bus that is not there.
    env = {"ATUALIZA_TEST_IMAGE": "1", "QT_QPA_PLATFORM": "no-such-platform",
           "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/atualiza-no-system-bus"}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def write_inventory(path, hostvars):
    with open(path, "w") as f:
        f.write("[printers]\n")
        for host, v in hostvars.items():
            f.write(f"{host} ansible_connection=local "
                    f"ansible_python_interpreter={sys.executable} "
                    + " ".join(f"{k}={shlex.quote(json.dumps(x) if isinstance(x, (dict, int)) else x)}"
                               for k, x in v.items()) + "\n")


def playbook(work, inventory, report, extra, check=False):
    # Forks for every host at once: the updates of one batch run side by side, as in a fleet.
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_NOCOLOR="1",
               ANSIBLE_FORKS="20", ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3",
               ANSIBLE_PIPELINING="True",
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "ansible-tmp"),
               PATH=os.path.join(work, "bin") + os.pathsep + os.environ.get("PATH", ""))
    env.pop("DISPLAY", None)
    args = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", f"atualiza_report={report}",
            "-e", json.dumps(dict({"atualiza_wait": 5}, **extra))]
    if check:
        args.append("--check")
    started = time.monotonic()
    run = subprocess.run(args, env=env, capture_output=True, text=True, timeout=400)
    print(run.stdout[-4000:])
    print(run.stderr[-2000:], file=sys.stderr)
    print(f"ansible-playbook {os.path.basename(report)} took {time.monotonic() - started:.1f} s")
    try:
        with open(report) as f:
            return run.returncode, json.load(f)
    except (OSError, ValueError):
        return run.returncode, {}


def timeout_options(argv):
    """The options `timeout` was given, ahead of its duration."""
    options = []
    args = iter(argv)
    for arg in args:
        if not arg.startswith("-"):
            break
        options.append(arg)
        if arg in ("-s", "-k", "--signal", "--kill-after"):
            options.append(next(args, ""))
    return options


# The stop rule: a first batch whose hosts end as their kind says, then one more host. Its
# update only notes that it ran: the rule is the role's, whatever the printers do.
# (what, the first batch, atualiza_max_fail_percentage, the last host's outcome)
STOP_RULE = [
    ("one of two failed: at the threshold", ["ok", "refused"], 50, "updated"),
    ("one of two failed: just past the threshold", ["ok", "refused"], 49, "not-attempted"),
    ("a host with no printer", ["ok", "no-printer"], 0, "not-attempted"),
    # A batch whose every host fails ends ansible-playbook unless the role takes the fault.
    ("a fault of the role on the whole batch", ["fault"], 100, "updated"),
]
KIND_OUTCOME = {"ok": "updated", "refused": "transfer-error", "no-printer": "no-printer",
                "fault": "role-error"}


def main():
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="atualiza-ansible-") as work:
        os.mkdir(os.path.join(work, "bin"))
        timeout_log = os.path.join(work, "timeout.log")
        with open(os.path.join(work, "bin", "timeout"), "w") as f:
            f.write(TIMEOUT_LOGGER % (sys.executable, timeout_log, shutil.which("timeout")))
        os.chmod(os.path.join(work, "bin", "timeout"), 0o755)
        sims = {
            "shop-1": start_sim(work, "shop-1", None),
            "shop-2": start_sim(work, "shop-2", None),
            "shop-3": start_sim(work, "shop-3",
                                {"replies": [{"frame": "block", "index": 3, "reply": "nak4"}]}),
            "shop-crash": start_sim(work, "shop-crash", None),
            "shop-hang": start_sim(work, "shop-hang", None),
            "shop-late": start_sim(work, "shop-late", None),
            # Answers every version query 3 s late: the update cannot confirm within 1 s.
            "shop-slow": start_sim(work, "shop-slow", {"replies": [
                {"frame": "version", "reply": "slow", "delay_ms": 3000, "count": 0}]}),
        }
        env = tool_env()
        hostvars = {host: {"atualiza_port": address, "atualiza_bin": TOOL, "atualiza_env": env}
                    for host, (_, address, _) in sims.items()}
        # shop-2 leaves atualiza_port to the role's default, COM1, mapped to its printer.
        del hostvars["shop-2"]["atualiza_port"]
        hostvars["shop-2"]["atualiza_env"] = dict(env, ATUALIZA_COM1=sims["shop-2"][1])
        hostvars["shop-crash"]["atualiza_bin"] = stand_in(work, "crashes.sh", CRASHES)
        hostvars["shop-hang"]["atualiza_bin"] = stand_in(work, "hangs.sh", HANGS)
        hostvars["shop-hang"]["atualiza_update_timeout"] = 3
        hostvars["shop-late"]["atualiza_bin"] = stand_in(work, "late.sh", LATE)
        hostvars["shop-late"]["atualiza_update_timeout"] = 1
        hostvars["shop-slow"]["atualiza_deadline"] = 1
        hostvars["shop-notool"] = {"atualiza_port": "COM8", "atualiza_env": env,
                                   "atualiza_bin": os.path.join(work, "no-such-tool")}
        ports = {host: v.get("atualiza_port", "COM1") for host, v in hostvars.items()}
        # One batch, never stopped: every host's own outcome is under test here.
        one_batch = {"atualiza_batches": ["100%"], "atualiza_max_fail_percentage": 100}
        row_sims = []
        try:
            inventory = os.path.join(work, "inventory.ini")
            write_inventory(inventory, hostvars)

            # Check mode: the fleet's inventory, nothing sent beyond the probe.
            rc, report = playbook(work, inventory, os.path.join(work, "check.json"), one_batch,
                                  check=True)
            expect(rc != 0, "check mode fails the run for the host without the tool")
            for host in sims:
                expect(report.get(host, {}).get("outcome") == "found", f"{host} found in check mode")
                expect(report.get(host, {}).get("version_before") == "02.10.00",
                       f"{host} version in check mode")
                expect(report.get(host, {}).get("port") == ports[host], f"{host} port reported")
                expect(report.get(host, {}).get("printer_state") == "normal",
                       f"{host}: a probe leaves the printer as it was")
            for host, (_, _, out) in sims.items():
                with open(os.path.join(out, "report.json")) as f:
                    frames = json.load(f).get("frames", [])
                expect(not any(fr.get("kind") == "update_mode" for fr in frames),
                       f"{host}: check mode sent no update-mode command")

            # The update: two printers updated, the others failed each in its own way, and the
            # report tells each one's outcome and exit code.
            rc, report = playbook(work, inventory, os.path.join(work, "update.json"), one_batch)
            expect(rc != 0, "a failed printer fails the run")
            cases = [  # host, outcome, exit code (None: any failure), error code, printer
                ("shop-1", "updated", 0, None, "update-mode"),
                ("shop-2", "updated", 0, None, "update-mode"),
                ("shop-3", "transfer-error", 6, 3, "update-mode"),
                # Crashed with nothing said: the update-mode command may have gone out.
                ("shop-crash", "no-result", None, None, "maybe"),
                # Ended by TERM, so before its confirmation: nothing switched it.
                ("shop-hang", "timed-out", 124, None, "normal"),
                # TERM refused past the confirmation: the tool's own result and exit code stand.
                ("shop-late", "updated", 0, None, "update-mode"),
                ("shop-slow", "stopped", 4, None, "normal"),
                ("shop-notool", "no-tool", None, None, "normal"),
            ]
            for host, outcome, code, error, state in cases:
                got = report.get(host, {})
                expect(got.get("printer_state") == state,
                       f"{host}: printer state {got.get('printer_state')!r}, not {state!r}")
                expect(got.get("outcome") == outcome, f"{host}: {got.get('outcome')}, not {outcome}")
                expect(got.get("rc") == code if code is not None else got.get("rc") not in (0, None),
                       f"{host}: exit code {got.get('rc')!r} in the report")
                expect(got.get("error_code") == error, f"{host}: error code {got.get('error_code')}")
                expect(got.get("port") == ports[host], f"{host}: port {got.get('port')!r} reported")
                expect(got.get("done") == (outcome == "updated"), f"{host}: counted right")
                expect(got.get("batch") == 1, f"{host}: one batch")
            expect("install the atualiza package" in report.get("shop-notool", {}).get("detail", ""),
                   "a missing tool is named with its fix")
            expect("ran past the 1 s limit" in report.get("shop-late", {}).get("detail", ""),
                   "an update that ran past its limit says so")
            image = padded_image()
            for host in ("shop-1", "shop-2"):
                path = os.path.join(sims[host][2], "image.bin")
                got = open(path, "rb").read() if os.path.exists(path) else b""
                expect(got == image, f"{host} received the image byte for byte")
            for host in ("shop-3", "shop-slow"):
                expect(not os.path.exists(os.path.join(sims[host][2], "image.bin")),
                       f"{host} holds no complete image")
            with open(os.path.join(sims["shop-slow"][2], "report.json")) as f:
                frames = json.load(f).get("frames", [])
            expect(not any(fr.get("kind") == "update_mode" for fr in frames),
                   "shop-slow: past its deadline, no update-mode command")

            # Every run of the tool under `timeout` may be sent TERM, never KILL, and every
            # update carries its deadline.
            with open(timeout_log) as f:
                calls = [json.loads(line) for line in f]
            updates = {}
            for argv in calls:
                options = " ".join(timeout_options(argv)).lower()
                expect("kill" not in options and "-k" not in options,
                       f"timeout never sends KILL: {argv}")
                if "update" in argv and "--port" in argv:
                    port = argv[argv.index("--port") + 1]
                    deadline = argv[argv.index("--deadline") + 1] if "--deadline" in argv else None
                    updates[port] = deadline
            expect(len(calls) > len(updates) > 0, "the role's probes and updates ran under timeout")
            expect(updates.get(sims["shop-slow"][1]) == "1", "the host's own deadline passed on")
            expect(all(d is not None and d.isdigit() and int(d) > 0 for d in updates.values()),
                   f"every update has a deadline: {updates}")

            # The stop rule, one small fleet for each row, the rows side by side.
            fake = stand_in(work, "fake-update.sh", FAKE_UPDATE)
            rows = []
            for n, (what, first, max_fail, last_outcome) in enumerate(STOP_RULE):
                hosts = [f"row{n}-{kind}" for kind in first] + [f"row{n}-last"]
                row_vars = {}
                for host, kind in zip(hosts, first + ["ok"]):
                    scenario = {"cts": [{"at_ms": 0, "on": False}]} if kind == "no-printer" else None
                    sim = start_sim(work, host, scenario)
                    row_sims.append(sim)
                    refused = kind == "refused"
                    row_vars[host] = {
                        "atualiza_port": sim[1], "atualiza_bin": fake,
                        "atualiza_env": dict(env, FAKE_LOG=os.path.join(work, host, "updates.log"),
                                             FAKE_OUTCOME="transfer-error" if refused else "updated",
                                             FAKE_EXIT="6" if refused else "0")}
                    if kind == "fault":
                        row_vars[host]["atualiza_deadline"] = "{{ no_such_variable }}"
                row_inventory = os.path.join(work, f"row{n}.ini")
                write_inventory(row_inventory, row_vars)
                rows.append((row_inventory, os.path.join(work, f"row{n}.json"),
                             {"atualiza_batches": [len(first), "100%"],
                              "atualiza_max_fail_percentage": max_fail}))
            with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
                reports = list(pool.map(lambda row: playbook(work, *row)[1], rows))
            for n, ((what, first, _, last_outcome), report) in enumerate(zip(STOP_RULE, reports)):
                hosts = [f"row{n}-{kind}" for kind in first] + [f"row{n}-last"]
                expect(bool(report), f"{what}: the report was written")
                for host, kind in zip(hosts, first):
                    got = report.get(host, {})
                    expect(got.get("outcome") == KIND_OUTCOME[kind] and got.get("batch") == 1,
                           f"{what}: {host} is {got.get('outcome')} in batch {got.get('batch')}")
                last = report.get(hosts[-1], {})
                expect(last.get("outcome") == last_outcome and last.get("batch") == 2,
                       f"{what}: the last host is {last.get('outcome')} in batch "
                       f"{last.get('batch')}, expected {last_outcome} in batch 2")
                ran = os.path.exists(os.path.join(work, hosts[-1], "updates.log"))
                expect(ran == (last_outcome == "updated"),
                       f"{what}: the last host's update {'ran' if ran else 'did not run'}")
                if last_outcome == "not-attempted":
                    expect(last.get("printer_state") == "normal",
                           f"{what}: the host left alone says so: {last.get('printer_state')!r}")
                    failed = [h for h, kind in zip(hosts, first) if kind != "ok"]
                    expect(all(h in last.get("detail", "") for h in failed),
                           f"{what}: the report names the failed hosts: {last.get('detail')!r}")
        finally:
            for proc, _, _ in list(sims.values()) + row_sims:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
