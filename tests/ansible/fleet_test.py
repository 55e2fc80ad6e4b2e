#!/usr/bin/env python3
"""The Ansible role end to end: three local hosts, each with its own emulated printer, one of
which refuses a block. Checks each host's outcome, the images the printers received, and that
check mode probes without updating."""
import json
import os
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


def playbook(work, inventory, report, check):
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "ansible-tmp"))
    env.pop("DISPLAY", None)
    args = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", f"atualiza_report={report}",
            "-e", json.dumps({"atualiza_bin": TOOL, "atualiza_wait": 5,
                              "atualiza_env": {"ATUALIZA_TEST_IMAGE": "1",
                                               "QT_QPA_PLATFORM": "no-such-platform"}})]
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
        }
        try:
            inventory = os.path.join(work, "inventory.ini")
            with open(inventory, "w") as f:
                f.write("[printers]\n")
                for host, (_, address, _) in sims.items():
                    f.write(f"{host} ansible_connection=local "
                            f"ansible_python_interpreter={sys.executable} "
                            f"atualiza_port={address}\n")

            # Check mode: the fleet's inventory, nothing sent beyond the probe.
            rc, report = playbook(work, inventory, os.path.join(work, "check.json"), True)
            expect(rc == 0, f"check mode exit {rc}")
            for host in sims:
                expect(report.get(host, {}).get("outcome") == "found", f"{host} found in check mode")
                expect(report.get(host, {}).get("version_before") == "02.10.00",
                       f"{host} version in check mode")
            for host, (_, _, out) in sims.items():
                with open(os.path.join(out, "report.json")) as f:
                    frames = json.load(f).get("frames", [])
                expect(not any(fr.get("kind") == "update_mode" for fr in frames),
                       f"{host}: check mode sent no update-mode command")

            # The update: two printers updated, one failed, and the run says so.
            rc, report = playbook(work, inventory, os.path.join(work, "update.json"), False)
            expect(rc != 0, "a failed printer fails the run")
            expect(report.get("shop-1", {}).get("outcome") == "updated", "shop-1 updated")
            expect(report.get("shop-2", {}).get("outcome") == "updated", "shop-2 updated")
            expect(report.get("shop-3", {}).get("outcome") == "transfer-error", "shop-3 failed")
            expect(report.get("shop-3", {}).get("error_code") == 3, "shop-3 error code [3]")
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
