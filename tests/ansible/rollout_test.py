#!/usr/bin/env python3
"""The fleet rollout as operators run it, over ssh: three shop PCs, each a network namespace
with its own sshd, package database and emulated printer (shophosts.py). In order:
  check mode on fresh hosts: every printer probed, nothing installed, no update-mode command;
  a clean rollout: the package installed everywhere, the canary updated before the others,
    every printer holding the image byte for byte;
  the same rollout again: nothing changes (package unchanged, printers already current);
  a canary whose printer refuses a block: no other printer sees an update-mode command and the
    report marks them not-attempted;
  a canary that cannot be reached (its sshd down): the same, and the canary `unreachable`;
  every host of the second batch lost while the canary updates: the report is still written,
    with those hosts `unreachable` and their printers untouched.
The package's folder on each host is root's alone, even where it was there before, open to all.

    rollout_test.py BUILD SOURCE [clean|failures|all]

"clean" runs the clean rollout and the same again, "failures" check mode and the last three, each
on hosts of its own, so that ctest may run the two halves side by side; "all" (the default) runs
them all in turn on one set of hosts."""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shophosts  # noqa: E402

BUILD, SOURCE = sys.argv[1], sys.argv[2]
PART = sys.argv[3] if len(sys.argv) > 3 else "all"
TOOL = os.path.join(BUILD, "src", "atualiza")
SIM = os.path.join(BUILD, "tools", "sim", "atualiza-sim")
PLAYBOOK = os.path.join(SOURCE, "deploy", "ansible", "update.yml")
BLOCK = 1020
NEW_VERSION = "02.60.05"
OLD_VERSION = "02.10.00"
REFUSED_BLOCK = {"replies": [{"frame": "block", "index": 3, "reply": "nak4"}]}
REFUSED_FIRST_BLOCK = {"replies": [{"frame": "block", "index": 0, "reply": "nak4"}]}
PACKAGE_DIR = "/var/cache/atualiza"


def padded_image():
    with open(os.path.join(SOURCE, "src", "firmware", "placeholder.bin"), "rb") as f:
        image = f.read()
    blocks = -(-len(image) // BLOCK)
    return image + b"\xff" * (blocks * BLOCK - len(image))


def tool_env():
    # Never the machine's logind: a system bus that is not there.
    env = {"ATUALIZA_TEST_IMAGE": "1", "QT_QPA_PLATFORM": "no-such-platform",
           "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/atualiza-no-system-bus"}
    # The build under test may carry sanitizers; the hosts' sessions do not inherit ours.
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def write_inventory(hosts, path):
    with open(path, "w") as f:
        f.write("[printers]\n")
        for host in hosts.hosts:
            if host.name == "shop-2":
                # No atualiza_port: the role's default, COM1, mapped to the printer here.
                f.write(hosts.inventory_line(host, atualiza_env=dict(
                    tool_env(), ATUALIZA_COM1=shophosts.PRINTER_ADDRESS)) + "\n")
            else:
                f.write(hosts.inventory_line(host, atualiza_port=shophosts.PRINTER_ADDRESS,
                                             atualiza_env=tool_env()) + "\n")


def start_playbook(hosts, inventory, name, extra, check=False):
    report = os.path.join(hosts.work, f"{name}.json")
    args = ["ansible-playbook", "-i", inventory, PLAYBOOK, "-e", f"atualiza_report={report}",
            "-e", json.dumps(dict({"atualiza_become": False, "atualiza_wait": 5}, **extra))]
    if check:
        args.append("--check")
    proc = subprocess.Popen(args, env=hosts.ansible_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    return proc, name, report, time.monotonic()


def finish_playbook(run):
    proc, name, report, started = run
    try:
        out, err = proc.communicate(timeout=420)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    print(out[-5000:])
    print(err[-2000:], file=sys.stderr)
    print(f"{name}: ansible-playbook took {time.monotonic() - started:.1f} s, exit {proc.returncode}")
    try:
        with open(report) as f:
            return proc.returncode, json.load(f), out
    except (OSError, ValueError):
        return proc.returncode, {}, out


def playbook(hosts, inventory, name, extra, check=False):
    return finish_playbook(start_playbook(hosts, inventory, name, extra, check))


def wait_for_update_mode(host, run, seconds):
    """True once the host's printer has taken the update-mode command, within `seconds` and
    while the playbook runs."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds * 10)):
        if host.frames("update_mode"):
            return True
        if run[0].poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return False


def main():
    if PART not in ("clean", "failures", "all"):
        print(f"no part named {PART!r}: clean, failures or all")
        return 2
    if os.geteuid() != 0:
        print("needs root: it makes network namespaces and mounts (CI runs as root)")
        return 1
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    def expect_fields(report, host, **fields):
        got = report.get(host, {})
        for key, want in fields.items():
            expect(got.get(key) == want, f"{host}: {key} is {got.get(key)!r}, expected {want!r}")

    # A stop from outside still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.monotonic()
    image = padded_image()
    with shophosts.ShopHosts(3, SIM, prefix=f"atualiza-rollout-{PART}-") as hosts:
        names = [h.name for h in hosts.hosts]
        by_name = {h.name: h for h in hosts.hosts}
        package, version = shophosts.make_package(TOOL, SIM, hosts.work)
        inventory = os.path.join(hosts.work, "inventory.ini")
        write_inventory(hosts, inventory)
        ports = {"shop-1": shophosts.PRINTER_ADDRESS, "shop-2": "COM1",
                 "shop-3": shophosts.PRINTER_ADDRESS}
        on_machine = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "atualiza"],
                                    capture_output=True, text=True).stdout

        if PART in ("failures", "all"):
            # Check mode on fresh hosts, with a package given and the build's tool to probe with:
            # an inventory, nothing else.
            for host in hosts.hosts:
                hosts.start_sim(host)
            rc, report, _ = playbook(hosts, inventory, "check",
                                     {"atualiza_package": package, "atualiza_bin": TOOL}, check=True)
            expect(rc == 0, f"check mode exit {rc}")
            for name in names:
                expect_fields(report, name, outcome="found", rc=0, version_before=OLD_VERSION,
                              package="skipped", port=ports[name], done=True)
                expect(by_name[name].dpkg_status() == "", f"{name}: check mode installed nothing")
                expect(not by_name[name].frames("update_mode"),
                       f"{name}: check mode sent no update-mode command")
            expect([report.get(n, {}).get("batch") for n in names] == [1, 2, 2],
                   "check mode: the canary alone in batch 1")

        if PART in ("clean", "all"):
            # A clean rollout: installs the package and updates every printer, canary first. On
            # shop-3 the package's folder is already there, anyone's to write.
            for host in hosts.hosts:
                hosts.start_sim(host)
            loose = by_name["shop-3"].run_inside(
                "sh", "-c", f"mkdir -p {PACKAGE_DIR} && chown 65534:65534 {PACKAGE_DIR} "
                            f"&& chmod 0777 {PACKAGE_DIR}")
            expect(loose.returncode == 0, f"shop-3: folder open to all: {loose.stderr}")
            rc, report, out = playbook(hosts, inventory, "rollout", {"atualiza_package": package})
            expect(rc == 0, f"clean rollout exit {rc}")
            for name in names:
                expect_fields(report, name, outcome="updated", rc=0, error_code=None,
                              version_before=OLD_VERSION, package="installed", port=ports[name],
                              done=True, batch=1 if name == "shop-1" else 2,
                              printer_state="update-mode")
                expect(report.get(name, {}).get("tool_version", "").startswith("atualiza "),
                       f"{name}: the tool's version in the report")
                expect(by_name[name].image() == image, f"{name} received the image byte for byte")
                expect(by_name[name].dpkg_status() == f"install ok installed {version}",
                       f"{name}: the package installed on that host")
            expect("counts: updated: 3" in out, "the last play counts the outcomes")
            deb = os.path.join(PACKAGE_DIR, os.path.basename(package))
            for name in names:
                # Owner, group, mode: nobody but root can swap the package before apt reads it.
                got = by_name[name].run_inside("stat", "-c", "%u %g %a %F", PACKAGE_DIR, deb).stdout
                expect(got.splitlines() == ["0 0 755 directory", "0 0 644 regular file"],
                       f"{name}: package folder and package root's alone: {got!r}")
            canary_end = [by_name["shop-1"].sim_started + fr["at_ms"] / 1000
                          for fr in by_name["shop-1"].frames("end")]
            others_start = [h.sim_started + fr["at_ms"] / 1000
                            for h in hosts.hosts[1:] for fr in h.frames("update_mode")]
            expect(canary_end and others_start and max(canary_end) < min(others_start),
                   "the canary was updated before any other printer was put in update mode")

            # The same rollout again, the printers now at the new version: nothing changes.
            for host in hosts.hosts:
                hosts.start_sim(host, version=NEW_VERSION)
            rc, report, _ = playbook(hosts, inventory, "again", {"atualiza_package": package})
            expect(rc == 0, f"second rollout exit {rc}")
            for name in names:
                expect_fields(report, name, outcome="already-current", rc=0, package="unchanged",
                              version_before=NEW_VERSION, done=True)
                expect(not by_name[name].frames("update_mode"),
                       f"{name}: a current printer gets no update-mode command")

        if PART in ("failures", "all"):
            # The canary's printer refuses a block: the rollout stops there.
            for host in hosts.hosts:
                hosts.start_sim(host, REFUSED_BLOCK if host.name == "shop-1" else None)
            rc, report, _ = playbook(hosts, inventory, "canary-fails", {"atualiza_package": package})
            expect(rc != 0, "a failed canary fails the run")
            # Installed by the clean rollout when that ran first on these hosts.
            expect_fields(report, "shop-1", outcome="transfer-error", error_code=3, rc=6, batch=1,
                          done=False, package="unchanged" if PART == "all" else "installed",
                          printer_state="update-mode")
            for name in names[1:]:
                expect_fields(report, name, outcome="not-attempted", rc=None, batch=2, done=False,
                              version_before=OLD_VERSION, port=ports[name], printer_state="normal")
                expect("shop-1" in report.get(name, {}).get("detail", ""),
                       f"{name}: the report says which host stopped the rollout")
                expect(not by_name[name].frames("update_mode"),
                       f"{name}: no update-mode command after the canary failed")
                expect(by_name[name].image() == b"", f"{name}: no image sent")

            # The canary cannot be reached: no other printer is updated, and the report says why.
            for host in hosts.hosts:
                hosts.start_sim(host)
            hosts.stop_sshd(by_name["shop-1"])
            rc, report, _ = playbook(hosts, inventory, "canary-unreachable", {"atualiza_bin": TOOL})
            expect(rc != 0, "an unreachable canary fails the run")
            expect_fields(report, "shop-1", outcome="unreachable", rc=None, batch=1, done=False,
                          printer_state="normal")
            for name in names[1:]:
                expect_fields(report, name, outcome="not-attempted", rc=None, batch=2, done=False,
                              version_before=OLD_VERSION)
                expect("shop-1" in report.get(name, {}).get("detail", ""),
                       f"{name}: the report names the unreachable canary")
                expect(not by_name[name].frames("update_mode"),
                       f"{name}: no update-mode command with the canary unreachable")
                expect(by_name[name].image() == b"", f"{name}: no image sent")
            hosts.start_sshd(by_name["shop-1"])  # a fresh host, without the package

            # Every host of the second batch is lost while the canary updates (its printer refuses
            # the first block; the rollout may go on): Ansible would end the playbook there, yet the
            # report is written.
            for host in hosts.hosts:
                hosts.start_sim(host, REFUSED_FIRST_BLOCK if host.name == "shop-1" else None)
            run = start_playbook(hosts, inventory, "batch-lost",
                                 {"atualiza_bin": TOOL, "atualiza_max_fail_percentage": 100})
            canary_updating = wait_for_update_mode(by_name["shop-1"], run, 300)
            expect(canary_updating, "the canary's printer was put in update mode")
            for name in names[1:]:
                hosts.stop_sshd(by_name[name])
            rc, report, _ = finish_playbook(run)
            expect(rc != 0, "lost hosts fail the run")
            expect(bool(report), "the report is written with the whole second batch lost")
            expect_fields(report, "shop-1", outcome="transfer-error", error_code=3, rc=6, batch=1,
                          printer_state="update-mode")
            for name in names[1:]:
                # Lost at the update: for all the report can tell, it may have started.
                expect_fields(report, name, outcome="unreachable", rc=None, batch=2, done=False,
                              version_before=OLD_VERSION, printer_state="maybe")
                expect(not by_name[name].frames("update_mode"),
                       f"{name}: its printer untouched after the host was lost")

    after = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "atualiza"],
                           capture_output=True, text=True).stdout
    expect(after == on_machine, "this machine's own package database is untouched")
    print(f"rollout test took {time.monotonic() - started:.1f} s")
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
