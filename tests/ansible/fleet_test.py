#!/usr/bin/env python3
"""The Ansible role end to end on local hosts, each with its own emulated printer: two healthy
ones (one on the role's default port), one that refuses a block, and hosts whose tool crashes in
the middle of its result line, hangs, or is missing. Checks each host's outcome and exit code,
the images the printers received, and that check mode probes without updating."""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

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
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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


def stand_in(work, name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text % TOOL)
    os.chmod(path, 0o755)
    return path


def playbook(work, inventory, report, check):
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "ansible-tmp"))
    env.pop("DISPLAY", None)
    # One batch, never stopped: every host's own outcome is under test here.
    args = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", f"atualiza_report={report}",
            "-e", json.dumps({"atualiza_wait": 5, "atualiza_batches": ["100%"],
                              "atualiza_max_fail_percentage": 100})]
    if check:
        args.append("--check")
    started = time.monotonic()
    run = subprocess.run(args, env=env, capture_output=True, text=True, timeout=400)
    print(run.stdout[-4000:])
    print(run.stderr[-2000:], file=sys.stderr)
    print(f"ansible-playbook {'--check ' if check else ''}took {time.monotonic() - started:.1f} s")
    with open(report) as f:
        return run.returncode, json.load(f)


def main():
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="atualiza-ansible-") as work:
        sims = {
            "shop-1": start_sim(work, "shop-1", None),
            "shop-2": start_sim(work, "shop-2", None),
            "shop-3": start_sim(work, "shop-3",
                                {"replies": [{"frame": "block", "index": 3, "reply": "nak4"}]}),
            "shop-crash": start_sim(work, "shop-crash", None),
            "shop-hang": start_sim(work, "shop-hang", None),
        }
        env = {"ATUALIZA_TEST_IMAGE": "1", "QT_QPA_PLATFORM": "no-such-platform"}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        hostvars = {host: {"atualiza_port": address, "atualiza_bin": TOOL, "atualiza_env": env}
                    for host, (_, address, _) in sims.items()}
        # shop-2 leaves atualiza_port to the role's default, COM1, mapped to its printer.
        del hostvars["shop-2"]["atualiza_port"]
        hostvars["shop-2"]["atualiza_env"] = dict(env, ATUALIZA_COM1=sims["shop-2"][1])
        hostvars["shop-crash"]["atualiza_bin"] = stand_in(work, "crashes.sh", CRASHES)
        hostvars["shop-hang"]["atualiza_bin"] = stand_in(work, "hangs.sh", HANGS)
        hostvars["shop-hang"]["atualiza_update_timeout"] = 3
        hostvars["shop-notool"] = {"atualiza_port": "COM8", "atualiza_env": env,
                                   "atualiza_bin": os.path.join(work, "no-such-tool")}
        ports = {host: v.get("atualiza_port", "COM1") for host, v in hostvars.items()}
        try:
            inventory = os.path.join(work, "inventory.ini")
            with open(inventory, "w") as f:
                f.write("[printers]\n")
                for host, v in hostvars.items():
                    f.write(f"{host} ansible_connection=local "
                            f"ansible_python_interpreter={sys.executable} "
                            + " ".join(f"{k}={shlex.quote(json.dumps(x) if isinstance(x, (dict, int)) else x)}"
                                       for k, x in v.items()) + "\n")

            # Check mode: the fleet's inventory, nothing sent beyond the probe.
            rc, report = playbook(work, inventory, os.path.join(work, "check.json"), True)
            expect(rc != 0, "check mode fails the run for the host without the tool")
            for host in sims:
                expect(report.get(host, {}).get("outcome") == "found", f"{host} found in check mode")
                expect(report.get(host, {}).get("version_before") == "02.10.00",
                       f"{host} version in check mode")
                expect(report.get(host, {}).get("port") == ports[host], f"{host} port reported")
            for host, (_, _, out) in sims.items():
                with open(os.path.join(out, "report.json")) as f:
                    frames = json.load(f).get("frames", [])
                expect(not any(fr.get("kind") == "update_mode" for fr in frames),
                       f"{host}: check mode sent no update-mode command")

            # The update: two printers updated, the others failed each in its own way, and the
            # report tells each one's outcome and exit code.
            rc, report = playbook(work, inventory, os.path.join(work, "update.json"), False)
            expect(rc != 0, "a failed printer fails the run")
            cases = [  # host, outcome, exit code (None: any failure), error code
                ("shop-1", "updated", 0, None),
                ("shop-2", "updated", 0, None),
                ("shop-3", "transfer-error", 6, 3),
                ("shop-crash", "no-result", None, None),
                ("shop-hang", "timed-out", 124, None),
                ("shop-notool", "no-tool", None, None),
            ]
            for host, outcome, code, error in cases:
                got = report.get(host, {})
                expect(got.get("outcome") == outcome, f"{host}: {got.get('outcome')}, not {outcome}")
                expect(got.get("rc") == code if code is not None else got.get("rc") not in (0, None),
                       f"{host}: exit code {got.get('rc')!r} in the report")
                expect(got.get("error_code") == error, f"{host}: error code {got.get('error_code')}")
                expect(got.get("port") == ports[host], f"{host}: port {got.get('port')!r} reported")
                expect(got.get("done") == (outcome == "updated"), f"{host}: counted right")
                expect(got.get("batch") == 1, f"{host}: one batch")
            expect("install the atualiza package" in report.get("shop-notool", {}).get("detail", ""),
                   "a missing tool is named with its fix")
            image = padded_image()
            for host in ("shop-1", "shop-2"):
                path = os.path.join(sims[host][2], "image.bin")
                got = open(path, "rb").read() if os.path.exists(path) else b""
                expect(got == image, f"{host} received the image byte for byte")
            expect(not os.path.exists(os.path.join(sims["shop-3"][2], "image.bin")),
                   "shop-3 holds no complete image")
        finally:
            for proc, _, _ in sims.values():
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
